"""The realtime and S2 paths on a simulated link, and what S2 chunking costs, beside memcpy."""

import json

import pytest

from tests import test_video

pc = test_video.pc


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
