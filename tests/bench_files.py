"""The file channel's pace, the media library's reads and the engine's hashing."""

import os
import statistics
import time

from test_files import FileHost

from rig.peers.files import MediaChannel

# The host sends one 8,192-byte chunk per acknowledgement and waits 16 ms after each.
CHUNK, PAUSE = 8192, 0.016


async def test_a_download_keeps_the_pace_of_its_protocol(pc, service, phone, benchmark):
    host = FileHost(pc, service)
    payload = os.urandom(64 * CHUNK)
    (host.folder / "paced.bin").write_bytes(payload)
    async with host.files(phone) as (files, _):
        # "resume" with nothing to resume is answered at once: a round trip without the pause.
        # Padded to a chunk's size, it costs the channel what a chunk costs.
        trips = []
        for _ in range(15):
            start = time.monotonic()
            files.send({"resume": {"padding": "x" * 10_924}})
            await files.next()
            trips.append(time.monotonic() - start)
        trip = statistics.median(trips)
        start = time.monotonic()
        assert await files.download("paced.bin") == payload
        elapsed = time.monotonic() - start
    rate = len(payload) / elapsed / 1024
    expected = CHUNK / (PAUSE + trip) / 1024
    benchmark(
        "Download, 512 KiB in 8,192-byte chunks",
        rate,
        "KiB/s",
        beside=f"target 90% of {expected:,.0f}, the pace at a round trip of {trip * 1000:.1f} ms",
    )


async def test_media_reads(pc, service, phone, benchmark):
    host = FileHost(pc, service)
    data = os.urandom(4 * 262_144)
    (host.folder / "movie.bin").write_bytes(data)
    async with host.files(phone):
        media = await MediaChannel(host.viewer).opened()
        (location,) = await media.ask(path="", page=0)
        (page,) = await media.ask(path=location["entries"][0]["path"], page=0)
        movie = page["entries"][0]
        start = time.monotonic()
        for offset in range(0, len(data), 262_144):
            await media.read(movie["path"], movie["revision"], offset, 262_144, True)
        elapsed = time.monotonic() - start
    benchmark(
        "Media reads, 256 KiB binary ranges one at a time",
        len(data) / elapsed / 2**20,
        "MiB/s",
        beside="no bare channel measured in this run",
    )


def test_hashing_keeps_up_with_sha256_and_memory_stays_flat(pc, benchmark):
    speeds = pc.start_probe("files_probe").call("time_hashing", megabytes=256)
    assert speeds["size"] == 256 << 20
    benchmark(
        "Hashing a 256 MiB file for its offer",
        speeds["engineMBs"],
        "MB/s",
        beside=f"target 90% of bare SHA-256 {speeds['bareMBs']:,.0f}",
    )
    benchmark(
        "Memory grown while hashing 256 MiB", speeds["memoryGrowth"] / 2**20, "MiB", at_most=4
    )
