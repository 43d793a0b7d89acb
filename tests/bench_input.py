"""From an input message's arrival to its injection, without the time spent inside Windows."""

import pytest

POINT = {"x": 0.5, "y": 0.5}
MESSAGES = {
    "pointer move": (False, {"kind": "mouseMove", "point": POINT}),
    "key": (False, {"kind": "keyDown", "windowsKeyCode": 65}),
    "signed click": (True, {"kind": "leftClick", "point": POINT}),
}


@pytest.mark.parametrize("name", MESSAGES)
def test_input_latency(pc, benchmark, name):
    signed, members = MESSAGES[name]
    times = pc.start_probe("input_timer").call("time", count=5000, signed=signed, members=members)
    median, slow = times[len(times) // 2], times[len(times) * 99 // 100]
    title = f"Arrival to injection, 99th percentile: {name}"
    benchmark(title, slow / 1000, "ms", at_most=1, beside=f"median {median / 1000:.3f}")
