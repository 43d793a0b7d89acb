"""The screen capture, on the rig's duplication and Graphics Capture."""

import subprocess
import time

import av
import numpy
import pytest
from PIL import Image

from rig.pc import wait_for

NO_FRAMES = "Desktop capture recovery produced no frames"
LOST_DISPLAY = "Desktop capture recovery lost the selected display"
DEVICE_RESET = "Desktop capture recovery GPU device reset"
NEW_GEOMETRY = "Desktop changed; reconnect to resume with the new display geometry"
LOCKED = "Windows is locked or a secure desktop is active. Sharing ended."
FORMAT_R10G10B10A2 = 24
BARS = [(255, 255, 255), (255, 0, 0), (0, 255, 0), (0, 0, 255), (128, 128, 128)]


def paint_bars(pc):
    row = numpy.repeat(numpy.array(BARS, "u1"), pc.screen[0] // len(BARS), axis=0)
    pc.paint(Image.fromarray(numpy.tile(row, (pc.screen[1], 1, 1))))


def bars_of(picture):
    """The middle of each bar, clear of the pointer and the task bar."""
    step = picture.shape[1] // len(BARS)
    return picture[len(picture) // 4, step // 2 :: step].astype(int)


class Capture:
    def __init__(self, pc, **display):
        self.pc = pc
        self._random = numpy.random.default_rng(1)
        pc.stand_in.set("display", display)
        self.call = pc.start_probe("capture_probe").call
        self.call("open")

    def __getitem__(self, name):
        return self.call("state")[name]

    def picture(self):
        """The newest frame's RGB values, of eight or ten bits."""
        width, height, format = wait_for(lambda: self.call("picture"), "a frame")
        words = numpy.fromfile(self.pc.path(r"C:\picture"), "<u4").reshape(height, width, 1)
        if format == FORMAT_R10G10B10A2:
            return words >> [0, 10, 20] & 1023
        return words >> [16, 8, 0] & 255

    def paint_noise(self):
        noise = self._random.integers(0, 256, (*reversed(self.pc.screen), 3), "u1")
        self.pc.paint(Image.fromarray(noise))

    def expect_live_picture(self):
        def shows_the_screen():
            screen = numpy.array(self.pc.screenshot())
            # A desktop that Wine has redrawn is too plain to prove anything.
            if screen.std(axis=(0, 1)).min() < 60:
                return self.paint_noise()
            return numpy.array_equal(self.picture(), screen)

        self.paint_noise()
        wait_for(shows_the_screen, "the screen's pixels")

    def expect_fault(self, text):
        assert wait_for(lambda: self["faults"], "the capture's end") == [text]

    def methods(self):
        names = (event["event"] for event in self.pc.stand_in.events())
        return [name for name in names if name in ("duplication", "graphics-capture")]


@pytest.fixture
def pc(world):
    return world.add_pc(screen=(800, 600), sound=False)


@pytest.fixture
def capture(pc):
    return Capture(pc)


@pytest.mark.parametrize("rotation", [0, 90, 180, 270])
def test_the_screen_arrives_upright_and_exact(pc, rotation):
    capture = Capture(pc, rotation=rotation)
    capture.call("start")
    for _ in range(6):
        capture.expect_live_picture()
    assert capture.methods() == ["duplication"]
    assert capture["pointer"] == 1


def test_a_still_screen_is_one_buffer_at_a_steady_rate_that_stays_on_the_gpu(capture):
    started = time.monotonic()
    capture.call("start", fps=1)
    wait_for(lambda: capture["frames"] >= 30, "frames")
    # The lowest rate is 15.
    assert time.monotonic() - started > 29 / 15
    capture.call("stop")
    assert capture["buffers"] <= 3 and capture["faults"] == []
    assert not capture.pc.stand_in.events("readback")


def test_frames_are_dropped_while_consumers_hold_the_pool(capture):
    capture.call("hoard", on=True)
    capture.call("start")
    wait_for(lambda: capture.paint_noise() or capture["buffers"] == 4, "a full pool")
    held = capture.picture()
    capture.paint_noise()
    capture.pc.stand_in.fail("duplication-access-lost")
    wait_for(lambda: len(capture.methods()) == 2, "a capture that keeps running")
    assert capture["buffers"] == 4 and numpy.array_equal(capture.picture(), held)
    capture.call("hoard", on=False)
    assert numpy.array_equal(capture.picture(), capture.pc.screenshot())


def test_a_lone_ultrawide_display_takes_graphics_capture(world):
    capture = Capture(world.add_pc(screen=(1280, 540), sound=False))
    capture.pc.stand_in.set("graphics-capture", "with-cursor")
    assert capture.call("probe")
    capture.call("start")
    for _ in range(6):
        capture.expect_live_picture()
    assert set(capture.methods()) == {"graphics-capture"} and capture["pointer"] == 2
    policy = "capturePolicy reason=ultrawideSingle method=wgcOnly hdr=0 whiteMilli=1000 pq=0"
    assert capture.pc.trace().count(policy) == 1


# The bars in BT.2020 and full-range PQ with white at 203 nits, and under the highlight shoulder.
PQ_203 = [[594] * 3, [545, 335, 225], [480, 585, 355], [296, 201, 582], [438] * 3]
TONE_MAPPED = [[240] * 3, [240, 0, 0], [0, 240, 0], [0, 0, 240], [128] * 3]


@pytest.mark.parametrize(
    "display, pq, expected",
    [
        ({"hdr": True, "whiteMilli": 2000}, False, TONE_MAPPED),
        ({"hdr": True, "whiteMilli": 2538}, True, PQ_203),
        ({}, True, PQ_203),
    ],
)
def test_hdr_is_tone_mapped_or_sent_as_pq(pc, display, pq, expected):
    capture = Capture(pc, **display)
    paint_bars(pc)
    capture.call("start", pq=pq)
    numpy.testing.assert_allclose(bars_of(capture.picture()), expected, atol=2)
    assert capture.methods() == ["graphics-capture"]


def test_duplication_reconnects_after_a_wrong_first_image_and_lost_access(capture):
    capture.pc.stand_in.fail("duplication-wrong-size")
    capture.call("start")
    capture.expect_live_picture()
    assert "step=5 hr=0x0 expected=800x600 actual=800x300 format=87" in capture.pc.trace()
    capture.pc.stand_in.fail("duplication-access-lost")
    wait_for(lambda: len(capture.methods()) == 3, "another duplication")
    capture.expect_live_picture()
    assert set(capture.methods()) == {"duplication"} and capture["faults"] == []


def test_graphics_capture_takes_over_when_access_stays_lost(capture):
    capture.call("start")
    capture.expect_live_picture()
    capture.pc.stand_in.set("duplication", "unavailable")
    capture.pc.stand_in.fail("duplication-access-lost")
    capture.expect_live_picture()
    capture.pc.stand_in.wait_for_event("graphics-capture")
    capture.expect_live_picture()


@pytest.mark.parametrize(
    "graphics_capture, methods",
    [(None, ["duplication", "graphics-capture"]), ("unsupported", ["duplication"] * 2)],
)
def test_input_without_new_frames_changes_the_method(capture, graphics_capture, methods):
    capture.pc.stand_in.set("duplication", "frozen")
    capture.pc.stand_in.set("graphics-capture", graphics_capture)
    capture.call("start")
    capture.picture()
    capture.call("input")
    capture.call("input")
    wait_for(lambda: capture.methods() == methods, "the hand-over")
    assert "screenCaptureFault step=12 " in capture.pc.trace() and capture["faults"] == []


def test_preferred_graphics_capture_without_frames_gives_way_to_duplication(capture):
    capture.pc.stand_in.set("graphics-capture", "silent")
    capture.call("start", prefer_graphics_capture=True)
    capture.expect_live_picture()
    assert capture.methods() == ["graphics-capture", "duplication"]
    assert "screenCaptureFault step=11 " in capture.pc.trace()


def test_duplication_refused_from_the_start_is_asked_once_before_graphics_capture(capture):
    capture.pc.stand_in.set("duplication", "unsupported")
    before = len(capture.pc.stand_in.events())
    capture.call("start")
    capture.expect_live_picture()
    names = (e["event"] for e in capture.pc.stand_in.events()[before:])
    seen = [name for name in names if name in ("duplication-refused", "graphics-capture")]
    # No mode changed, so the refusal is final: no seconds of asking again first.
    assert seen[:2] == ["duplication-refused", "graphics-capture"]
    assert capture["faults"] == []


def test_after_a_fit_and_a_secure_desktop_a_refused_duplication_hands_over_soon(capture):
    capture.call("start", after_fit=True, agent=True)
    capture.expect_live_picture()
    capture.pc.stand_in.set("duplication", "unsupported")
    capture.pc.stand_in.set("secure-desktop", True)
    wait_for(lambda: (capture.picture() == [0, 0, 255]).all(), "the lock screen")
    capture.pc.stand_in.set("secure-desktop", False)
    # In seconds, not at the end of the minute that the lock screen gives a capture to recover.
    capture.pc.stand_in.wait_for_event("graphics-capture", timeout=10)
    capture.expect_live_picture()
    assert capture["faults"] == []


@pytest.mark.parametrize(
    "after_fit, text",
    [
        (False, NO_FRAMES),
        (True, "Desktop capture recovery produced no usable surface after display fit"),
    ],
)
def test_without_either_method_the_capture_ends(capture, after_fit, text):
    capture.pc.stand_in.set("duplication", "unsupported")
    capture.pc.stand_in.set("graphics-capture", "unsupported")
    assert not capture.call("probe")
    capture.call("start", after_fit=after_fit)
    capture.expect_fault(text)
    assert "screenCaptureFault step=1 hr=0x887a0004 " in capture.pc.trace()


@pytest.mark.parametrize("while_running", [False, True])
def test_a_session_without_the_console_ends_the_capture_until_it_is_back(capture, while_running):
    if while_running:
        capture.call("start")
        capture.expect_live_picture()
    # Another user switched in: the console belongs to session 2.
    capture.pc.stand_in.set("console-session", 2)
    if not while_running:
        capture.call("start")
    # A failed capture, of the kind that the session starts again in the background.
    step = "Desktop capture recovery" if while_running else "Desktop capture"
    capture.expect_fault(f"{step} ({0x887A0028})")
    assert {e["hr"] for e in capture.pc.stand_in.events("duplication-refused")} == {0x887A0028}

    capture.pc.stand_in.set("console-session", 1)
    capture.call("start")
    capture.expect_live_picture()


@pytest.mark.parametrize("prefer", [False, True])
def test_a_lost_device_ends_the_capture_and_a_new_one_works(capture, prefer):
    capture.call("start", prefer_graphics_capture=prefer)
    capture.expect_live_picture()
    capture.pc.stand_in.set("gpu-resets", 1)
    capture.expect_fault(DEVICE_RESET)
    with pytest.raises(RuntimeError, match=DEVICE_RESET):
        capture.call("probe")
    capture.call("open")
    assert capture.call("probe")
    capture.call("start")
    capture.expect_live_picture()


@pytest.mark.parametrize("display", [{"attached": False}, {"connector": 1}])
def test_a_vanished_or_exchanged_display_ends_the_capture(capture, display):
    capture.call("start")
    capture.expect_live_picture()
    capture.pc.stand_in.set("display", display)
    capture.expect_fault(NO_FRAMES)
    assert not capture.call("probe")
    with pytest.raises(RuntimeError, match=LOST_DISPLAY):
        capture.call("refresh")


def test_a_pulled_cable_is_noticed(capture):
    capture.call("start")
    capture.expect_live_picture()
    capture.pc.stand_in.set("display", {"plugged": False})
    capture.pc.stand_in.wait_for_event("graphics-capture")
    assert "screenCaptureFault step=15 " in capture.pc.trace()
    assert not capture.call("probe")


@pytest.mark.parametrize("prefer", [False, True])
def test_a_new_mode_ends_the_capture_and_the_next_has_its_size(capture, prefer):
    capture.call("start", prefer_graphics_capture=prefer)
    capture.expect_live_picture()
    capture.call("resize", width=640, height=480)
    capture.expect_fault(NEW_GEOMETRY)
    capture.call("refresh")
    capture.call("start")
    wait_for(lambda: capture.picture().shape == (480, 640, 3), "a frame of the new size")


@pytest.mark.parametrize("prefer", [False, True])
def test_a_secure_desktop_is_shown_through_the_agent_or_ends_the_capture(capture, prefer):
    capture.call("start", prefer_graphics_capture=prefer, agent=True)
    capture.expect_live_picture()
    capture.pc.stand_in.set("secure-desktop", True)
    wait_for(lambda: (capture.picture() == [0, 0, 255]).all(), "the lock screen")
    capture.pc.stand_in.set("secure-desktop", False)
    capture.expect_live_picture()

    capture.call("stop")
    assert capture["faults"] == []
    capture.pc.stand_in.set("secure-desktop", True)
    capture.call("start", prefer_graphics_capture=prefer)
    capture.expect_fault(LOCKED)


def test_time_on_the_lock_screen_does_not_count_against_the_first_frame(capture):
    capture.pc.stand_in.set("secure-desktop", True)
    capture.call("start", agent=True)
    # At 30 a second at most, these outlast the five seconds that a first frame may take.
    wait_for(lambda: capture["frames"] > 170, "a while on the lock screen")
    capture.pc.stand_in.set("secure-desktop", False)
    capture.expect_live_picture()
    assert capture.methods() == ["duplication"]


def test_the_topology_tells_real_monitors_from_others(capture):
    usual = dict(targets=[100], monitor=True, physical=2, only=True, outputs=1, width=800)
    for display, differences in [
        ({}, {}),
        ({"mirrored": True}, dict(targets=[50, 100], monitor=False, only=False, width=0)),
        ({"virtual": True}, dict(physical=0, only=False)),
        ({"plugged": False}, dict(monitor=False, physical=0, only=False)),
    ]:
        capture.pc.stand_in.set("display", display)
        assert capture.call("topology") == usual | differences, display

    capture.pc.stand_in.fail("topology-changed", 20)
    with pytest.raises(RuntimeError, match="Display topology changed repeatedly"):
        capture.call("topology")
    with pytest.raises(RuntimeError, match="No active primary monitor was found."):
        capture.call("open", device=r"\\.\display1")


def test_the_text_focus_is_read_from_ui_automation(capture):
    edit = dict(type=50004, enabled=True, focus=True, password=False, rect=[10, 20, 110, 50])
    text, button, field = {"type": 50020}, {"type": 50000}, [60, 50, False]
    for differences, tapped, expected in [
        ({}, None, field),
        ({"caret": [30, 22, 2, 16]}, None, [31, 38, True]),
        ({"caret": [30, 22, 2, 0]}, None, field),
        ({"caret": [30, 22, 2, 16], "password": True}, None, "editable"),
        ({"readOnly": True}, None, "not editable"),
        ({"offScreen": True}, None, "not editable"),
        ({"type": 50030}, None, "not editable"),
        ({"type": 50030, "textEdit": True}, None, field),
        ({"password": None}, None, "unknown"),
        ({"enabled": None}, None, "unknown"),
        ({"enabled": None, "readOnly": False}, None, "not editable"),
        ({}, [text] * 3 + ["focused"], field),
        ({}, [text] * 4 + ["focused"], "not editable"),
        ({}, [button, "focused"], "not editable"),
        ({}, [text], "not editable"),
        # A provider slower than the probe's 100 ms time-out leaves the focus unknown.
        ({"slowMs": 60}, None, field),
        ({"slowMs": 400}, None, "unknown"),
        ({}, [text | {"slowMs": 400}, "focused"], "unknown"),
    ]:
        capture.pc.stand_in.set("focus", {"focused": edit | differences, "tapped": tapped})
        assert capture.call("focus", tap=bool(tapped)) == expected, (differences, tapped)
    capture.pc.stand_in.set("secure-desktop", True)
    assert capture.call("focus", tap=False) == "unknown"


BT709 = [[235, 128, 128], [63, 102, 240], [173, 42, 26], [32, 240, 118], [126, 128, 128]]


@pytest.mark.parametrize(
    "codec, input, kind, pixel_format",
    [
        ("h264", "nv12", "hardware", "yuv420p"),
        ("h264", "nv12", "software", "yuv420p"),
        ("hevc", "nv12", "hardware", "yuv420p"),
        ("hevc", "ayuv", "hardware", "yuv444p"),
        ("hevc", "p010", "hardware", "yuv420p10le"),
    ],
)
def test_the_rig_encodes_captured_frames(pc, codec, input, kind, pixel_format):
    # The probe waits for each frame's output before it gives the next.
    pc.stand_in.set("encoder-latency", 0)
    pipes = {"stdin": subprocess.PIPE, "stdout": subprocess.PIPE}
    probe = pc.start("encoder_probe", codec, input, kind, **pipes)
    assert probe.stdout.readline() == "ready\n"
    paint_bars(pc)
    assert (probe.communicate("\n")[0], probe.returncode) == ("", 0)
    with av.open(str(pc.path(r"C:\stream")), format=codec) as stream:
        frames = list(stream.decode())
    assert [frame.key_frame for frame in frames] == [True, False, True]
    last = frames[-1]
    assert (last.width, last.height, last.format.name) == (400, 300, pixel_format)

    def bars(plane):
        rows = numpy.frombuffer(plane, "<u2" if input == "p010" else "u1")
        return bars_of(rows.reshape(plane.height, -1)[:, : plane.width])

    colours = numpy.stack([bars(plane) for plane in last.planes], axis=1)
    if input == "p010":
        numpy.testing.assert_allclose(colours[:2], [[573, 512, 512], [392, 438, 608]], atol=5)
    else:
        numpy.testing.assert_allclose(colours, BT709, atol=2)
    assert bool(pc.stand_in.events("readback")) == (kind == "software")
