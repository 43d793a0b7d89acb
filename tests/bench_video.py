"""What the host itself adds between the encoder and the channel, for a unit of 200 kB."""

import json

import pytest


@pytest.fixture
def times(pc):
    return json.loads(pc.run("video_timer").stdout)


@pytest.mark.parametrize("step", ["packing", "annexB", "fragmenting"])
def test_throughput(times, benchmark, step):
    benchmark(f"Video: {step}", times["memcpy"] / times[step], "memcpy", at_least=0.25)


def test_delay(times, benchmark):
    name = "Video: encoder output to first byte, 99th percentile"
    benchmark(name, times["firstByte"] / 1000, "ms", at_most=1, beside="on one thread")
