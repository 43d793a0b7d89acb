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
    wait_for(lambda: video["presented"], "the first picture")
    times = []
    for shift in range(300):
        pc.path(r"C:\stream").write_bytes(stream.picture(shift))
        times.append(video.call("time_picture"))
    decoding = wait_for(lambda: video["decodeMilliseconds"], "the decoder's time")
    benchmark(
        "Last byte to present, 640 x 360, without the decoder",
        statistics.mean(times) - decoding,
        "ms",
        beside=f"decoder {decoding:.2f}; drawn in software",
    )
