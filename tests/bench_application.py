"""What the application costs while nobody is connected, beside an empty Win32 window."""

import os
import statistics
import time
from pathlib import Path

from rig.pc import wait_for
from rig.pc.app import MAIN_WINDOW, SETUP, App, Id, Process, english

SIDEBAR = (237, 239, 243)
IDLE_SECONDS = 20
CENSUS_SECONDS = 2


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
    hidden_signed_in_host(service, pc)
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


def hidden_signed_in_host(service, pc):
    app = App(pc)
    app.sign_in(service)
    app.press(Id.HOME)
    app.wait_for_text(english("연결할 준비가 됐어요"))
    app.window.close()
    app.answer(english("트레이에서 계속 실행"))
    pc.wait_for_window(class_name=MAIN_WINDOW, visible=False)
    return app


def anonymous_by_mapping(process):
    """Linux's anonymous bytes of a process, by the file of the mapping that holds them."""
    totals = {}
    for line in (process / "smaps").read_text().splitlines():
        words = line.split()
        if words and "-" in words[0] and not words[0].endswith(":"):
            name = " ".join(words[5:]).rsplit("/", 1)[-1] or "unnamed"
        elif words[:1] in (["Anonymous:"], ["Swap:"]):
            totals[name] = totals.get(name, 0) + int(words[1]) * 1024
    return totals


def test_where_the_idle_hosts_memory_goes(service, pc, benchmark):
    """The figure above, by where Windows and Linux see it. The heap census (a stand-in setting)
    walks the program's heaps every few seconds."""
    pc.stand_in.set("heap-census-seconds", CENSUS_SECONDS)
    app = hidden_signed_in_host(service, pc)
    empty = Process(pc, program="empty_window")
    pc.wait_for_window(class_name="Empty")

    def last_census(process):
        def taken():
            return [e for e in pc.stand_in.events("heap-census") if e["pid"] == process.pid]

        before = len(taken())
        return wait_for(lambda: taken()[before:], "a census", timeout=3 * CENSUS_SECONDS)[-1]

    mib = 1 << 20
    ours, theirs = app.metrics(), empty.metrics()
    census, empty_census = last_census(app), last_census(empty)
    heaps = ", ".join(f"{bytes / mib:.2f}" for _, bytes, _ in census["each"])
    large = (
        "; ".join(
            f"{size / mib:.1f} MiB of {owner.rsplit(chr(92), 1)[-1]}"
            for size, owner in census["large"]
        )
        or "no block of 4 MiB or more"
    )
    benchmark(
        "  the program's committed private regions",
        ours["private_bytes"] / mib,
        "MiB",
        beside=f"{ours['resident_private_bytes'] / mib:.1f} in memory; empty window"
        f" {theirs['private_bytes'] / mib:.1f} ({theirs['resident_private_bytes'] / mib:.1f})",
    )
    benchmark(
        "  of them, busy in its heaps",
        census["bytes"] / mib,
        "MiB",
        beside=f"{len(census['each'])} heaps: {heaps}; {large};"
        f" empty window {empty_census['bytes'] / mib:.2f}",
    )
    biggest = sorted(
        anonymous_by_mapping(pc.linux_process(app.command_line)).items(), key=lambda item: -item[1]
    )
    named = ", ".join(f"{name} {bytes / mib:.1f}" for name, bytes in biggest[:4])
    for what, key in (("glibc's heap", "linux_heap_bytes"), ("the rest", "linux_other_bytes")):
        benchmark(
            f"  Wine's Linux side: {what}",
            ours[key] / mib,
            "MiB",
            beside=f"empty window {theirs[key] / mib:.1f}"
            + (f"; anonymous by mapping: {named}" if key == "linux_other_bytes" else ""),
        )
