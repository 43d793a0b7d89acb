"""A host's endurance: a hundred connections one after another, and a quarter of an hour of
picture, sound, input and file transfers at once. After warm-up neither may leave the application
holding more handles, threads or memory."""

import asyncio
import hashlib
import os
import time
import uuid
from pathlib import Path

import pytest
from PIL import Image

from rig.pc.app import PREFERENCES
from rig.peers.files import FileChannel
from rig.peers.sound import loudness, write_tones
from rig.peers.video import VideoStream
from rig.peers.viewer import POINTER, until
from tests.test_host_session import Host

RECEIVED = r"C:\users\user\Received"
CYCLES, WARM_UP = 100, 10
LONG_SESSION, LONG_WARM_UP = 15 * 60, 60
# What may come and go without being a leak: the allocator's and Wine's own caches.
HANDLE_SLACK, THREAD_SLACK, MEMORY_SLACK_MIB = 40, 2, 32


def usage(pc, pid):
    """The application's handles, threads and private memory in MiB."""
    processes = Path(f"/proc/{pc.pid}/root/proc").glob("[0-9]*")
    process = next(
        p
        for p in processes
        if (p / "cmdline").read_text().split("\0")[0].endswith("PelmarWindows.exe")
    )
    status = dict(line.split(":", 1) for line in (process / "status").read_text().splitlines())
    handles = pc.agent.call("handle_count", pid=pid)
    return handles, int(status["Threads"]), int(status["RssAnon"].split()[0]) / 1024


def take_rebuilt_screen(viewer, taken):
    """As a viewer does, asks for the screen that the host rebuilt after a failure, once for each
    rebuild. Returns whether it asked."""
    statuses = viewer.messages["fileStatus"]
    rebuilt = statuses[-1].get("windowsScreenRecoveryID") if statuses else None
    if not rebuilt or rebuilt in taken:
        return False
    taken.add(rebuilt)
    request = {"requestID": str(uuid.uuid4()).upper(), "enabled": True}
    request.update(sessionID=viewer.session_id, windowsScreenRecoveryID=rebuilt)
    viewer.send("screenSharing", request)
    return True


def report_growth(benchmark, what, before, after):
    for (name, unit, slack), first, last in zip(
        [
            ("handles", "", HANDLE_SLACK),
            ("threads", "", THREAD_SLACK),
            ("memory", "MiB", MEMORY_SLACK_MIB),
        ],
        before,
        after,
    ):
        benchmark(
            f"Growth of {name} {what}",
            last - first,
            unit,
            at_most=slack,
            beside=f"{first:,.4g} after warm-up",
        )


@pytest.fixture
def host(pc, service, phone):
    pc.path(RECEIVED).mkdir(parents=True, exist_ok=True)
    pc.registry.set(
        PREFERENCES,
        ReceiveFolder=RECEIVED,
        SharedFolder=RECEIVED,
        AllowFileRead=1,
        AllowFileWrite=1,
    )
    return Host(pc, service, phone)


@pytest.mark.timeout(CYCLES * 20)
async def test_a_hundred_connections_leave_nothing_behind(pc, host, benchmark):
    started = time.monotonic()
    for cycle in range(CYCLES):
        if cycle == WARM_UP:
            before = usage(pc, host.app.pid)
        async with host.session() as viewer:
            offers = await until(lambda: viewer.signals["windows-brim-offer"], "a video offer")
            await VideoStream(viewer, offers[-1]).until(lambda frame: True, "the first picture")
            await viewer.end()
        await host.next_end()
    benchmark("Seconds per connection", (time.monotonic() - started) / CYCLES, "s")
    report_growth(
        benchmark, f"after {CYCLES - WARM_UP} connections", before, usage(pc, host.app.pid)
    )


@pytest.mark.timeout(LONG_SESSION + 300)
async def test_a_quarter_of_an_hour_of_everything_at_once(pc, host, tmp_path, benchmark):
    stop_tones = pc.play(write_tones(tmp_path / "tones.wav", 440, 1250, seconds=LONG_SESSION + 120))
    colours = [Image.new("RGB", pc.screen, colour) for colour in ((200, 40, 40), (40, 200, 40))]
    try:
        async with host.session() as viewer:
            offers = await until(lambda: viewer.signals["windows-brim-offer"], "a video offer")
            stream, pictures, rebuilds = VideoStream(viewer, offers[-1]), 0, set()
            files = await FileChannel(viewer).opened()
            started, before, turn, checked, checked_pictures = time.monotonic(), None, 0, 0, 0
            while (elapsed := time.monotonic() - started) < LONG_SESSION:
                if before is None and elapsed >= LONG_WARM_UP:
                    before = usage(pc, host.app.pid)
                turn += 1
                # Picture: the screen changes, and the viewer keeps decoding it.
                pc.paint(colours[turn % 2])
                take_rebuilt_screen(viewer, rebuilds)
                if stream.offer is not offers[-1]:
                    # The host started its encoder again: a new stream, as after a stall.
                    pictures += len(stream.keys)
                    stream = VideoStream(viewer, offers[-1])
                stream.catch_up()
                # Input: the pointer moves about.
                x, y = (turn * 37) % pc.screen[0], (turn * 23) % pc.screen[1]
                viewer.input("mouseMove", label=POINTER, at=(x, y))
                # Sound: the viewer asks for it again, as its heartbeat does.
                viewer.audio_heartbeat(remoteAudioPlaybackRequested=True)
                # A transfer, each a new file.
                data = os.urandom(200_000)
                assert (await files.upload(f"turn-{turn}.bin", data))[0] == "complete"
                received = pc.path(RECEIVED) / f"turn-{turn}.bin"
                assert (
                    hashlib.sha256(received.read_bytes()).digest() == hashlib.sha256(data).digest()
                )
                received.unlink()
                # Each minute, the picture and the sound are still coming.
                if elapsed >= (checked + 1) * 60:
                    heard = loudness(await viewer.listen(1))
                    stream.catch_up()
                    seen = pictures + len(stream.keys)
                    assert seen > checked_pictures, f"no picture in minute {checked + 1}"
                    assert heard > 1000, f"no sound in minute {checked + 1}"
                    checked, checked_pictures = checked + 1, seen
                await asyncio.sleep(0.5)
            after = usage(pc, host.app.pid)
            await viewer.end()
    finally:
        stop_tones()
    pictures += len(stream.keys)
    benchmark("Transfers in a quarter of an hour", turn, "", beside=f"{pictures} pictures")
    benchmark("Screens rebuilt after a failure in a quarter of an hour", len(rebuilds), "")
    report_growth(benchmark, "over a quarter of an hour", before, after)
