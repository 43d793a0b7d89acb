"""A mended FORWARD TSN for aiortc's SCTP receiver, which both scripted peers use.

aiortc moves its cumulative TSN past the forwarded point over chunks that had already arrived out of
order, and then drops the fragments of every stream up to that moved point. When those include the
first fragments of a reliable message whose last ones are still missing, that message can never be
put together again, and its stream delivers nothing more while every chunk is acknowledged. A
partly reliable channel (the host's pointer channel) forwards the TSN whenever the link drops one
of its chunks, so a lossy link stalled the video and control channels for good. Only what the
sender gave up, up to the forwarded point, is dropped here.
"""

from aiortc import rtcsctptransport as sctp


async def _receive_forward_tsn_chunk(self, chunk):
    self._sack_needed = True
    if sctp.uint32_gte(self._last_received_tsn, chunk.cumulative_tsn):
        return

    def is_obsolete(tsn):
        return sctp.uint32_gt(tsn, self._last_received_tsn)

    self._last_received_tsn = chunk.cumulative_tsn
    self._sack_misordered = set(filter(is_obsolete, self._sack_misordered))
    for tsn in sorted(self._sack_misordered):
        if tsn == sctp.tsn_plus_one(self._last_received_tsn):
            self._last_received_tsn = tsn
        else:
            break
    self._sack_duplicates = list(filter(is_obsolete, self._sack_duplicates))
    self._sack_misordered = set(filter(is_obsolete, self._sack_misordered))

    for stream_id, stream_seq in chunk.streams:
        inbound_stream = self._get_inbound_stream(stream_id)
        inbound_stream.sequence_number = sctp.uint16_add(stream_seq, 1)
        for message in inbound_stream.pop_messages():
            self._advertised_rwnd += len(message[2])
            await self._receive(*message)
    # Fragments up to the forwarded point belong to abandoned messages; those above it are kept.
    for inbound_stream in self._inbound_streams.values():
        self._advertised_rwnd += inbound_stream.prune_chunks(chunk.cumulative_tsn)


def mend_forward_tsn():
    """Puts the mended handler in place; both scripted peers call this before they connect."""
    sctp.RTCSctpTransport._receive_forward_tsn_chunk = _receive_forward_tsn_chunk
