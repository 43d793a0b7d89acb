"""How soon a fitted display answers, and what a request that comes before it has settled gets."""

from rig.peers.video import VideoStream
from rig.peers.viewer import until
from tests import test_displays

pc, display, app, host_id = (
    test_displays.pc,
    test_displays.display,
    test_displays.app,
    test_displays.host_id,
)
connect = test_displays.connect

# A request waits only within this many milliseconds of a display change.
WINDOW = 500


def trace_times(pc, line_start):
    """The milliseconds at which the connection trace wrote lines that begin so."""
    lines = [line.split(" ", 2) for line in pc.trace().splitlines()]
    return [int(line[0]) for line in lines if len(line) == 3 and line[2].startswith(line_start)]


async def test_requests_that_come_while_the_display_settles(pc, connect, display, benchmark):
    async with connect() as screen:
        # The first fit starts the display's watchdog too; the later ones find it running.
        kind, reply = await screen.fit()
        screen.stream = VideoStream(screen.viewer, reply["offer"])
        await screen.stream.until(
            lambda frame: frame.width * 1050 == frame.height * 1680, "a frame of the fitted shape"
        )
        kind, reply = await screen.fit(width=1280, height=1024)
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "matched")
        # Both come in the new epoch. Within the window the first waits for the display to settle
        # and the second takes its place; the viewer learns the epoch only from the answer, so the
        # fit and the way back to the viewer must together take less than the window.
        epoch = reply["ready"]["geometry"]["epoch"]
        waiting = screen.send_fit(epoch=epoch)
        newer = screen.send_fit(epoch=epoch, width=1600, height=900)
        kind, reply = await until(lambda: screen._answered(waiting), "the answer to the first")
        began = trace_times(pc, "displayFitPlan requested=1280x1024")[-1]
        applied = trace_times(pc, "displayFitApplied requested=1280x1024")[-1]
        came = trace_times(pc, "displayFitPlan requested=1280x800")[-1]
        assert (kind, reply.get("status"), reply["result"]) == (
            "windowsConfigurationResult",
            "cancelled",
            "superseded",
        ), (
            f"The fit took {applied - began} ms from its plan to its answer, and the first"
            f" request that followed it was planned {came - began} ms after it: a request waits"
            f" only within {WINDOW} ms of a display change"
        )
        kind, reply = await until(lambda: screen._answered(newer), "the answer to the second")
        assert (kind, reply["result"]) == ("windowsDisplayConfiguration", "matched")
        # It ran once the window had passed.
        assert trace_times(pc, "displayFitPlan requested=1600x900")[-1] - began >= WINDOW
        width, height = display.size()
        assert width * 9 == height * 16
        benchmark(
            "Display fit: plan to answer",
            applied - began,
            "ms",
            at_most=WINDOW * 0.9,
            beside=f"the next request planned after {came - began} ms",
        )
