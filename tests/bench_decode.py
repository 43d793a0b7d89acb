"""What the viewer's own code adds between the network and the screen."""

import statistics
import time

import pytest
from PIL import Image
from test_decode import Video

from rig.pc import wait_for
from rig.pc.app import App, Id
from rig.peers.video_stream import VideoStream


def test_reassembly_and_framing_keep_up_with_memcpy(pc, benchmark):
    speeds = pc.start_probe("decode_probe").call("time_framing")
    for name, words in [
        ("reassembly", "Reassembling the channel's fragments"),
        ("framing", "Framing the video stream"),
    ]:
        benchmark(
            words,
            speeds[name],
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


def test_click_to_first_picture(world, service, benchmark):
    host = App(world.add_pc("host", screen=(800, 600), sound=False))
    viewer = App(world.add_pc("viewer", screen=(1280, 800)))
    for app in (host, viewer):
        app.sign_in(service)
    red = (255, 0, 0)
    host.pc.paint(Image.new("RGB", host.pc.screen, red))
    viewer.press(Id.HOME)

    started = time.monotonic()
    viewer.select(Id.DEVICE_LIST, "HOST")
    surface = viewer.viewer_window().child(id=Id.VIEWER_SURFACE)

    def shows_the_host():
        # Beside and above the host's own window.
        left, top, right, _ = surface.rect
        pixel = viewer.pc.screenshot().getpixel((left + (right - left) // 6, top + 15))
        return pixel == pytest.approx(red, abs=12)

    wait_for(shows_the_host, "the host's screen", interval=0.02)
    benchmark(
        "Click to first picture, 800 x 600",
        time.monotonic() - started,
        "s",
        beside="both ends under Wine",
    )
