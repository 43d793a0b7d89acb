"""The scripted peers' SCTP receiver, as mended."""

from aiortc import rtcsctptransport as sctp

from rig.peers.sctp import mend_forward_tsn

mend_forward_tsn()
WHOLE = sctp.SCTP_DATA_FIRST_FRAG | sctp.SCTP_DATA_LAST_FRAG


def chunk(tsn, stream_seq, flags, data):
    piece = sctp.DataChunk(flags)
    piece.tsn, piece.stream_id, piece.stream_seq, piece.user_data = tsn, 5, stream_seq, data
    return piece


def test_an_ordered_stream_hands_over_every_message_that_has_arrived():
    stream = sctp.InboundStream()
    # Other streams' chunks lie between these; the first was lost and comes again after the second.
    stream.add_chunk(chunk(12, 1, WHOLE, b"second"))
    stream.add_chunk(chunk(15, 2, sctp.SCTP_DATA_FIRST_FRAG, b"th"))
    stream.add_chunk(chunk(16, 2, sctp.SCTP_DATA_LAST_FRAG, b"ird"))
    assert list(stream.pop_messages()) == []
    stream.add_chunk(chunk(10, 0, WHOLE, b"first"))
    assert [message for _, _, message in stream.pop_messages()] == [b"first", b"second", b"third"]
    assert stream.reassembly == [] and stream.sequence_number == 3


def test_an_unordered_stream_skips_a_message_that_is_not_whole():
    unordered = sctp.SCTP_DATA_UNORDERED
    stream = sctp.InboundStream()
    stream.add_chunk(chunk(20, 0, unordered | sctp.SCTP_DATA_FIRST_FRAG, b"part"))
    stream.add_chunk(chunk(22, 0, unordered | WHOLE, b"whole"))
    stream.add_chunk(chunk(23, 0, unordered | WHOLE, b"next"))
    assert [message for _, _, message in stream.pop_messages()] == [b"whole", b"next"]
    assert [piece.tsn for piece in stream.reassembly] == [20]
