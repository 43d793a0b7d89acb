"""The file channel's pace, the media library's reads and the engine's hashing."""

import asyncio
import contextlib
import json
import os
import statistics
import subprocess
import sys
import time
import uuid
from pathlib import Path

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

from test_files import FileHost

from rig.peers.files import MediaChannel

# The host sends one 8,192-byte chunk per acknowledgement and waits 16 ms after each.
CHUNK, PAUSE = 8192, 0.016
RANGE, RANGES = 262_144, 16
# Rounds of RANGES ranges: this many of the bare channel and as many of the media library.
PAIRS = 6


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
        at_least=0.9 * expected,
        beside=f"the pace {expected:,.0f} at a round trip of {trip * 1000:.1f} ms",
    )


@contextlib.asynccontextmanager
async def bare_channels(answer, labels=("bare",)):
    """Data channels, one for each label, whose other end, answering the offer through `answer`,
    does nothing but send each range asked for; it yields for each label a function that asks
    for one range on that channel and returns the seconds it took."""
    connection = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    try:
        channels = {label: connection.createDataChannel(label) for label in labels}
        await connection.setLocalDescription(await connection.createOffer())
        offer = connection.localDescription
        reply = await asyncio.to_thread(answer, {"sdp": offer.sdp, "type": offer.type})
        await connection.setRemoteDescription(RTCSessionDescription(**reply))
        readers = {}
        for label, channel in channels.items():
            opened = asyncio.Event()
            channel.on("open", opened.set)
            if channel.readyState != "open":
                await asyncio.wait_for(opened.wait(), 30)
            readers[label] = range_reader(channel)
        yield readers
    finally:
        await connection.close()


def range_reader(channel):
    received, done = [0], asyncio.Event()

    @channel.on("message")
    def count(message):
        received[0] += len(message)
        if received[0] >= RANGE:
            done.set()

    async def read_range():
        received[0] = 0
        done.clear()
        start = time.monotonic()
        channel.send(str(RANGE))
        await asyncio.wait_for(done.wait(), 30)
        return time.monotonic() - start

    return read_range


@contextlib.asynccontextmanager
async def host_stack_channels(pc):
    """The other end is the host's own WebRTC library under Windows: on "bare" it sends as the
    media pump does, looking at the channel's buffered amount before each message, which is what
    the media library could reach at most; on "counted" it keeps a running count of it instead."""
    probe = pc.start_probe("channel_probe")
    try:
        answer = lambda offer: probe.call("answer", **offer)  # noqa: E731
        async with bare_channels(answer, ("bare", "counted")) as readers:
            yield readers
    finally:
        probe.close()


async def python_stack_rate(pc):
    """MiB/s of RANGES ranges from another Python end on the PC: what the scripted viewer
    receives at most."""
    other = pc.spawn(
        sys.executable,
        Path(__file__).with_name("bare_channel.py"),
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        env={"PYTHONPATH": os.pathsep.join(sys.path)},
    )

    def answer(offer):
        other.stdin.write(json.dumps(offer) + "\n")
        other.stdin.flush()
        return json.loads(other.stdout.readline())

    try:
        async with bare_channels(answer) as readers:
            elapsed = [await readers["bare"]() for _ in range(RANGES)]
        return RANGES * RANGE / sum(elapsed) / 2**20
    finally:
        other.stdin.close()
        other.wait(10)


async def test_media_reads_keep_up_with_a_bare_data_channel(pc, service, phone, benchmark):
    host = FileHost(pc, service)
    data = os.urandom(RANGES * RANGE)
    (host.folder / "movie.bin").write_bytes(data)
    python = await python_stack_rate(pc)
    async with host.files(phone):
        media = await MediaChannel(host.viewer).opened()
        (location,) = await media.ask(path="", page=0)
        (page,) = await media.ask(path=location["entries"][0]["path"], page=0)
        movie = page["entries"][0]
        channel = host.viewer.channels[MediaChannel.LABEL]
        # Counted as they come, so that the figure is the channel's and not a poll's. The bytes
        # grow in place: copying all that came before at every packet would be this end's time.
        got, done = bytearray(), asyncio.Event()

        @channel.on("message")
        def take(packet):
            reply = MediaChannel.parse(packet)
            got.extend(reply["data"])
            if reply["finished"]:
                done.set()

        async def read_range(offset):
            done.clear()
            start = time.monotonic()
            channel.send(
                json.dumps(
                    {
                        "id": str(uuid.uuid4()).upper(),
                        "path": movie["path"],
                        "revision": movie["revision"],
                        "offset": offset,
                        "count": RANGE,
                        "binaryReplyVersion": 1,
                    },
                    separators=(",", ":"),
                )
            )
            await asyncio.wait_for(done.wait(), 30)
            return time.monotonic() - start

        async def media_round():
            got.clear()
            elapsed = [await read_range(offset) for offset in range(0, len(data), RANGE)]
            assert got == data
            return len(data) / sum(elapsed) / 2**20

        async def bare_round(read):
            return len(data) / sum([await read() for _ in range(RANGES)]) / 2**20

        # Whole rounds of the same bytes, the bare channel's and the media library's in turn, in
        # the order ABBA... so that neither always goes first, on the same PC in one session. Each
        # pair of neighbouring rounds met about the same load on the machine: the figure is the
        # median of the pairs' ratios.
        bare_rates, counted_rates, media_rates = [], [], []
        async with host_stack_channels(pc) as readers:

            async def bare_first():
                bare_rates.append(await bare_round(readers["bare"]))
                media_rates.append(await media_round())

            async def media_first():
                media_rates.append(await media_round())
                bare_rates.append(await bare_round(readers["bare"]))

            for pair in range(PAIRS):
                await (bare_first if pair % 2 == 0 else media_first)()
                counted_rates.append(await bare_round(readers["counted"]))
    ratios = sorted(m / b for m, b in zip(media_rates, bare_rates))
    benchmark(
        "Media reads, 256 KiB ranges, share of a bare data channel",
        100 * statistics.median(ratios),
        "%",
        at_least=85,
        beside=f"pairs {100 * ratios[0]:.0f}% to {100 * ratios[-1]:.0f}%; media"
        f" {min(media_rates):,.2f} to {max(media_rates):,.2f} MiB/s, a bare data channel of the host's"
        f" WebRTC {min(bare_rates):,.2f} to {max(bare_rates):,.2f}, with a running count"
        f" {min(counted_rates):,.2f} to {max(counted_rates):,.2f} (a Python one {python:,.1f})",
    )


def test_hashing_keeps_up_with_sha256_and_memory_stays_flat(pc, benchmark):
    speeds = pc.start_probe("files_probe").call("time_hashing", megabytes=256)
    assert speeds["size"] == 256 << 20 and speeds["sha256"] == speeds["bareSha256"]
    benchmark(
        "Hashing a 256 MiB file for its offer",
        speeds["engineMBs"],
        "MB/s",
        at_least=0.9 * speeds["bareMBs"],
        beside=f"bare SHA-256 {speeds['bareMBs']:,.0f}; reading alone {speeds['readMBs']:,.0f}",
    )
    benchmark(
        "Memory grown while hashing 256 MiB three times",
        speeds["memoryGrowth"] / 2**20,
        "MiB",
        at_most=4,
    )
