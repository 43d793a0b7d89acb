"""The realtime and S2 paths on a simulated link, and what S2 chunking costs, beside memcpy; and
how fast the S2 rate follows a throttled link on the real program."""

import asyncio
import json
import time

import pytest

from rig.peers.video import S2Stream
from tests import test_video

pc, host_id, connect = test_video.pc, test_video.host_id, test_video.connect


# One run serves every figure.
_figures = {}


@pytest.fixture
def figures(pc):
    if not _figures:
        _figures.update(json.loads(pc.run("link_timer").stdout))
    return _figures


def test_s2_chunking(figures, benchmark):
    speed = figures["memcpy"] / figures["s2Chunking"]
    benchmark("Video: S2 chunking with parity", speed, "memcpy", at_least=0.25)


@pytest.mark.parametrize("path", ["reliable", "realtime", "s2"])
def test_a_link_that_narrows(figures, benchmark, path):
    link = "20 Mbit/s, 6 for 10 of 30 s, 20 ms, 1 % loss"
    run = figures[path]
    benchmark(f"Video on a link: {path} goodput", run["goodput"], "capacity", beside=link)
    benchmark(f"Video on a link: {path} queueing, mean", run["meanQueueingMs"], "ms")
    benchmark(f"Video on a link: {path} queueing, 95th pct", run["p95QueueingMs"], "ms")


def test_pacing(figures, benchmark):
    benchmark("Video: S2 pacer's rate error", figures["pacerError"] * 100, "%", beside="8 Mbit/s")
    benchmark("Video: a bare timer's rate error", figures["bareTimerError"] * 100, "%")


# Run alone, as a benchmark: the rate climbs only while the viewer receives most of what it allows,
# and under the load of a full test run the rig's encoder makes too few pictures for that.
async def test_the_s2_bitrate_backs_off_on_a_throttled_link_and_climbs_back(pc, connect, benchmark):
    async with connect(windowsS2Version=1, windowsAutomaticVideoSettingsVersion=2) as screen:
        # At the frame rate at which the scenario can paint, the encoder spends its bitrate.
        reply = await screen.restart(automatic=True, longEdge=960, bitrate=20_000_000, fps=15)
        stream = S2Stream(screen.viewer, reply["offer"], epoch=screen._epoch())

        async def viewer_reports():
            while True:
                await asyncio.sleep(0.02)
                stream.catch_up()
                stream.answer_pings()
                stream.report()

        reporter = asyncio.ensure_future(viewer_reports())
        try:
            notices = screen.viewer.messages["windowsAutomaticQuality"]
            bitrate = lambda: notices[-1]["bitrate"] if notices else 0
            await screen.churn_until(lambda: bitrate() >= 10e6 and stream.frame, "a first picture")
            start = bitrate()
            pc.shell("tc qdisc add dev eth0 root tbf rate 2mbit burst 16kb latency 300ms")
            throttled = time.monotonic()
            await screen.churn_until(lambda: bitrate() < start * 0.6, "a lower bitrate")
            backed_off = time.monotonic() - throttled
            await screen.churn_until(lambda: bitrate() == 3_000_000, "the lowest bitrate")
            pc.shell("tc qdisc del dev eth0 root")
            released = time.monotonic()
            # It climbs only while the viewer receives most of what the bitrate allows.
            await screen.churn_until(lambda: bitrate() > 3_000_000, "a higher bitrate")
            climbed = time.monotonic() - released
        finally:
            reporter.cancel()
        assert stream.pongs > 0 and stream.received > 0
        ours = [n for n in notices if n["epoch"] == screen._epoch()]
        assert {(n["longEdge"], n["fps"]) for n in ours} == {(960, 15)}
        assert not any(status["filesOnly"] for status in screen.viewer.messages["fileStatus"])
    link = "10 Mbit/s into a 2 Mbit/s throttle, then released"
    benchmark("Video: S2 rate below 60 % after a throttle", backed_off, "s", beside=link)
    benchmark("Video: S2 rate climbing after the throttle goes", climbed, "s")
