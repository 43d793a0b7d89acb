"""Long runs: what PelmarWindows holds at both ends after many sessions and after a long one.

The handles and threads are those that Windows counts; the private bytes are what Windows counts
as the process's private bytes, its committed private regions (rig/pc/pc.py, memory_of). What Wine's
Linux side holds besides is reported apart, without a limit: it is not the program's. Growth is
measured from a sample taken after a warm-up."""

import math
import os
import time
from pathlib import Path

import numpy
import pytest
from PIL import Image

from test_host_session import A, Witness
from test_viewer_clipboard import LABS, RECEIVED, SEND_COPIED, WORKSPACE, open_panel

from rig.pc import wait_for
from rig.pc.app import PREFERENCES, App, Id, english
from rig.pc.pc import ENVIRONMENT
from rig.peers.sound import loudness, write_tones

CYCLES, WARM_UP_CYCLES = 100, 10
RUN_SECONDS, WARM_UP_SECONDS, SAMPLE_SECONDS = 15 * 60, 3 * 60, 30
# What a sample may exceed the warm-up's by without being called growth: the heap and the
# handle table move in steps, and a session ending just then may still hold its own.
SLACK = {"handles": 40, "threads": 4, "private_bytes": 24 << 20}
UNITS = {"handles": ("", 1), "threads": ("", 1), "private_bytes": ("MiB", 1 << 20)}
# Each sample of the quarter hour, as it is taken, so that a run that stops leaves its course.
COURSE = Path(__file__).parents[1] / "build" / "endurance-memory.txt"
# After the warm-up the host's capture stalls once, as load makes it do: the stand-ins of both
# capture methods give no new frames while the viewer types, the capture gives up and the host
# rebuilds its screen. Files, keys and sound go on meanwhile.
STALL_AT, LONGEST_STALL = 5 * 60, 120
KEYS_A_ROUND = 5
OUTGOING = r"C:\users\user\Outgoing\round.bin"
COLOURS = [(200, 30, 30), (30, 200, 30), (30, 30, 200), (230, 230, 230)]


def connected_text():
    return english("연결됨")


@pytest.fixture(autouse=True)
def one_malloc_arena(monkeypatch):
    """Wine's own Linux side keeps what its short-lived threads freed in arenas of theirs, which
    would count as the program's memory; with one arena it is used again."""
    monkeypatch.setitem(ENVIRONMENT, "MALLOC_ARENA_MAX", "1")


def pair(world, service, tmp_path):
    """The host receives files into a folder of its own; the viewer plays the host's sound."""
    host_pc = world.add_pc("host", screen=(1024, 768))
    host_pc.path(RECEIVED).mkdir(parents=True, exist_ok=True)
    host_pc.registry.set(
        PREFERENCES,
        ReceiveFolder=RECEIVED,
        SharedFolder=RECEIVED,
        AllowFileRead=1,
        AllowFileWrite=1,
        AllowClipboard=1,
    )
    host = App(host_pc)
    viewer = App(world.add_pc("viewer", screen=(1280, 800)))
    host.pc.play(write_tones(tmp_path / "tones.wav", 440, 1250, seconds=RUN_SECONDS + 600))
    host.sign_in(service)
    viewer.sign_in(service)
    return host, viewer


def connect(viewer):
    viewer.connect_to("HOST")
    status = viewer.viewer_window().child(id=Id.VIEWER_STATUS)
    wait_for(lambda: status.read_text().startswith(connected_text()), "the first picture")


def disconnect(viewer, service):
    window = viewer.viewer_window()
    viewer.pc.click(window.child(id=Id.VIEWER_DISCONNECT))
    wait_for(lambda: not viewer.pc.windows(class_name="PelmarRemoteWorkspace"), "the window to go")
    wait_for(lambda: not service.state.sessions and not service.state.rooms, "the release")


def wine_bytes(metrics):
    """What Linux holds for the Wine process outside the program's private regions."""
    return metrics["linux_heap_bytes"] + metrics["linux_other_bytes"]


def describe(metrics):
    return " ".join(
        f"{side} {m['private_bytes'] >> 20} MiB private ({m['resident_private_bytes'] >> 20} in"
        f" memory), Wine's Linux side {wine_bytes(m) >> 20} (heap {m['linux_heap_bytes'] >> 20}),"
        f" {m['handles']} handles, {m['threads']} threads;"
        for side, m in metrics.items()
    )


def report_growth(benchmark, what, warm, last, after, wine_peak):
    benchmark(
        f"{what}: Wine's Linux side {after}",
        wine_peak / (1 << 20),
        "MiB",
        beside=f"after warm-up {wine_bytes(warm) / (1 << 20):,.4g}; not the program's, no limit",
    )
    for name, (unit, scale) in UNITS.items():
        benchmark(
            f"{what}: {name.replace('_', ' ')} {after}",
            last[name] / scale,
            unit,
            at_most=(warm[name] + SLACK[name]) / scale,
            beside=f"after warm-up {warm[name] / scale:,.4g}",
        )


@pytest.mark.timeout(3600)
def test_a_hundred_connections_and_disconnections(world, service, benchmark, tmp_path):
    host, viewer = pair(world, service, tmp_path)
    apps = {"host": host, "viewer": viewer}
    warm, times = {}, []
    for cycle in range(1, CYCLES + 1):
        start = time.monotonic()
        connect(viewer)
        disconnect(viewer, service)
        times.append(time.monotonic() - start)
        if cycle == WARM_UP_CYCLES:
            warm = {side: app.metrics() for side, app in apps.items()}
    last = {side: app.metrics() for side, app in apps.items()}
    for side in apps:
        report_growth(
            benchmark,
            f"PelmarWindows, {side}",
            warm[side],
            last[side],
            "at 100",
            wine_bytes(last[side]),
        )
    benchmark(
        "Connection and disconnection, median",
        sorted(times)[len(times) // 2],
        "s",
        beside=f"slowest {max(times):.1f}",
    )


class Session:
    """The viewer's window on the host, with its settings panel open for file transfers."""

    def __init__(self, host, viewer):
        self.host, self.viewer = host, viewer
        self.window = viewer.pc.wait_for_window(class_name=WORKSPACE, pid=viewer.pid, enabled=True)
        self.panel = open_panel(viewer, self.window)
        self.panel.press(LABS)
        wait_for(lambda: viewer.pc.registry.get(PREFERENCES, "FileClipboardLabs") == 1, "the labs")
        self.outgoing = viewer.pc.path(OUTGOING)
        self.sent = 0

    def send_a_file(self):
        """Copies a file on the viewer and sends it; the host receives it whole."""
        name = f"round{self.sent % 3}.bin"
        arrived = self.host.pc.path(RECEIVED) / name
        arrived.unlink(missing_ok=True)
        payload = os.urandom(256 * 1024)
        outgoing = self.outgoing.with_name(name)
        outgoing.write_bytes(payload)
        windows_path = OUTGOING.rsplit("\\", 1)[0] + "\\" + name
        assert self.viewer.pc.agent.call("set_clipboard_files", paths=[windows_path])
        # Typing on the picture brought the window over its panel.
        self.panel.panel.activate()
        self.viewer.pc.wait_for_window(handle=self.panel.panel.handle, foreground=True)
        self.panel.press(SEND_COPIED)
        try:
            wait_for(
                lambda: arrived.exists() and arrived.read_bytes() == payload, "the file on the host"
            )
        except TimeoutError as error:
            # What each end shows then, since the screens of a failure are taken after the end.
            self.viewer.pc.screenshot().save(COURSE.with_name("endurance-viewer.png"))
            folder = sorted((p.name, p.stat().st_size) for p in arrived.parent.iterdir())
            status = self.panel.file_status()
            raise TimeoutError(f"{error}; the viewer says {status!r}, the host holds {folder}")
        # The next one may start once the viewer has finished with this one.
        self.panel.until_file_status("파일 전송 완료")
        self.sent += 1

    def type_on_the_picture(self, step):
        """Pointer moves and keys on the host's picture, as the viewer's user makes them."""
        self.window.activate()
        left, top, right, bottom = self.window.child(id=Id.VIEWER_SURFACE).rect
        x = left + 20 + (step * 37) % max(1, right - left - 40)
        y = top + 20 + (step * 23) % max(1, bottom - top - 40)
        self.viewer.pc.xdotool("mousemove", x, y, "key", "--delay", 30, *["a"] * KEYS_A_ROUND)

    def connected(self):
        return self.window.child(id=Id.VIEWER_STATUS).read_text().startswith(connected_text())


class Rebuilds:
    """The host's screen failures, each followed by a rebuild, from its connection trace (which
    starts again when it grows large, so the lines seen are kept)."""

    def __init__(self, host, course):
        self.host, self.course, self.seen, self.stalled_at = host, course, set(), None

    def count(self):
        self.seen |= {
            line for line in self.host.pc.trace().splitlines() if " screenMediaFailure " in line
        }
        return len(self.seen)

    def stall(self, now, elapsed):
        self.stalled_at, self.before = now, self.count()
        print(f"{elapsed:5.0f} s: the capture stalls", file=self.course, flush=True)
        for method in ("duplication", "graphics-capture"):
            self.host.pc.stand_in.set(method, "frozen")

    def stalling(self, now):
        """Whether the stall goes on; it ends at the rebuild."""
        if self.stalled_at is None:
            return False
        if self.count() == self.before and now - self.stalled_at < LONGEST_STALL:
            return True
        waited = f"{now - self.stalled_at:.0f} s"
        outcome = f"rebuilt after {waited}" if self.count() > self.before else f"none in {waited}"
        print(f"       {outcome}", file=self.course, flush=True)
        for method in ("duplication", "graphics-capture"):
            self.host.pc.stand_in.set(method, None)
        self.stalled_at = None
        return False


@pytest.mark.timeout(RUN_SECONDS + 600)
def test_a_quarter_hour_of_picture_sound_input_and_transfers(world, service, benchmark, tmp_path):
    host, viewer = pair(world, service, tmp_path)
    witness = Witness(host.pc)
    connect(viewer)
    session = Session(host, viewer)
    apps = {"host": host, "viewer": viewer}
    session.outgoing.parent.mkdir(parents=True, exist_ok=True)
    samples, silent, step, start = [], 0, 0, time.monotonic()
    next_sample, stall_at = start + SAMPLE_SECONDS, start + STALL_AT
    with COURSE.open("w") as course:
        rebuilds = Rebuilds(host, course)
        while (now := time.monotonic()) - start < RUN_SECONDS:
            host.pc.paint(Image.new("RGB", host.pc.screen, COLOURS[step % len(COLOURS)]))
            session.send_a_file()
            session.type_on_the_picture(step)
            step += 1
            if now >= stall_at:
                stall_at = math.inf
                rebuilds.stall(now, now - start)
            if rebuilds.stalling(time.monotonic()):
                continue
            if now >= next_sample:
                next_sample += SAMPLE_SECONDS
                metrics = {side: app.metrics() for side, app in apps.items()}
                print(
                    f"{now - start:5.0f} s, {step} rounds, {rebuilds.count()} rebuilds:",
                    describe(metrics),
                    file=course,
                    flush=True,
                )
                # A screen rebuilt just now is asked for again by the viewer.
                wait_for(session.connected, "the picture")
                heard = viewer.pc.record("speakers.monitor", 1, 48_000, 2)
                silent += loudness(numpy.frombuffer(heard, "<i2")) < 1000
                samples.append((now - start, metrics))
    keys = len([event for event in witness.events() if event == ("key up", A)])
    disconnect(viewer, service)

    warm = next(metrics for elapsed, metrics in samples if elapsed >= WARM_UP_SECONDS)
    past = []

    def report(*figure, **limits):
        """Every figure is reported before the first one past its limit fails the run."""
        try:
            benchmark(*figure, **limits)
        except AssertionError as error:
            past.append(error)

    for side in apps:
        peak = {name: max(m[side][name] for _, m in samples) for name in UNITS}
        wine_peak = max(wine_bytes(m[side]) for _, m in samples)
        report_growth(
            report, f"PelmarWindows, {side}", warm[side], peak, "peak in 15 min", wine_peak
        )
    report("Files of 256 KiB sent", session.sent, "", at_least=step, beside=f"rounds {step}")
    report("Keys that reached the host", keys, "", at_least=0.95 * step * KEYS_A_ROUND)
    report("Samples without the host's sound", silent, "", at_most=1, beside=f"of {len(samples)}")
    report(
        "Screen rebuilds",
        rebuilds.count(),
        "",
        at_least=1,
        beside=f"the stall at {STALL_AT // 60} min included",
    )
    assert not past, past
