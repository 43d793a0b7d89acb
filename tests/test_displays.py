"""Fitting the PC's display to a viewer, and getting the owner's settings back whatever happens."""

import asyncio
import contextlib
import subprocess
import threading
import uuid

import numpy
import pytest
from PIL import Image

from rig.pc import wait_for
from rig.pc.pc import BUILD
from rig.pc.app import DIALOG, PREFERENCES, App, Id, english
from rig.peers.video import VideoStream
from rig.peers.viewer import POINTER, SCREEN_HELLO, Viewer, until
from test_control import agent_status, running_service

FULL_HD = [1920, 1080]
# The largest listed mode of the viewer's 16:10 shape.
FITTED = [1680, 1050]
JOURNAL = r"HKCU\Software\PelmarWindows\DisplayRecovery"


GREEN = (0, 255, 0)


def shows_green(frame):
    rgb = frame.to_ndarray(format="rgb24", src_colorspace="itu709")
    return numpy.abs(rgb[len(rgb) // 2, 20].astype(int) - GREEN).max() <= 12


def new_id():
    return str(uuid.uuid4()).upper()


async def take_rebuilt_screen(viewer):
    """Asks for the screen that the PC has rebuilt in the background."""
    statuses = viewer.messages["fileStatus"]
    await until(
        lambda: statuses and statuses[-1].get("windowsScreenRecoveryID"), "the rebuilt screen"
    )
    request = {
        "sessionID": viewer.session_id,
        "requestID": new_id(),
        "enabled": True,
        "windowsScreenRecoveryID": statuses[-1]["windowsScreenRecoveryID"],
    }
    viewer.send("screenSharing", request)
    reply = await viewer.message(
        "screenSharingChanged", lambda reply: reply["requestID"] == request["requestID"]
    )
    return reply["windowsResult"]


class Screen:
    """A viewer's session, with the host's display seen through a probe."""

    def __init__(self, pc, viewer):
        self.pc = pc
        self.viewer = viewer
        self.stream = None
        self._offers_seen = 0

    def epoch(self):
        changes = self.viewer.messages["windowsDisplayConfiguration"]
        ready = changes[-1]["ready"] if changes else self.viewer.messages["ready"][-1]
        return ready["geometry"]["epoch"]

    def send_fit(self, epoch=None, **members):
        request = {
            "sessionID": self.viewer.session_id,
            "requestID": new_id(),
            "epoch": epoch or self.epoch(),
            "width": 1280,
            "height": 800,
            "enabled": True,
            **members,
        }
        self.viewer.send("displayFit", request)
        return request["requestID"]

    async def fit(self, **members):
        request_id = self.send_fit(**members)
        return await until(lambda: self._answered(request_id), "the answer to a fit")

    def _answered(self, request_id):
        for kind in "windowsDisplayConfiguration", "windowsConfigurationResult":
            for reply in self.viewer.messages[kind]:
                if reply.get("requestID") == request_id:
                    return kind, reply
        return None

    async def next_stream(self):
        offers = self.viewer.signals["windows-brim-offer"]
        await until(lambda: len(offers) > self._offers_seen, "a video offer")
        self._offers_seen = len(offers)
        self.stream = VideoStream(self.viewer, offers[-1])


class Display:
    """The PC's display, as a separate process reads it."""

    def __init__(self, pc):
        self._call = pc.start_probe("display_probe").call

    def size(self):
        return self._call("mode")[:2]

    def dpi(self):
        return self._call("dpi")[3]

    def set(self, width, height):
        assert self._call("set_mode", width=width, height=height) == 0

    def topology(self, aware=False):
        """The source size, its scaling and the monitor's signal of the display's one path."""
        path = self._call("topology", aware=aware)
        return path["source"], path["scaling"], path["active"]


@pytest.fixture
def pc(world, service, request):
    screen = getattr(request, "param", FULL_HD)
    return world.add_pc(screen=tuple(screen), sound=False)


@pytest.fixture
def display(pc):
    return Display(pc)


@pytest.fixture
def app(pc, service):
    app = App(pc)
    app.sign_in(service)
    return app


@pytest.fixture
def host_id(app, service):
    hosts = lambda: [device.id for device in list(service.state.devices.values()) if device.hosting]
    return wait_for(hosts, "the PC to be announced")[0]


@pytest.fixture
def connect(pc, phone, host_id):
    @contextlib.asynccontextmanager
    async def session():
        line = await phone.join(await phone.request_session(host_id))
        await line.greet(**SCREEN_HELLO)
        async with Viewer(line) as viewer:
            screen = Screen(pc, viewer)
            await viewer.message("ready")
            await screen.next_stream()
            yield screen
            with contextlib.suppress(Exception):
                await viewer.end()

    return session


def journal(pc):
    return pc.registry.values(JOURNAL)


def pgrep(pc, pattern):
    """Linux ids of the processes whose command line holds the pattern."""
    found = pc.spawn("pgrep", "-f", "--", pattern, stdout=subprocess.PIPE)
    output, _ = found.communicate(timeout=10)
    return [int(word) for word in output.split()]


def watchdogs(pc):
    """The watchdog copies of the application."""
    return pgrep(pc, "--display-fit-watchdog")


def sc_query(pc):
    output = pc.run("sc", "query", SERVICE).stdout
    return output.encode() if isinstance(output, str) else output


async def test_a_fit_changes_the_mode_the_stream_follows_and_off_restores(pc, connect, display):
    async with connect() as screen:
        kind, reply = await screen.fit()
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "matched")
        assert display.size() == FITTED
        geometry = reply["ready"]["geometry"]
        assert geometry["pixelWidth"] * 1050 == geometry["pixelHeight"] * 1680
        screen.stream = VideoStream(screen.viewer, reply["offer"])
        await screen.stream.until(
            lambda frame: frame.width * 1050 == frame.height * 1680, "a frame of the fitted shape"
        )

        # The display has the shape already.
        kind, reply = await screen.fit(width=1280, height=800)
        assert (kind, reply["status"], reply["result"]) == (
            "windowsConfigurationResult",
            "unchanged",
            "matched",
        )

        kind, reply = await screen.fit(enabled=False)
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "restored")
        assert display.size() == FULL_HD

        await screen.fit()
        assert display.size() == FITTED
    wait_for(lambda: display.size() == FULL_HD, "the mode from before, after the viewer left")
    wait_for(lambda: not journal(pc), "an empty journal")


async def test_a_fit_whose_stream_cannot_restart_puts_the_mode_back_and_says_so(
    pc, connect, display
):
    async with connect() as screen:
        # The encoder fails to start for the fitted display, and again for the restored one.
        pc.stand_in.fail("encoder-activation", times=2)
        kind, reply = await screen.fit()
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "failed")
        assert display.size() == FULL_HD


# The display configuration has the new mode at once, or, as a driver might report it, the old
# one for a second.
LATE_CONFIGURATION = {"new": {}, "old-mode": {"configuration": "old-mode", "configurationMs": 1000}}


@pytest.mark.parametrize("configuration", LATE_CONFIGURATION)
@pytest.mark.parametrize("duplication", ["unsupported", "old-mode"])
async def test_a_fit_whose_mode_shows_late_streams_without_a_rebuild(
    pc, connect, display, duplication, configuration
):
    # The panel takes 2.5 s to show the new mode; duplication refuses or keeps the old one till then.
    change = {"settleMs": 2500, "duplication": duplication, **LATE_CONFIGURATION[configuration]}
    pc.stand_in.set("mode-change", change)
    async with connect() as screen:
        kind, reply = await screen.fit()
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "matched")
        screen.stream = VideoStream(screen.viewer, reply["offer"])
        await screen.stream.until(
            lambda frame: frame.width * 1050 == frame.height * 1680, "a frame of the fitted shape"
        )
        if duplication == "unsupported":
            assert pc.stand_in.events("duplication-refused")
        else:
            log = (pc.app_data / "connection-trace.log").read_text()
            assert "screenCaptureFault step=4" in log
        # Duplication waited for the mode: no hand-over, no failure, no rebuild.
        assert not pc.stand_in.events("graphics-capture")
        assert not any(status["filesOnly"] for status in screen.viewer.messages["fileStatus"])

        # The way back settles as slowly. That capture was not told of a fit, but the host has just
        # changed the mode: a refusal is waited out all the same, while the old mode for over a
        # second goes to Graphics Capture.
        kind, reply = await screen.fit(enabled=False)
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "restored")
        screen.stream = VideoStream(screen.viewer, reply["offer"])
        await screen.stream.until(lambda frame: [frame.width, frame.height] == FULL_HD, "a frame")
        if duplication == "unsupported":
            assert not pc.stand_in.events("graphics-capture")
        assert not any(status["filesOnly"] for status in screen.viewer.messages["fileStatus"])


@pytest.mark.parametrize("configuration", LATE_CONFIGURATION)
async def test_a_fit_whose_capture_never_delivers_is_undone(pc, connect, display, configuration):
    async with connect() as screen:
        statuses = screen.viewer.messages["fileStatus"]
        # The new mode never shows, and Graphics Capture has nothing either.
        change = {"settleMs": 60_000, "duplication": "unsupported"}
        pc.stand_in.set("mode-change", {**change, **LATE_CONFIGURATION[configuration]})
        pc.stand_in.set("graphics-capture", "silent")
        kind, reply = await screen.fit()
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "matched")
        await until(lambda: statuses and statuses[-1]["filesOnly"], "the failed capture")
        wait_for(lambda: display.size() == FULL_HD, "the mode from before the fit")
        assert statuses[-1]["windowsNotice"] == "화면 전송을 다시 준비하고 있어요."
        log = (pc.app_data / "connection-trace.log").read_text()
        assert "screenMediaFailure value=9" in log

        # Once the display shows a picture again, the viewer takes the rebuilt screen.
        pc.stand_in.set("mode-change", None)
        pc.stand_in.set("graphics-capture", None)
        assert await take_rebuilt_screen(screen.viewer) == "applied"
        await screen.next_stream()
        await screen.stream.until(lambda frame: [frame.width, frame.height] == FULL_HD, "a frame")


async def test_a_fit_whose_mode_reads_back_too_late_is_put_back(pc, connect, display):
    # The driver reports the old mode for longer than the host waits for a mode to show.
    pc.stand_in.set(
        "mode-change", {"settleMs": 3000, "duplication": "unsupported", "configuration": "old-mode"}
    )
    async with connect() as screen:
        kind, reply = await screen.fit()
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "failed")
        screen.stream = VideoStream(screen.viewer, reply["offer"])
        await screen.stream.until(lambda frame: [frame.width, frame.height] == FULL_HD, "a frame")
        # What the display shows once it reads true is the mode from before, and nothing is left
        # for a watchdog to put back.
        pc.stand_in.set("mode-change", None)
        assert display.size() == FULL_HD
        assert not journal(pc)
        assert not any(status["filesOnly"] for status in screen.viewer.messages["fileStatus"])


async def test_a_second_fit_while_the_panel_settles_reads_back_from_the_first(pc, connect, display):
    # The configuration reports the first fit's mode by the time the second comes, while the panel
    # still settles; the second change lags from the mode that it reported last.
    change = {"settleMs": 6000, "duplication": "unsupported", "configurationMs": 500}
    pc.stand_in.set("mode-change", {**change, "configuration": "old-mode"})
    async with connect() as screen:
        kind, reply = await screen.fit()
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "matched")
        kind, reply = await screen.fit(width=1280, height=1024)
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "matched")
        pc.stand_in.set("mode-change", None)
        assert display.size() == [1280, 1024]
        assert journal(pc)


async def test_a_full_screen_window_of_another_program_follows_the_fit(pc, connect, display):
    pc.start_probe("input_witness")
    window = pc.wait_for_window(class_name="InputWitness", foreground=True)
    assert window.rect == [0, 0, *FULL_HD]
    async with connect() as screen:
        await screen.fit()
        assert display.size() == FITTED
        witness = lambda: pc.windows(class_name="InputWitness")[0]
        wait_for(lambda: witness().rect == [0, 0, *FITTED], "the window over the fitted display")


async def test_a_screen_rebuilt_after_a_silent_encoder_keeps_its_display_device(pc, connect):
    async with connect() as screen:
        viewer = screen.viewer
        statuses = viewer.messages["fileStatus"]
        pc.stand_in.set("encoder-silent", True)
        await until(lambda: statuses and statuses[-1]["filesOnly"], "files only")
        pc.stand_in.set("encoder-silent", False)
        await until(lambda: statuses[-1].get("windowsScreenRecoveryID"), "the rebuilt screen")
        log = (pc.app_data / "connection-trace.log").read_text()
        # The capture's device still drives the same display, so the rebuilt screen reuses it.
        assert "displayRecoveryDecision value=2" in log
        assert await take_rebuilt_screen(viewer) == "applied"
        await screen.next_stream()
        pc.paint(Image.new("RGB", tuple(FULL_HD), GREEN))
        await screen.stream.until(shows_green, "the rebuilt screen's picture")


async def test_stale_and_invalid_requests_get_their_answers(pc, connect, display):
    async with connect() as screen:
        for members, result in [
            ({"epoch": new_id()}, "stale"),
            ({"width": 800, "height": 1280}, "invalid"),
            ({"uiScalePercent": 110}, "invalid"),
        ]:
            kind, reply = await screen.fit(**members)
            assert (kind, reply["status"], reply["result"]) == (
                "windowsConfigurationResult",
                "rejected",
                result,
            )
        assert display.size() == FULL_HD

        kind, reply = await screen.fit(enabled=False)
        assert (reply["status"], reply["result"]) == ("unchanged", "restored")


@pytest.mark.parametrize("pc", [[2560, 1080]], indirect=True)
async def test_an_ultrawide_monitor_keeps_its_mode_and_scale(pc, connect, display):
    async with connect() as screen:
        ready = screen.viewer.messages["ready"][-1]
        # It may be fitted, but its scale is not offered.
        assert ready["windowsDisplayFitVersion"] == 1
        assert ready["windowsDesktopScaleVersion"] == 0
        assert ready["windowsTabletScaleVersion"] == 0
        log = (pc.app_data / "connection-trace.log").read_text()
        assert "displayFitGuard reason=ultrawideSingle action=preserve" in log
        kind, reply = await screen.fit()
        assert (kind, reply["status"], reply["result"]) == (
            "windowsConfigurationResult",
            "unchanged",
            "unavailable",
        )
        assert display.size() == [2560, 1080]


async def test_the_watchdog_restores_the_mode_of_a_killed_host(pc, app, connect, display):
    async with connect() as screen:
        await screen.fit()
        assert display.size() == FITTED
        assert watchdogs(pc)
        pc.kill(app.pid)
        wait_for(lambda: display.size() == FULL_HD, "the watchdog's restore")
    wait_for(lambda: not watchdogs(pc), "the watchdog's end")
    assert not journal(pc)
    changes = [(e["pid"], e["width"], e["height"]) for e in pc.stand_in.events("display-mode")]
    assert [size for pid, *size in changes if pid == app.pid] == [FITTED]
    assert [size for pid, *size in changes if pid != app.pid] == [FULL_HD]


async def test_the_watchdog_waits_out_a_mode_that_still_reads_as_the_one_before(
    pc, app, connect, display
):
    # The host dies while the display still reports the mode from before its fit.
    change = {"settleMs": 3000, "duplication": "unsupported", "configurationMs": 1000}
    pc.stand_in.set("mode-change", {**change, "configuration": "old-mode"})
    async with connect() as screen:
        screen.send_fit()
        await until(
            lambda: any(e["pid"] == app.pid for e in pc.stand_in.events("display-mode")),
            "the fit's change",
        )
        pc.kill(app.pid)
        wait_for(lambda: not watchdogs(pc), "the watchdog's end")
    pc.stand_in.set("mode-change", None)
    assert display.size() == FULL_HD
    assert not journal(pc)


WUXGA = [1920, 1200]
# A monitor that offers only its own shape: a 16:9 viewer gets a 16:9 desktop only as a source size
# that the graphics driver scales onto the 16:10 panel.
SIXTEEN_TEN = [WUXGA, [1680, 1050], [1280, 800]]
ASPECT_CENTERED_MAX, IDENTITY = 4, 1


@pytest.mark.parametrize("pc", [WUXGA], indirect=True)
@pytest.mark.parametrize(
    "driver, source, aware",
    [
        # The driver scales a smaller source onto the panel with its shape kept.
        ({}, [1920, 1080], False),
        # It only places a desktop image: the viewer's own size, in virtual-mode-aware form.
        ({"scalings": [], "virtualMode": True}, [1280, 720], True),
    ],
)
async def test_a_source_size_fit_is_matched_restored_and_restored_after_a_killed_host(
    pc, app, connect, display, driver, source, aware
):
    pc.stand_in.set("monitor-modes", SIXTEEN_TEN)
    pc.stand_in.set("display-config", driver)
    async with connect() as screen:
        kind, reply = await screen.fit(width=1280, height=720)
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "matched")
        assert display.size() == source
        assert display.topology(aware)[::2] == (source, WUXGA)
        if not aware:
            assert display.topology()[1] == ASPECT_CENTERED_MAX
        screen.stream = VideoStream(screen.viewer, reply["offer"])
        await screen.stream.until(
            lambda frame: frame.width * 9 == frame.height * 16, "a frame of the 16:9 source"
        )

        kind, reply = await screen.fit(enabled=False)
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "restored")
        assert display.size() == WUXGA
        assert display.topology() == (WUXGA, IDENTITY, WUXGA)
        assert pc.stand_in.get("display-topology") is None

        await screen.fit(width=1280, height=720)
        assert display.size() == source
        pc.kill(app.pid)
        wait_for(lambda: display.size() == WUXGA, "the watchdog's restore")
    wait_for(lambda: not watchdogs(pc), "the watchdog's end")
    assert not journal(pc)
    assert display.topology() == (WUXGA, IDENTITY, WUXGA)
    changes = [(e["pid"], [e["width"], e["height"]]) for e in pc.stand_in.events("display-config")]
    assert [size for pid, size in changes if pid == app.pid] == [source, WUXGA, source]
    assert [size for pid, size in changes if pid != app.pid] == [WUXGA]
    # None of it went through Windows' own mode change.
    assert not pc.stand_in.events("display-mode")


@pytest.mark.parametrize("pc", [WUXGA], indirect=True)
async def test_a_fit_to_the_monitors_own_shape_takes_the_identity_scaling_and_fits_again(
    pc, connect, display
):
    pc.stand_in.set("monitor-modes", SIXTEEN_TEN)
    async with connect() as screen:
        kind, reply = await screen.fit(width=1280, height=720)
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "matched")
        assert display.topology() == ([1920, 1080], ASPECT_CENTERED_MAX, WUXGA)
        # The panel's own shape is a source of the signal's size, asked with the aspect-kept
        # scaling, which Windows sets to the identity scaling.
        kind, reply = await screen.fit(width=1280, height=800)
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "matched")
        assert display.topology() == (WUXGA, IDENTITY, WUXGA)
        assert journal(pc)
        # The lease plans from the path that Windows shows, not from the one that it asked for.
        kind, reply = await screen.fit(width=1280, height=720)
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "matched")
        assert display.topology() == ([1920, 1080], ASPECT_CENTERED_MAX, WUXGA)
        kind, reply = await screen.fit(enabled=False)
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "restored")
        assert display.topology() == (WUXGA, IDENTITY, WUXGA)
        assert not journal(pc)
    assert display.size() == WUXGA
    changes = [
        [e["width"], e["height"], e["scaling"]] for e in pc.stand_in.events("display-config")
    ]
    assert changes == [
        [1920, 1080, ASPECT_CENTERED_MAX],
        [*WUXGA, IDENTITY],
        [1920, 1080, ASPECT_CENTERED_MAX],
        [*WUXGA, IDENTITY],
    ]


CENTERED = 2


@pytest.mark.parametrize("pc", [WUXGA], indirect=True)
async def test_a_source_size_that_the_driver_fails_to_set_is_tried_otherwise_and_again(
    pc, app, connect, display
):
    pc.stand_in.set("monitor-modes", SIXTEEN_TEN)
    async with connect() as screen:
        # Validation accepts the aspect-kept scaling, and the change itself fails.
        pc.stand_in.fail("display-config-apply")
        kind, reply = await screen.fit(width=1280, height=720)
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "matched")
        assert pc.stand_in.pending_faults("display-config-apply") == 0
        assert display.topology() == ([1920, 1080], CENTERED, WUXGA)
        assert len(journal(pc)) == 1

        # A restore that the driver fails keeps the change armed, and the next one puts it back.
        pc.stand_in.fail("display-config-apply")
        kind, reply = await screen.fit(enabled=False)
        assert reply["result"] == "failed"
        assert display.topology() == ([1920, 1080], CENTERED, WUXGA)
        assert len(journal(pc)) == 1
        kind, reply = await screen.fit(enabled=False)
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "restored")
        assert display.topology() == (WUXGA, IDENTITY, WUXGA)
        assert not journal(pc)

        # When every scaling fails, nothing is left changed or armed.
        pc.stand_in.fail("display-config-apply", times=2)
        kind, reply = await screen.fit(width=1280, height=720)
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "unavailable")
        assert pc.stand_in.pending_faults("display-config-apply") == 0
        assert display.topology() == (WUXGA, IDENTITY, WUXGA)
        assert display.size() == WUXGA
        assert not journal(pc)
    changes = [
        [e["width"], e["height"], e["scaling"]] for e in pc.stand_in.events("display-config")
    ]
    assert changes == [[1920, 1080, CENTERED], [1920, 1200, IDENTITY]]


def misapplied(pc, event):
    return [(e["width"], e["height"], e["applied"]) for e in pc.stand_in.events(event)]


VIRTUAL_MODES_ONLY = {"scalings": [], "virtualMode": True}


@pytest.mark.parametrize("pc", [WUXGA], indirect=True)
@pytest.mark.parametrize(
    "left, driver, result, applied",
    [
        ("nothing", {}, "unavailable", None),
        ("other-size", {}, "failed", [1680, 1050]),
        ("scaling-only", {}, "failed", WUXGA),
        ("other-image", VIRTUAL_MODES_ONLY, "failed", [1280, 720]),
    ],
)
async def test_a_source_size_change_that_answers_success_and_leaves_something_else_is_undone(
    pc, app, connect, display, left, driver, result, applied
):
    pc.stand_in.set("monitor-modes", SIXTEEN_TEN)
    pc.stand_in.set("display-config", driver)
    aware = driver == VIRTUAL_MODES_ONLY
    asked = [1280, 720] if aware else [1920, 1080]
    async with connect() as screen:
        pc.stand_in.fail(f"display-config-applies-{left}")
        kind, reply = await screen.fit(width=1280, height=720)
        assert reply["result"] == result
        assert misapplied(pc, "display-config-misapplied") == [(*asked, applied)]
        assert display.topology() == (WUXGA, IDENTITY, WUXGA)
        assert display.size() == WUXGA
        assert not journal(pc)

        # The same fit, once the driver does as asked.
        kind, reply = await screen.fit(width=1280, height=720)
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "matched")
        assert display.topology(aware)[::2] == (asked, WUXGA)


@pytest.mark.parametrize("pc", [WUXGA], indirect=True)
async def test_a_restore_that_answers_success_and_leaves_another_source_size_is_journalled(
    pc, app, connect, display
):
    pc.stand_in.set("monitor-modes", SIXTEEN_TEN)
    async with connect() as screen:
        await screen.fit(width=1280, height=720)
        pc.stand_in.fail("display-config-applies-other-size")
        kind, reply = await screen.fit(enabled=False)
        assert reply["result"] == "failed"
        assert misapplied(pc, "display-config-misapplied") == [(1920, 1200, [1680, 1050])]
        assert display.topology() == ([1680, 1050], IDENTITY, WUXGA)
        assert len(journal(pc)) == 1
        pc.kill(app.pid)
        wait_for(lambda: display.topology() == (WUXGA, IDENTITY, WUXGA), "the watchdog's restore")
    wait_for(lambda: not watchdogs(pc), "the watchdog's end")
    assert not journal(pc)
    assert display.size() == WUXGA


@pytest.mark.parametrize("pc", [WUXGA], indirect=True)
async def test_a_source_size_that_is_not_put_back_either_is_kept_as_the_change_to_undo(
    pc, app, connect, display
):
    pc.stand_in.set("monitor-modes", SIXTEEN_TEN)
    async with connect() as screen:
        # The change and its put-back both leave another size.
        pc.stand_in.fail("display-config-applies-other-size", times=2)
        kind, reply = await screen.fit(width=1280, height=720)
        assert reply["result"] == "failed"
        assert misapplied(pc, "display-config-misapplied") == [
            (1920, 1080, [1680, 1050]),
            (1920, 1200, [1280, 800]),
        ]
        assert display.topology() == ([1280, 800], IDENTITY, WUXGA)
        assert len(journal(pc)) == 1

        kind, reply = await screen.fit(enabled=False)
        assert reply["result"] == "restored"
        assert display.topology() == (WUXGA, IDENTITY, WUXGA)
        assert display.size() == WUXGA
        assert not journal(pc)


@pytest.mark.parametrize("left", ["nothing", "other-size"])
@pytest.mark.parametrize("during", ["fit", "undo"])
async def test_a_mode_change_that_answers_success_and_leaves_another_mode_is_undone(
    pc, connect, display, left, during
):
    async with connect() as screen:
        if during == "undo":
            await screen.fit()
        pc.stand_in.fail(f"display-mode-applies-{left}")
        kind, reply = await screen.fit(enabled=during == "fit")
        assert reply["result"] == "failed"
        [(width, height, applied)] = misapplied(pc, "display-mode-misapplied")
        asked = FITTED if during == "fit" else FULL_HD
        assert [width, height] == asked and applied != asked
        assert display.size() == FULL_HD
        assert not journal(pc)

        kind, reply = await screen.fit()
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "matched")
        assert display.size() == FITTED


@pytest.mark.parametrize("pc", [WUXGA], indirect=True)
async def test_the_next_start_puts_back_a_source_size_that_host_and_watchdog_left(
    pc, app, connect, display
):
    pc.stand_in.set("monitor-modes", SIXTEEN_TEN)
    async with connect() as screen:
        await screen.fit(width=1280, height=720)
        for watchdog in watchdogs(pc):
            pc.shell(f"kill -9 {watchdog}")
        pc.kill(app.pid)
        app.wait()
    assert display.topology() == ([1920, 1080], ASPECT_CENTERED_MAX, WUXGA)
    assert journal(pc)

    App(pc)
    wait_for(lambda: not journal(pc), "the journal's end")
    assert display.topology() == (WUXGA, IDENTITY, WUXGA)
    assert display.size() == WUXGA


@pytest.mark.parametrize("user_mode", [None, [1600, 900]])
async def test_the_next_start_restores_unless_the_user_chose_a_mode(
    pc, app, connect, display, service, user_mode
):
    async with connect() as screen:
        await screen.fit()
        for watchdog in watchdogs(pc):
            pc.shell(f"kill -9 {watchdog}")
        pc.kill(app.pid)
        app.wait()
    assert display.size() == FITTED
    assert journal(pc)
    if user_mode:
        display.set(*user_mode)

    App(pc)
    wait_for(lambda: not journal(pc), "the journal's end")
    assert display.size() == (user_mode or FULL_HD)


LOCAL_ESCAPE = "이 PC에서 조작해 화면 가림을 해제했어요."
DESKTOP_CHANGED = "Windows 화면이 전환되어 가림을 해제했어요."
INJECTED_TAG = 0x504C4D52


@pytest.fixture
def curtained(pc, phone, host_id):
    @contextlib.asynccontextmanager
    async def session():
        line = await phone.join(await phone.request_session(host_id))
        await line.greet(**SCREEN_HELLO, windowsCurtainVersion=1)
        async with Viewer(line) as viewer:
            screen = Screen(pc, viewer)
            await viewer.message("ready")
            await viewer.message("curtainStatus")
            await screen.next_stream()
            yield screen
            with contextlib.suppress(Exception):
                await viewer.end()

    return session


def shown_screen(pc):
    """What the PC's monitor shows: the screen with its capture-excluded windows on top. The
    rig's capture reads the screen without them."""
    picture = pc.screenshot()
    shown = {e["window"]: e for e in pc.stand_in.events("excluded-window")}
    for window in shown.values():
        if window["alpha"] == 255:
            picture.paste((0, 0, 0), tuple(window["rect"]))
    return picture


def looks_black(picture):
    """All but the pointer and the button that lifts the covers."""
    light = numpy.array(picture.convert("L")) > 16
    return light.mean() < 0.002


async def test_the_curtain_blacks_the_screen_until_somebody_at_the_pc_acts(pc, curtained):
    witness = pc.start_probe("input_witness").call
    window = pc.wait_for_window(class_name="InputWitness", foreground=True)
    # A window over the whole screen would make the capture take another way.
    pc.agent.call("move_window", handle=window.handle, box=[100, 100, 600, 400])
    async with curtained() as screen:
        viewer = screen.viewer
        statuses = viewer.messages["curtainStatus"]
        assert statuses[-1] == {"sessionID": viewer.session_id, "active": False}
        viewer.send("curtain", {"sessionID": viewer.session_id, "enabled": True})
        await until(lambda: statuses[-1]["active"], "the covers")
        assert "notice" not in statuses[-1]
        wait_for(lambda: looks_black(shown_screen(pc)), "a black screen")
        assert {e["affinity"] for e in pc.stand_in.events("display-affinity")} == {0x11}
        # The viewer still sees the desktop: here the witness's window.
        frames = lambda frame: not looks_black(frame.to_image())
        await screen.stream.until(frames, "the desktop in the stream")

        # What the viewer types is injected with the program's tag and leaves the covers up.
        count = len(statuses)
        viewer.tap(0x41)
        await until(lambda: witness("seen")["text"], "the viewer's key at the PC")
        seen = lambda: [e["extra"] for e in pc.stand_in.events("low-level-input")]
        wait_for(lambda: INJECTED_TAG in seen(), "the key in the curtain's hook")
        assert looks_black(shown_screen(pc)) and statuses[-1]["active"] and len(statuses) == count

        pc.press("shift")
        await until(lambda: not statuses[-1]["active"], "the covers to be lifted")
        assert statuses[-1]["notice"] == LOCAL_ESCAPE and len(statuses) == count + 1
        wait_for(lambda: not looks_black(shown_screen(pc)), "the desktop again")


def escape_window(pc):
    """The curtain's window with the button, at the top right of the first monitor."""
    [escape] = [
        w for w in pc.windows(class_name="PelmarMonitorCurtain") if w.child(class_name="Button")
    ]
    return escape


async def test_a_viewers_click_at_the_escape_button_lands_beneath_and_leaves_the_curtain(
    pc, curtained
):
    witness = pc.start_probe("input_witness").call
    window = pc.wait_for_window(class_name="InputWitness", foreground=True)
    async with curtained() as screen:
        viewer = screen.viewer
        statuses = viewer.messages["curtainStatus"]
        viewer.send("curtain", {"sessionID": viewer.session_id, "enabled": True})
        await until(lambda: statuses[-1]["active"], "the covers")
        count = len(statuses)
        # The witness's window lies under the escape button, not over the whole screen.
        left, top, right, bottom = escape_window(pc).rect
        box = [left - 100, 0, right - left + 200, bottom + 100]
        pc.agent.call("move_window", handle=window.handle, box=box)
        at = escape_window(pc).centre
        inside = (at[0] - box[0], at[1] - box[1])

        def seen(kind):
            # Windows takes absolute positions in 65,535ths, which may cost a pixel.
            return [
                tuple(e[1:]) == pytest.approx(inside, abs=1)
                for e in witness("seen")["events"]
                if e[0] == kind
            ]

        # Wine's pointer follows an injected move late and would take a click back with it.
        viewer.input("mouseMove", label=POINTER, at=at)
        await until(lambda: any(seen("move")), "the viewer's pointer on the witness")
        viewer.input("leftClick", at=at)
        await until(lambda: seen("left up"), "the viewer's click on the witness")
        assert seen("left down") == seen("left up") == [True]
        # The curtain's timer has looked at least twice since.
        await asyncio.sleep(1)
        assert statuses[-1]["active"] and len(statuses) == count
        assert looks_black(shown_screen(pc))


async def test_a_curtain_that_lost_its_hooks_is_lifted_by_the_secure_desktop(pc, curtained):
    # Installed with its control service, whose desktop agent keeps the session going on a secure
    # desktop: only the curtain's own look at the input desktop takes the covers down there.
    with running_service(pc):
        wait_for(lambda: agent_status(pc)[0] == 1, "the agent to answer")
        async with curtained() as screen:
            viewer = screen.viewer
            statuses = viewer.messages["curtainStatus"]
            viewer.send("curtain", {"sessionID": viewer.session_id, "enabled": True})
            await until(lambda: statuses[-1]["active"], "the covers")
            # The thread that lays the covers out is held up past the hooks' time limit while
            # somebody at the PC types and moves the mouse: Windows takes both hooks away.
            pc.stand_in.fail("hook-thread-stall")
            wait_for(lambda: len(pc.stand_in.events("hook-removed")) == 2, "both hooks removed")
            pc.press("shift")
            pc.click(escape_window(pc))
            await asyncio.sleep(1)
            count = len(statuses)
            assert statuses[-1]["active"]
            # Ctrl+Alt+Del, which no program can take, brings up the secure desktop.
            pc.stand_in.set("secure-desktop", True)
            await until(lambda: len(statuses) > count, "the covers lifted")
            assert statuses[count:] == [
                {"sessionID": viewer.session_id, "active": False, "notice": DESKTOP_CHANGED}
            ]
            assert not pc.windows(class_name="PelmarMonitorCurtain")
            pc.stand_in.set("secure-desktop", False)
            wait_for(lambda: not looks_black(shown_screen(pc)), "the desktop again")
            assert "peerFailed" not in pc.trace()


async def share(viewer, enabled):
    """Turns the screen off or on, asking again while the host says that it is too soon."""
    for _ in range(50):
        request = {"sessionID": viewer.session_id, "requestID": new_id(), "enabled": enabled}
        viewer.send("screenSharing", request)
        reply = await viewer.message(
            "screenSharingChanged", lambda reply: reply["requestID"] == request["requestID"]
        )
        if reply["windowsResult"] != "busy":
            return reply["windowsResult"]
        await asyncio.sleep(0.2)
    return "busy"


@pytest.mark.parametrize("turned_on_by", ["viewer", "preference"])
async def test_the_curtain_goes_up_again_on_a_restarted_and_a_rebuilt_screen(
    pc, curtained, turned_on_by
):
    if turned_on_by == "preference":
        pc.registry.set(PREFERENCES, CurtainOnConnect=1)
    async with curtained() as screen:
        viewer = screen.viewer
        statuses = viewer.messages["curtainStatus"]

        async def covers_again(what):
            seen = len(statuses)
            await screen.next_stream()
            await until(lambda: any(s["active"] for s in statuses[seen:]), what)
            wait_for(lambda: looks_black(shown_screen(pc)), "a black screen")

        if turned_on_by == "viewer":
            viewer.send("curtain", {"sessionID": viewer.session_id, "enabled": True})
        await until(lambda: statuses[-1]["active"], "the covers")

        assert await share(viewer, False) == "applied"
        wait_for(lambda: not looks_black(shown_screen(pc)), "the desktop while the screen is off")
        assert await share(viewer, True) == "applied"
        await covers_again("the covers over the screen turned on again")

        # The encoder falls silent; the screen is rebuilt and taken over.
        file_statuses = viewer.messages["fileStatus"]
        pc.stand_in.set("encoder-silent", True)
        await until(lambda: file_statuses and file_statuses[-1]["filesOnly"], "files only")
        pc.stand_in.set("encoder-silent", False)
        assert await take_rebuilt_screen(viewer) == "applied"
        await covers_again("the covers over the rebuilt screen")

        # And the new curtain still does what the viewer asks.
        viewer.send("curtain", {"sessionID": viewer.session_id, "enabled": False})
        await until(lambda: not statuses[-1]["active"], "the covers to be lifted")
        assert "notice" not in statuses[-1]

        if turned_on_by == "viewer":
            # Asked off while the screen is off, the curtain stays off when the screen comes back.
            viewer.send("curtain", {"sessionID": viewer.session_id, "enabled": True})
            await until(lambda: statuses[-1]["active"], "the covers")
            assert await share(viewer, False) == "applied"
            viewer.send("curtain", {"sessionID": viewer.session_id, "enabled": False})
            assert await share(viewer, True) == "applied"
            seen = len(statuses)
            await screen.next_stream()
            await until(lambda: len(statuses) > seen, "the curtain's state with the new stream")
            await asyncio.sleep(1.5)
            assert not any(s["active"] for s in statuses[seen:])
            assert not looks_black(shown_screen(pc))


async def test_a_scale_request_changes_the_dpi_and_off_restores_it(pc, connect, display):
    # Steps -1 to 4 around the recommended 125 %: 100 % to 225 %.
    pc.stand_in.set("dpi-steps", {"minimum": -1, "maximum": 4, "current": 0})
    async with connect() as screen:
        assert screen.viewer.messages["ready"][-1]["windowsDesktopScaleVersion"] == 2
        kind, reply = await screen.fit(enabled=False, scaleWithoutFit=True, uiScale="large")
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "matched")
        assert display.dpi() == 200 and display.size() == FULL_HD
        kind, reply = await screen.fit(enabled=False)
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "restored")
        assert display.dpi() == 125
    assert [e["step"] for e in pc.stand_in.events("display-dpi")] == [3, 0]


SERVICE = "PelmarVirtualDisplay"
SETTINGS = r"C:\Program Files\Pelmar\vdd_settings.xml"
ORIGINAL = (
    b"<vdd_settings>\r\n<resolutions>\r\n<resolution><width>1280</width><height>720</height>"
    b"<refresh_rate>60</refresh_rate></resolution>\r\n</resolutions>\r\n</vdd_settings>\r\n"
)
OPEN, APPLY, CONFIRM = (1, 1), (2, 2), (2, 3)
FULL_HD_ARGUMENT = 1920 << 16 | 1080


def settings_listing(*sizes):
    """A driver settings file with these resolutions."""
    entries = b"".join(
        b"<resolution><width>%d</width><height>%d</height><refresh_rate>60</refresh_rate>"
        b"</resolution>\r\n" % size
        for size in sizes
    )
    return (
        b"<vdd_settings>\r\n<resolutions>\r\n" + entries + b"</resolutions>\r\n</vdd_settings>\r\n"
    )


class VirtualDisplayService:
    def __init__(self, pc, settings=ORIGINAL):
        self.pc = pc
        pc.registry.set(
            r"HKLM\SOFTWARE\Pelmar\Deployment",
            VirtualDisplayHardwareId=r"Root\RigDisplay",
            VirtualDisplayDriverPipe=r"\\.\pipe\RigDisplayDriver",
        )
        pc.path(SETTINGS).write_bytes(settings)
        program = r"C:\Program Files\Pelmar\PelmarVirtualDisplayService.exe"
        assert pc.run("sc", "create", SERVICE, "binpath=", f'"{program}" --service').returncode == 0

    def start(self):
        self.pc.run("sc", "start", SERVICE)
        wait_for(lambda: b"RUNNING" in sc_query(self.pc), "the service")

    def settings(self):
        return self.pc.path(SETTINGS).read_bytes()

    def resolutions(self):
        return [e["resolutions"] for e in self.pc.stand_in.events("virtual-display-driver")]


class Client:
    def __init__(self, pc):
        self._call = pc.start_probe("display_probe").call

    def open(self):
        return self._call("vdd_open")

    def send(self, request, argument=0):
        version, command = request
        return self._call("vdd_send", version=version, command=command, argument=argument)

    def close(self):
        self._call("vdd_close")


@pytest.fixture
def virtual_display(pc):
    return VirtualDisplayService(pc)


def test_the_service_answers_a_control_it_does_not_handle_as_not_implemented(pc, virtual_display):
    virtual_display.start()
    pc.run("control_probe", "service-control", SERVICE, 200)
    answers = {e["control"]: e["result"] for e in pc.stand_in.events("service-control")}
    assert answers[200] == 120
    assert b"RUNNING" in sc_query(pc)


def test_a_stop_while_a_client_is_served_reports_its_steps_from_the_service_itself(
    pc, virtual_display
):
    virtual_display.start()
    client = Client(pc)
    assert client.open()
    wait_for(lambda: virtual_display.resolutions(), "the device")
    pc.run("sc", "stop", SERVICE)
    wait_for(lambda: b"STOPPED" in sc_query(pc), "the service to stop", timeout=10)
    # The stop asked for, then the client let go; each within the hint, the second from the
    # service's own thread, which did that step.
    reports = [e for e in pc.stand_in.events("service-status") if e["state"] == 3]
    assert [(r["checkPoint"], r["waitHint"], r["thread"]) for r in reports] == [
        (1, 5000, "handler"),
        (2, 5000, "main"),
    ]


def test_the_service_fits_one_resolution_and_takes_it_back(pc, virtual_display):
    virtual_display.start()
    client = Client(pc)
    assert client.open()
    wait_for(lambda: virtual_display.resolutions() == [[[1280, 720]]], "the device")

    assert client.send(APPLY, FULL_HD_ARGUMENT) == 0
    wait_for(lambda: len(virtual_display.resolutions()) == 2, "the restarted device")
    assert virtual_display.resolutions()[1] == [[1280, 720], [1920, 1080]]
    assert client.send(CONFIRM, FULL_HD_ARGUMENT) == 0
    # The driver has read it; the file is the owner's again.
    assert virtual_display.settings() == ORIGINAL
    # Too soon after the last fit.
    assert client.send(APPLY, FULL_HD_ARGUMENT) == 21

    def applied():
        return client.send(APPLY, 2560 << 16 | 1440) == 0

    wait_for(applied, "a second fit")
    assert b"<width>2560</width>" in virtual_display.settings()
    # No confirmation: the client leaves, and the device starts again from the original file.
    client.close()
    wait_for(lambda: len(virtual_display.resolutions()) == 4, "the device back as it was")
    assert virtual_display.resolutions()[3] == [[1280, 720]]
    assert virtual_display.settings() == ORIGINAL


def test_a_service_killed_mid_fit_restores_the_file_when_it_starts_again(pc, virtual_display):
    virtual_display.start()
    client = Client(pc)
    client.open()
    assert client.send(APPLY, FULL_HD_ARGUMENT) == 0
    assert virtual_display.settings() != ORIGINAL
    for process in pgrep(pc, "PelmarVirtualDisplayService"):
        pc.shell(f"kill -9 {process}")
    wait_for(lambda: b"STOPPED" in sc_query(pc), "the dead service")
    virtual_display.start()
    assert virtual_display.settings() == ORIGINAL


WTS_SESSION_LOCK = 7


def device_removed(pc, client, count):
    """Whether the closed devices are gone; looking at the device node finishes a removal."""
    client("vdd_component")
    return len(pc.stand_in.events("software-device-removed")) >= count


def test_a_closed_device_is_waited_for_and_goes_with_a_killed_service(pc, virtual_display):
    virtual_display.start()
    client = Client(pc)
    client.open()
    wait_for(lambda: virtual_display.resolutions() == [[[1280, 720]]], "the device")
    # PnP keeps a closed device for a while, here longer than four seconds: the restart waits for
    # it to go and then makes the new one.
    pc.stand_in.set("software-device-removal-ms", 6000)
    assert client.send(APPLY, FULL_HD_ARGUMENT) == 0
    assert pc.stand_in.events("software-device-removed")
    assert virtual_display.resolutions()[1] == [[1280, 720], [1920, 1080]]
    assert client.send(CONFIRM, FULL_HD_ARGUMENT) == 0
    # Without a confirmation the original device comes back the same way.
    statuses = []
    wait_for(
        lambda: statuses.append(client.send(APPLY, 2560 << 16 | 1440)) or statuses[-1] != 21,
        "the spacing between fits",
    )
    assert statuses[-1] == 0
    client.close()
    wait_for(lambda: len(virtual_display.resolutions()) == 4, "the device back")
    assert virtual_display.resolutions()[3] == [[1280, 720]]
    assert virtual_display.settings() == ORIGINAL
    assert len(pc.stand_in.events("software-device-removed")) == 3

    # The device lives as long as the handle of the service that made it.
    pc.stand_in.set("software-device-removal-ms", None)
    removed = len(pc.stand_in.events("software-device-removed"))
    for process in pgrep(pc, "PelmarVirtualDisplayService"):
        pc.shell(f"kill -9 {process}")
    wait_for(lambda: b"STOPPED" in sc_query(pc), "the dead service")
    probe = pc.start_probe("display_probe").call
    wait_for(lambda: device_removed(pc, probe, removed + 1), "the device to go with it")
    virtual_display.start()
    Client(pc).open()
    wait_for(lambda: len(virtual_display.resolutions()) == 5, "a new device")


def test_a_creation_that_a_session_change_interrupts_gets_no_late_callback(pc, virtual_display):
    pc.stand_in.set("software-device-start-ms", 60000)
    pc.stand_in.set("software-device-removal-ms", 3000)
    virtual_display.start()
    client = Client(pc)
    outcome = []

    def open_it():
        try:
            outcome.append(client.open())
        except RuntimeError as error:
            outcome.append(str(error))

    opener = threading.Thread(target=open_it)
    opener.start()
    wait_for(lambda: (pc.stand_in.get("software-device-state") or {}).get("owner"), "a creation")
    notices = pc.stand_in.get("session-notices") or []
    pc.stand_in.set("session-notices", notices + [{"type": WTS_SESSION_LOCK, "session": 1}])
    opener.join()
    assert "가상 화면을 준비하지 못했어요" in outcome[0]
    # The handle was closed before the device started, and its callback never came.
    pc.stand_in.wait_for_event("software-device-callback-dropped")
    assert virtual_display.resolutions() == []

    pc.stand_in.set("software-device-start-ms", None)

    def opened():
        with contextlib.suppress(RuntimeError):
            return Client(pc).open()

    wait_for(opened, "a device")
    # The closed device was still being removed: the next open's create was queued behind it.
    assert pc.stand_in.events("software-device-queued")
    assert virtual_display.resolutions() == [[[1280, 720]]]


DRIVER_KEY = r"HKLM\SOFTWARE\RigDisplayMaker\RigDisplay"


def test_the_component_checks_read_the_drivers_key_and_the_service(pc, virtual_display):
    client = pc.start_probe("display_probe").call
    pc.registry.set(
        r"HKLM\SOFTWARE\Pelmar\Deployment", VirtualDisplayDriverKey=r"RigDisplayMaker\RigDisplay"
    )
    pc.registry.set(DRIVER_KEY, PelmarOwner=1, VDDPATH=r"C:\Program Files\Pelmar")
    # Not running yet.
    assert client("vdd_component") == [False, False, False]
    virtual_display.start()
    client = pc.start_probe("display_probe").call
    # Installed, at no revision yet.
    assert client("vdd_component") == [True, True, False]
    pc.registry.set(DRIVER_KEY, PelmarDisplayRevision=2)
    assert client("vdd_component") == [True, False, False]
    # A service that runs from another folder is not this product's.
    pc.registry.set(DRIVER_KEY, VDDPATH=r"C:\Program Files\Other")
    assert client("vdd_component")[0] is False
    pc.registry.set(DRIVER_KEY, VDDPATH=r"C:\Program Files\Pelmar", PelmarOwner=0)
    assert client("vdd_component")[0] is False


def test_the_settings_page_tells_whether_the_display_component_is_ready(pc, virtual_display):
    pc.registry.set(
        r"HKLM\SOFTWARE\Pelmar\Deployment", VirtualDisplayDriverKey=r"RigDisplayMaker\RigDisplay"
    )
    # At the current revision from the start: a component that runs at none is out of date, and
    # the question that offers its update, once the window is in front, would hold the page.
    pc.registry.set(
        DRIVER_KEY, PelmarOwner=1, VDDPATH=r"C:\Program Files\Pelmar", PelmarDisplayRevision=2
    )
    app = App(pc)
    app.press(Id.SETTINGS)
    # The service is not running.
    app.wait_for_text(english("사용 불가 · 가상 화면 구성 요소를 설치하거나 복구해 주세요."))
    virtual_display.start()
    app.press(Id.HOME)
    app.press(Id.SETTINGS)
    app.wait_for_text(
        english("준비됨 · 가상 화면은 꺼져 있어요. 모니터 없이 접속하면 자동으로 켜져요.")
    )


@pytest.mark.parametrize("answer", ["Yes", "No"])
def test_an_outdated_display_component_is_offered_an_update_once_a_run(pc, virtual_display, answer):
    pc.registry.set(
        r"HKLM\SOFTWARE\Pelmar\Deployment", VirtualDisplayDriverKey=r"RigDisplayMaker\RigDisplay"
    )
    # Installed, at no revision yet.
    pc.registry.set(DRIVER_KEY, PelmarOwner=1, VDDPATH=r"C:\Program Files\Pelmar")
    virtual_display.start()
    app = App(pc)
    question = english(
        "HDMI 자동 전환을 위해 가상 화면 구성 요소를 업데이트할까요? 나중에 설정에서도 업데이트할 수 있어요."
    )
    dialog = app.dialog()
    assert dialog.text == "Pelmar"
    assert question in [child.text for child in dialog.children()]
    app.answer(answer)
    if answer == "Yes":
        # The settings page starts the installation; this PC has no package to run.
        app.wait_for_text(
            english("가상 화면 구성 요소를 열지 못했어요. 펠마르 설치파일로 복구해 주세요.")
        )
    else:
        app.press(Id.SETTINGS)
        app.wait_for_text(english("사용 불가 · 가상 화면 구성 요소를 설치하거나 복구해 주세요."))
    # Asked once in this run.
    assert not pc.windows(pid=app.pid, class_name=DIALOG)


def test_waiting_for_an_output_that_never_comes_times_out_and_closes_the_pipe(pc, virtual_display):
    virtual_display.start()
    client = pc.start_probe("display_probe").call
    result = client("vdd_wait")
    assert result["error"] == "Virtual display did not become available"
    assert result["open_after"] is False
    types = [event[0] for event in result["events"]]
    # The open's time, the poll it failed on, and the state of the adapter's paths.
    assert types == [180, 181, 182]
    assert result["events"][1][1] == 100
    assert result["events"][2][1] == 0
    # The service kept its device for the next client.
    assert virtual_display.resolutions() == [[[1280, 720]]]


def test_a_driver_that_windows_stopped_is_reconnected_and_gives_no_frames(pc, virtual_display):
    virtual_display.start()
    client = pc.start_probe("display_probe").call
    client("vdd_open")
    pc.stand_in.set("software-device-problem", 43)
    assert client("vdd_component")[2] is True
    result = client("vdd_wait")
    assert result["error"] == "Virtual display driver stopped"
    assert [event[:2] for event in result["events"]][1:] == [[181, 1], [182, 0]]
    assert result["open_after"] is False


def test_waiting_without_the_service_reports_the_failed_open(pc):
    result = pc.start_probe("display_probe").call("vdd_wait")
    assert "모니터 없는 연결 구성 요소가 준비되지 않았어요" in result["error"]
    assert result["events"] == [[181, -1], [182, 0]]


def test_an_impostor_on_the_pipe_name_gets_nothing(pc, virtual_display):
    impostor = pc.start_probe("display_probe").call
    assert impostor("impostor")
    with pytest.raises(RuntimeError, match="가상 화면을 준비하지 못했어요"):
        Client(pc).open()
    assert impostor("stolen") == 0


@pytest.fixture
def without_monitor(pc, virtual_display):
    """A PC whose only display is the one that the service's device adds."""
    pc.stand_in.set("display", {"virtualDevice": True})
    virtual_display.start()
    return virtual_display


# How long PnP takes over the removal of a closed device: the stand-in's default, and longer
# than the four seconds for which the service once waited before it gave up.
@pytest.mark.parametrize("removal_ms", [None, 6000])
def test_the_application_fits_the_virtual_display_through_the_service(
    pc, without_monitor, removal_ms
):
    pc.stand_in.set("software-device-removal-ms", removal_ms)
    client = pc.start_probe("display_probe").call

    def reopen():
        """The service takes the next client once the last one has gone."""

        def opened():
            with contextlib.suppress(RuntimeError):
                return client("vdd_open")

        wait_for(opened, "the service's pipe")

    reopen()
    # Sizes that the service does not take are never sent, and the pipe is closed.
    for width, height in [(1080, 1920), (958, 600), (1921, 1080)]:
        assert client("vdd_fit", width=width, height=height) == {"device": "", "open_after": False}
        reopen()
    assert len(without_monitor.resolutions()) == 1

    # A size that the display never lists is not confirmed: the service puts the file back.
    assert client("vdd_fit", width=2000, height=1000) == {"device": "", "open_after": False}
    assert [2000, 1000] in without_monitor.resolutions()[1]
    wait_for(lambda: len(without_monitor.resolutions()) == 3, "the device back as it was")
    assert without_monitor.resolutions()[2] == [[1280, 720]]
    assert without_monitor.settings() == ORIGINAL

    reopen()
    fitted = client("vdd_fit", width=1920, height=1080)
    assert fitted == {"device": r"\\.\DISPLAY1", "open_after": True}
    assert without_monitor.resolutions()[3] == [[1280, 720], [1920, 1080]]
    # Each restart waited for the old device's removal, however long, and made the new one then.
    assert len(pc.stand_in.events("software-device-removed")) == 3
    # Confirmed: the driver has read it, and the file is the owner's again.
    assert without_monitor.settings() == ORIGINAL


async def test_the_virtual_display_that_stands_in_for_a_lost_monitor_takes_the_fit(
    pc, connect, display
):
    virtual_display = VirtualDisplayService(pc, settings_listing((1280, 720), tuple(FITTED)))
    virtual_display.start()
    async with connect() as screen:
        await screen.fit()
        assert display.size() == FITTED
        # The monitor goes; the service's device brings the virtual display in its place.
        pc.stand_in.set("display", {"virtualDevice": True})
        statuses = screen.viewer.messages["fileStatus"]
        await until(
            lambda: statuses and statuses[-1].get("windowsScreenRecoveryID"), "the rebuilt screen"
        )
        assert virtual_display.resolutions()
        log = (pc.app_data / "connection-trace.log").read_text()
        assert "displayScaleTransfer requested= verified=1" in log
        assert display.size() == FITTED
        viewer = screen.viewer
        assert await take_rebuilt_screen(viewer) == "applied"
        await screen.next_stream()
        await screen.stream.until(
            lambda frame: frame.width * 1050 == frame.height * 1680, "a frame of the fitted shape"
        )


async def test_without_a_monitor_the_screen_captures_the_virtual_display(
    pc, without_monitor, phone, host_id
):
    line = await phone.join(await phone.request_session(host_id))
    await line.greet(**SCREEN_HELLO)
    async with Viewer(line) as viewer:
        # The screen starts in the background; the viewer is told when it can have it.
        statuses = viewer.messages["fileStatus"]
        await until(
            lambda: statuses and statuses[-1].get("windowsScreenRecoveryID"), "the ready screen"
        )
        # The application opened the service's device, whose driver read the owner's file.
        assert without_monitor.resolutions()[0] == [[1280, 720]]
        assert await take_rebuilt_screen(viewer) == "applied"
        await viewer.message("ready")
        screen = Screen(pc, viewer)
        await screen.next_stream()
        # What the virtual display shows reaches the viewer.
        pc.paint(Image.new("RGB", tuple(FULL_HD), GREEN))
        await screen.stream.until(shows_green, "the virtual display's picture")
        assert [e["format"] for e in pc.stand_in.events("graphics-capture")]

        # Its mode stays the driver's: a fit is refused, and turning it off changes nothing.
        kind, answer = await screen.fit(width=1280, height=800)
        assert (kind, answer["status"], answer["result"]) == (
            "windowsConfigurationResult",
            "rejected",
            "unavailable",
        )
        kind, answer = await screen.fit(enabled=False)
        assert (answer["status"], answer["result"]) == ("unchanged", "restored")
        assert not pc.stand_in.events("display-mode")
        with contextlib.suppress(Exception):
            await viewer.end()
    # Closing the pipe keeps the virtual display.
    assert pc.stand_in.events("software-device-closed") == []


async def test_the_virtual_display_that_stands_in_for_a_lost_monitor_takes_its_scale(
    pc, connect, display
):
    pc.stand_in.set("dpi-steps", {"minimum": -1, "maximum": 4, "current": 0})
    VirtualDisplayService(pc).start()
    async with connect() as screen:
        kind, reply = await screen.fit(enabled=False, scaleWithoutFit=True, uiScale="large")
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "matched")
        assert display.dpi() == 200
        pc.stand_in.set("display", {"virtualDevice": True})
        statuses = screen.viewer.messages["fileStatus"]
        await until(
            lambda: statuses and statuses[-1].get("windowsScreenRecoveryID"), "the rebuilt screen"
        )
        # The monitor's lease put its scale back; the virtual display took the remembered one.
        assert [e["step"] for e in pc.stand_in.events("display-dpi")] == [3, 0, 3]
        assert display.dpi() == 200
        assert await take_rebuilt_screen(screen.viewer) == "applied"
    wait_for(lambda: display.dpi() == 125, "the scale from before, after the viewer left")


@contextlib.asynccontextmanager
async def session_without_a_monitor(pc, phone, host_id):
    """A session whose screen starts in the background, as on a PC without a monitor."""
    line = await phone.join(await phone.request_session(host_id))
    await line.greet(**SCREEN_HELLO)
    async with Viewer(line) as viewer:
        assert await take_rebuilt_screen(viewer) == "applied"
        await viewer.message("ready")
        screen = Screen(pc, viewer)
        await screen.next_stream()
        yield screen
        with contextlib.suppress(Exception):
            await viewer.end()


def trace_lines(pc, word):
    return [
        line.split(" ", 2)[2]
        for line in (pc.app_data / "connection-trace.log").read_text().splitlines()
        if line.split(" ", 2)[2:] and line.split(" ", 2)[2].startswith(word)
    ]


@pytest.fixture
def unfittable_output(pc, service):
    """The PC's one output has no monitor, and its ultrawide layout is not fitted by mode. The
    screen starts on it because the virtual display is not wanted yet."""
    pc.stand_in.set("display", {"virtualDevice": True, "otherOutput": True})
    virtual_display = VirtualDisplayService(pc)
    virtual_display.start()
    pc.registry.set(PREFERENCES, HeadlessDisplay=0)
    App(pc).sign_in(service)
    hosts = lambda: [device.id for device in list(service.state.devices.values()) if device.hosting]
    return virtual_display, wait_for(hosts, "the PC")[0]


@pytest.mark.parametrize("pc", [[2560, 1080]], indirect=True)
async def test_a_fit_that_an_output_without_a_monitor_cannot_take_moves_to_the_virtual_display(
    pc, phone, display, unfittable_output
):
    virtual_display, host_id = unfittable_output
    async with session_without_a_monitor(pc, phone, host_id) as screen:
        assert not virtual_display.resolutions()

        # Without the preference the screen stays where it is.
        kind, reply = await screen.fit(width=1680, height=1050)
        assert (reply["status"], reply["result"]) == ("unchanged", "unavailable")

        pc.registry.set(PREFERENCES, HeadlessDisplay=1)
        kind, reply = await screen.fit(width=1680, height=1050)
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "matched")
        assert display.size() == [1680, 1050]
        assert virtual_display.resolutions()[-1] == [[1280, 720], [1680, 1050]]
        assert virtual_display.settings() == ORIGINAL
        assert trace_lines(pc, "virtualFitSlot") == ["virtualFitSlot size=1680x1050 registered=1"]
        screen.stream = VideoStream(screen.viewer, reply["offer"])
        await screen.stream.until(
            lambda frame: frame.width * 1050 == frame.height * 1680, "a frame of the fitted shape"
        )

        # A shape that the virtual display does not list has it made again in that size. The
        # service takes one size in three seconds; until then the display keeps the one it has.
        for attempt in range(10):
            kind, reply = await screen.fit(width=1280, height=1024)
            assert kind == "windowsDisplayConfiguration"
            if reply["result"] == "matched":
                break
            assert reply["result"] == "unavailable"
        assert display.size() == [1280, 1024]
        assert virtual_display.resolutions()[-1] == [[1280, 720], [1280, 1024]]
        assert trace_lines(pc, "virtualFitSlot")[-1] == "virtualFitSlot size=1280x1024 registered=1"
        screen.stream = VideoStream(screen.viewer, reply["offer"])
        await screen.stream.until(
            lambda frame: frame.width * 1024 == frame.height * 1280, "a frame of the refitted shape"
        )

        kind, reply = await screen.fit(enabled=False)
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "restored")
        assert display.size() == [2560, 1080]


@pytest.mark.parametrize("pc", [[2560, 1080]], indirect=True)
async def test_a_move_to_a_virtual_display_that_never_takes_the_size_is_refused(
    pc, phone, display, unfittable_output
):
    virtual_display, host_id = unfittable_output
    async with session_without_a_monitor(pc, phone, host_id) as screen:
        pc.registry.set(PREFERENCES, HeadlessDisplay=1)
        statuses = screen.viewer.messages["fileStatus"]
        seen = len(statuses)
        # The display never lists a size that the rig's screen cannot show.
        kind, reply = await screen.fit(width=2000, height=1000)
        assert (kind, reply["status"], reply["result"]) == (
            "windowsConfigurationResult",
            "rejected",
            "unavailable",
        )
        assert trace_lines(pc, "virtualFitSlot") == []
        # Unconfirmed: the device starts again from the owner's file.
        wait_for(lambda: virtual_display.resolutions()[-1] == [[1280, 720]], "the device as it was")
        assert virtual_display.settings() == ORIGINAL
        # The screen lost its display and is rebuilt.
        await until(
            lambda: len(statuses) > seen and statuses[-1].get("windowsScreenRecoveryID"),
            "the rebuilt screen",
        )


@pytest.fixture
def nvidia_driver(pc):
    """NVIDIA's driver library, for its custom display modes."""
    pc.path(r"C:\windows\system32\nvapi64.dll").symlink_to(BUILD / "rig/nvapi64.dll")


@pytest.mark.parametrize("pc", [[1920, 1200]], indirect=True)
async def test_a_custom_display_mode_fits_and_is_reverted(pc, nvidia_driver, app, connect, display):
    async with connect() as screen:
        kind, reply = await screen.fit(width=1600, height=900)
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "matched")
        assert display.size() == [1920, 1080]
        trials = lambda: [
            (e["width"], e["height"]) for e in pc.stand_in.events("nvidia-custom-display")
        ]
        assert trials() == [(1920, 1080)]
        assert watchdogs(pc)
        kind, reply = await screen.fit(enabled=False)
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "restored")
        assert display.size() == [1920, 1200]
        assert [e["pid"] for e in pc.stand_in.events("nvidia-custom-revert")] == [app.pid]

        # A host that dies in a trial leaves it to the watchdog.
        await screen.fit(width=1600, height=900)
        assert display.size() == [1920, 1080]
        pc.kill(app.pid)
        wait_for(lambda: display.size() == [1920, 1200], "the watchdog's revert")
    reverts = [e["pid"] for e in pc.stand_in.events("nvidia-custom-revert")]
    assert len(reverts) == 2 and reverts[1] != app.pid
    # Neither the trials nor their reverts went through Windows' own mode change.
    assert not pc.stand_in.events("display-mode")
    wait_for(lambda: not journal(pc), "an empty journal")
