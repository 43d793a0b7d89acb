"""The viewer's video in a bare window, on the rig's Media Foundation and NVIDIA decoders."""

import numpy
import pytest

from rig.peers.video_stream import BARS, VideoStream, bars, record
from rig.pc import wait_for

NO_DECODER = "No compatible viewer video decoder"
WINDOW = (400, 400)
BLACK = (0, 0, 0)

# For each way to decode: the codec, the stand-ins' settings, and the decoder that must be chosen.
NO_NVIDIA = {"nvidia-decoder": "missing"}
DECODERS = {
    "nvidia": ("hevc", {}, "nvidia"),
    "hevc": ("hevc", NO_NVIDIA, "media-foundation"),
    # Each new format of colours is a change of the decoder's output format, after which the
    # decoder announces the waiting picture again.
    "hevc-async": ("hevc", {**NO_NVIDIA, "decoders": ["hevc-async"]}, "media-foundation"),
    # One that announces nothing again, so that the picture comes out only when asked for.
    "hevc-async-unannounced": (
        "hevc",
        {**NO_NVIDIA, "decoders": ["hevc-async"], "decoder-stream-change-announced": False},
        "media-foundation",
    ),
    # One that announces it again, yet would also give it when asked for before.
    "hevc-async-and-at-once": (
        "hevc",
        {
            **NO_NVIDIA,
            "decoders": ["hevc-async"],
            "decoder-stream-change-announced": "and-at-once",
        },
        "media-foundation",
    ),
    # One that announces it again only after the viewer has given up waiting and asked, which it
    # refuses.
    "hevc-async-late": (
        "hevc",
        {**NO_NVIDIA, "decoders": ["hevc-async"], "decoder-stream-change-announced": 200},
        "media-foundation",
    ),
    "h264": ("h264", {}, "media-foundation"),
}


class Video:
    def __init__(self, pc, decoder="nvidia", settings=None, size=WINDOW, **options):
        self.pc = pc
        self.codec, defaults, self.interface = DECODERS[decoder]
        for name, value in {**defaults, **(settings or {})}.items():
            pc.stand_in.set(name, value)
        self.call = pc.start_probe("decode_probe").call
        self.call("open", size=size, **options)
        self.call("codec", codec=self.codec)

    def __getitem__(self, name):
        return self.call("state")[name]

    def feed(self, stream, longest=50):
        self.pc.path(r"C:\stream").write_bytes(stream)
        self.call("feed", longest=longest)

    def expect_row(self, y, colours, width=WINDOW[0]):
        """The window's row has these colours, in bars of equal width."""
        step = width // len(colours)

        def matches():
            assert not self["failures"]
            row = numpy.asarray(self.pc.screenshot())[y, step // 2 : width : step]
            return abs(row.astype(int) - colours).max() <= 3

        wait_for(matches, f"{colours} in row {y}")

    def show(self, stream, shift, key=False):
        self.feed(stream.picture(shift, key))
        self.expect_row(200, bars(shift))

    def expect_failure(self, text):
        assert wait_for(lambda: self["failures"], "the video's failure") == [text]
        assert self["failed"] and not self["presented"]
        self.call("stop")
        assert self["failures"] == [text]

    def interfaces(self):
        return {event["interface"] for event in self.pc.stand_in.events("decoder")}


@pytest.fixture
def pc(world):
    return world.add_pc(screen=(800, 600), sound=False)


@pytest.mark.parametrize("decoder", DECODERS)
def test_the_picture_moves_letterboxed_and_in_the_streams_colours(pc, decoder):
    video = Video(pc, decoder)
    formats = [("bt709", False), ("smpte170m", False), ("bt2020nc", False), ("bt709", True)]
    for index, (matrix, full_range) in enumerate(formats):
        stream = VideoStream(video.codec, matrix=matrix, full_range=full_range)
        video.show(stream, 2 * index, key=True)
        video.show(stream, 2 * index + 1)

    wait_for(lambda: video["presented"], "the placement")
    assert video["placement"] == [0, 87.5, 400, 225]
    for y in (0, 85, 314, 399):
        video.expect_row(y, [BLACK] * 5)
    assert video["decoded"] == 2 * len(formats)
    assert video.interfaces() == {video.interface}
    assert not pc.stand_in.events("readback")
    video.call("stop")


@pytest.mark.parametrize("decoder", ["nvidia", "hevc", "h264"])
def test_the_rows_beyond_1080_are_cropped(pc, decoder):
    video = Video(pc, decoder)
    video.show(VideoStream(video.codec, (1920, 1080)), 0, key=True)
    assert video["size"] == [1920, 1080]
    # Zoomed in on the bottom of the first bar, eight spare rows would fill the last thirteen.
    video.call("viewport", size=WINDOW, zoom=[8, 0, 1])
    video.expect_row(399, [BARS[0]] * 5)


@pytest.mark.parametrize("decoder", ["nvidia", "h264"])
def test_the_picture_follows_the_window_and_goes_with_a_restart(pc, decoder):
    video = Video(pc, decoder, size=(0, 0))
    stream = VideoStream(video.codec)
    video.feed(stream.picture(0, key=True))
    wait_for(lambda: video["decoded"] == 1, "a picture decoded while minimized")
    assert not video["presented"]

    video.call("viewport", size=(640, 360))
    video.expect_row(359, bars(0), width=640)
    video.call("viewport", size=WINDOW)
    video.expect_row(0, [BLACK] * 5)
    video.expect_row(200, bars(0))

    # The half record is forgotten, and the picture after it has nothing to refer to.
    video.feed(stream.picture(1)[:20])
    assert video.call("restart") == 2
    video.feed(stream.picture(2))
    video.expect_row(200, [BLACK] * 5)
    video.show(stream, 3, key=True)
    assert (video["decoded"], video["restart"]) == (2, 2)


@pytest.mark.parametrize("decoder", ["nvidia", "h264"])
def test_a_stalled_decoder_skips_to_the_next_key_frame(pc, decoder):
    video = Video(pc, decoder)
    stream = VideoStream(video.codec)
    video.show(stream, 0, key=True)
    pc.stand_in.set("decoder-stalled", True)
    video.feed(stream.picture(1))
    pc.stand_in.wait_for_event("decoder-stalled")
    video.feed(b"".join(stream.picture(2) for _ in range(8)))
    requests = video["keyFrameRequests"]
    pc.stand_in.set("decoder-stalled", None)

    wait_for(lambda: video["keyFrameRequests"] > requests, "a request for a key frame")
    video.expect_row(200, bars(0))
    video.show(stream, 3, key=True)
    assert video["decoded"] == 2


def test_key_frames_are_asked_for_at_first_and_when_the_picture_is_stale(pc):
    video = Video(pc)
    wait_for(lambda: video["keyFrameRequests"] >= 2, "requests before any configuration")
    video.show(VideoStream("hevc"), 0, key=True)
    requests = video["keyFrameRequests"]

    def asked_again():
        video.call("invalidate", stale=True)
        return video["keyFrameRequests"] > requests

    wait_for(asked_again, "a request for a fresh picture")


def test_a_change_of_codec_changes_the_decoder(pc):
    video = Video(pc)
    for shift, codec in enumerate(["hevc", "h264", "hevc"]):
        video.call("codec", codec=codec)
        video.show(VideoStream(codec), shift, key=True)
    video.call("stop")
    assert video.interfaces() == {"nvidia", "media-foundation"}
    assert len(pc.stand_in.events("nvidia-context-destroyed")) == 2


@pytest.mark.parametrize("trouble", ["unsupported", "elsewhere"])
def test_media_foundation_takes_over_from_an_unfit_nvidia_card(pc, trouble):
    video = Video(pc, settings={"nvidia-decoder": trouble})
    video.show(VideoStream("hevc"), 0, key=True)
    assert video.interfaces() == {"media-foundation"}


FAILURES = {
    "no decoder": ("hevc", {"decoders": ["hevc-software", "h264"]}, {}, NO_DECODER),
    "ten bits": ("hevc", {}, {"ten_bits": True}, NO_DECODER),
    "too wide": ("h264", {}, {"size": (4160, 64)}, NO_DECODER),
    "no textures": ("h264", {"decoder-fault": "system-memory"}, {}, NO_DECODER),
    "full": ("hevc-async", {"decoder-fault": "full"}, {}, "Viewer decoder input timed out"),
    "restless": (
        "h264",
        {"decoder-fault": "restless"},
        {},
        "Repeated viewer output format changes",
    ),
    "nvidia ten bits": ("nvidia", {}, {"ten_bits": True}, "Unsupported hardware HEVC format"),
    "nvidia too small": ("nvidia", {}, {"size": (160, 96)}, "Unsupported HEVC picture geometry"),
}


@pytest.mark.parametrize("case", FAILURES)
def test_a_stream_that_cannot_be_decoded_fails_once(pc, case):
    decoder, settings, format, text = FAILURES[case]
    video = Video(pc, decoder, settings)
    video.feed(VideoStream(video.codec, **format).picture(0, key=True))
    video.expect_failure(text)


def test_only_the_named_adapter_is_used(pc):
    video = Video(pc, otherAdapter=True)
    video.feed(VideoStream("hevc").picture(0, key=True))
    video.expect_failure(NO_DECODER)


def test_a_decoder_that_returns_nothing_is_given_up(pc):
    video = Video(pc, "h264")
    stream = VideoStream("h264")
    video.show(stream, 0, key=True)
    pc.stand_in.set("decoder-fault", "silent")
    # Key pictures, so that the stream goes on even if the queue overflows.
    wait_for(lambda: video.feed(stream.picture(1, key=True)) or video["failed"], "the failure")
    video.expect_failure("Viewer decoder did not return pictures")


@pytest.mark.parametrize(
    "fault, text",
    [
        ("nvidia-parse", "Parse HEVC picture (999)"),
        ("nvidia-decode", "Decode HEVC picture (999)"),
        ("nvidia-copy", "Copy decoded GPU plane (999)"),
        ("lost device", "Viewer GPU device (2289696773)"),
        ("bad record", "Invalid video packet header"),
    ],
)
def test_a_fault_in_mid_stream_ends_the_video_and_frees_the_card(pc, fault, text):
    video = Video(pc)
    stream = VideoStream("hevc")
    video.show(stream, 0, key=True)
    if fault == "lost device":
        pc.stand_in.set("gpu-resets", 1)
    elif fault == "bad record":
        video.feed(record(1, b"", seconds=-1))
    else:
        pc.stand_in.fail(fault)
    video.feed(stream.picture(1))
    video.expect_failure(text)
    assert pc.stand_in.events("nvidia-context-destroyed")
