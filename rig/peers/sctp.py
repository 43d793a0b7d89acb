"""A mended FORWARD TSN for aiortc's SCTP receiver, which both scripted peers use.

aiortc moves its cumulative TSN past the forwarded point over chunks that had already arrived out of
order, and then drops the fragments of every stream up to that moved point. When those include the
first fragments of a reliable message whose last ones are still missing, that message can never be
put together again, and its stream delivers nothing more while every chunk is acknowledged. A
partly reliable channel (the host's pointer channel) forwards the TSN whenever the link drops one
of its chunks, so a lossy link stalled the video and control channels for good. Only what the
sender gave up, up to the forwarded point, is dropped here.

Its reassembly, after it hands over one message, looks for the next one's first fragment at the TSN
that follows the message just taken, instead of starting afresh. When another stream's chunks lie
between the two, as the host's video channels always put them, a whole message that has already
arrived stays behind until one more comes on its stream. The last message of a session, such as
"sessionEnded", then never came. The mended reassembly starts afresh after each message.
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


def _pop_messages(self):
    """The stream's complete messages, in order for an ordered stream, each as (stream id, protocol,
    bytes); their chunks leave the reassembly."""
    pos = 0
    start = None
    while pos < len(self.reassembly):
        chunk = self.reassembly[pos]
        if start is None:
            ordered = not (chunk.flags & sctp.SCTP_DATA_UNORDERED)
            if not (chunk.flags & sctp.SCTP_DATA_FIRST_FRAG):
                if ordered:
                    break
                pos += 1
                continue
            if ordered and sctp.uint16_gt(chunk.stream_seq, self.sequence_number):
                break
            expected = chunk.tsn
            start = pos
        elif chunk.tsn != expected:
            if ordered:
                break
            start = None
            continue
        if chunk.flags & sctp.SCTP_DATA_LAST_FRAG:
            data = b"".join(piece.user_data for piece in self.reassembly[start : pos + 1])
            self.reassembly = self.reassembly[:start] + self.reassembly[pos + 1 :]
            if ordered and chunk.stream_seq == self.sequence_number:
                self.sequence_number = sctp.uint16_add(self.sequence_number, 1)
            pos, start = start, None
            yield chunk.stream_id, chunk.protocol, data
            continue
        pos += 1
        expected = sctp.tsn_plus_one(expected)


def mend_forward_tsn():
    """Puts the mended handlers in place; both scripted peers call this before they connect."""
    sctp.RTCSctpTransport._receive_forward_tsn_chunk = _receive_forward_tsn_chunk
    sctp.InboundStream.pop_messages = _pop_messages
