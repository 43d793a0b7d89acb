import re
import shutil
from pathlib import Path

import pytest

from rig.pc import GATEWAY, SERVICE_HOST, World
from rig.peers.phone import Phone
from rig.service import Service

EVIDENCE = Path(__file__).parents[1] / "build/failures"
FAILED = pytest.StashKey[bool]()


@pytest.fixture
def world(request):
    """An empty private network. A failed scenario leaves each PC's logs and screen."""
    evidence = EVIDENCE / re.sub(r"\W+", "-", request.node.name).strip("-")[:100]
    shutil.rmtree(evidence, ignore_errors=True)
    with World() as world:
        yield world
        violations = sorted({what for pc in world.pcs for what in pc.stand_in.take_violations()})
        if violations or request.node.stash.get(FAILED, False):
            for pc in world.pcs:
                pc.save_evidence(evidence / pc.name)
    assert not violations, "Windows would have refused this"


@pytest.fixture
def service(world):
    with Service(SERVICE_HOST, GATEWAY) as service:
        world.trusted_roots.append(service.root_certificate)
        yield service


@pytest.fixture
def pc(request, world):
    # The PC has to trust the service, in whichever order the scenario names the two.
    if "service" in request.fixturenames:
        request.getfixturevalue("service")
    # A scenario may give the screen's size as the fixture's parameter.
    screen = getattr(request, "param", None)
    return world.add_pc(screen=tuple(screen)) if screen else world.add_pc()


@pytest.fixture
async def phone(service):
    async with Phone(service) as phone:
        yield phone


@pytest.fixture
def benchmark(record_property):
    """Reports a figure beside what it is compared with, and fails when it is past its limit."""

    def report(name, value, unit, *, at_most=None, at_least=None, beside=""):
        limits = [
            f"{words} {limit:,.4g}"
            for words, limit in (("at most", at_most), ("at least", at_least))
            if limit is not None
        ]
        notes = "; ".join(filter(None, [*limits, beside]))
        record_property("benchmark", f"{name:<58} {value:>10,.4g} {unit:<7} {notes}")
        assert at_most is None or value <= at_most, name
        assert at_least is None or value >= at_least, name

    return report


@pytest.hookimpl(wrapper=True)
def pytest_runtest_makereport(item):
    report = yield
    if report.failed:
        item.stash[FAILED] = True
        report.sections.append(("logs and screens", "build/failures/"))
    return report


def _reports(terminal, *outcomes):
    return [report for outcome in outcomes for report in terminal.stats.get(outcome, [])]


def pytest_terminal_summary(terminalreporter):
    for report in _reports(terminalreporter, "passed", "failed"):
        for name, value in report.user_properties:
            if name == "benchmark":
                terminalreporter.write_line(value)


def pytest_unconfigure(config):
    """Ends with one count, in which each case of a unit test program counts by itself."""
    terminal = config.pluginmanager.get_plugin("terminalreporter")
    if terminal is None or hasattr(config, "workerinput"):
        return
    passed = failed = 0
    for report in _reports(terminal, "passed", "failed", "error"):
        cases = dict(getattr(report, "user_properties", [])).get("cases")
        counts = cases if cases and report.when == "call" else (report.passed, report.failed)
        passed, failed = passed + counts[0], failed + counts[1]
    print(f"{passed} passed, {failed} failed")
