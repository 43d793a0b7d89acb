"""What the viewer's own code adds between the network and the screen."""

import statistics

from test_decode import Video

from rig.pc import wait_for
from rig.peers.video_stream import VideoStream


def test_framing_keeps_up_with_memcpy(pc, benchmark):
    speeds = pc.start_probe("decode_probe").call("time_framing")
    benchmark(
        "Framing the video stream",
        speeds["framing"],
        "MB/s",
        at_least=speeds["memcpy"] / 4,
        beside=f"memcpy {speeds['memcpy']:,.0f}",
    )


def test_last_byte_to_present(pc, benchmark):
    video = Video(pc, size=(640, 360))
    stream = VideoStream("hevc", (640, 360))
    video.feed(stream.picture(0, key=True))

    def decoder_time():
        return video["decodeMilliseconds"]

    wait_for(decoder_time, "the first picture")
    own, decoding = [], []
    for shift in range(9):
        # The statistics give an average over a second, so each picture gets a second to itself.
        wait_for(lambda: not decoder_time(), "a second without a picture")
        pc.path(r"C:\stream").write_bytes(stream.picture(shift))
        whole = video.call("time_picture")
        decoding.append(wait_for(decoder_time, "the decoder's time"))
        own.append(whole - decoding[-1])
    benchmark(
        "Last byte to present, 640 x 360, without the decoder",
        statistics.median(own),
        "ms",
        beside=f"decoder {statistics.median(decoding):.2f}; drawn in software",
    )
