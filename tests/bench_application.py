"""What the application costs while nobody is connected, beside an empty Win32 window."""

import os
import statistics
import time
from pathlib import Path

from rig.pc import wait_for
from rig.pc.app import MAIN_WINDOW, SETUP, App, Id, Process, english

SIDEBAR = (237, 239, 243)
IDLE_SECONDS = 20


def milliseconds_to_paint(pc, program):
    def painted():
        return pc.screenshot().getpixel((60, 500)) == SIDEBAR

    wait_for(lambda: not painted(), "an empty screen")
    start = time.monotonic()
    process = Process(pc, program=program)
    wait_for(painted, "the window", interval=0.002)
    elapsed = time.monotonic() - start
    pc.kill(process.pid)
    process.wait()
    return elapsed * 1000


def linux_process(pc, program):
    processes = Path(f"/proc/{pc.pid}/root/proc").glob("[0-9]*")
    return next(p for p in processes if f"{program}.exe" in (p / "cmdline").read_text())


def cpu_seconds(process):
    user, system = (process / "stat").read_text().rpartition(")")[2].split()[11:13]
    return (int(user) + int(system)) / os.sysconf("SC_CLK_TCK")


def private_megabytes(process):
    lines = (process / "status").read_text().splitlines()
    return next(int(line.split()[1]) for line in lines if line.startswith("RssAnon")) / 1024


def test_time_to_the_first_painted_window(pc, benchmark):
    pc.registry.set(SETUP, ReviewedVersion=1)
    empty, ours = (
        statistics.median(milliseconds_to_paint(pc, program) for _ in range(5))
        for program in ("empty_window", "PelmarWindows")
    )
    benchmark("Time to the first painted window", ours, "ms", beside=f"empty window {empty:.0f}")


def test_a_signed_in_hidden_host_at_rest(service, pc, benchmark):
    app = App(pc)
    app.sign_in(service)
    app.press(Id.HOME)
    app.wait_for_text(english("연결할 준비가 됐어요"))
    app.window.close()
    app.answer(english("트레이에서 계속 실행"))
    pc.wait_for_window(class_name=MAIN_WINDOW, visible=False)
    Process(pc, program="empty_window")
    pc.wait_for_window(class_name="Empty")

    processes = [linux_process(pc, program) for program in ("empty_window", "PelmarWindows")]
    before = [cpu_seconds(process) for process in processes]
    time.sleep(IDLE_SECONDS)
    empty, ours = (
        100 * (cpu_seconds(process) - start) / IDLE_SECONDS
        for process, start in zip(processes, before)
    )
    benchmark("Idle CPU", ours, "% core", at_most=empty + 1, beside=f"empty window {empty:.2f}")
    empty, ours = map(private_megabytes, processes)
    benchmark("Idle private memory", ours, "MiB", beside=f"empty window {empty:.1f}")
