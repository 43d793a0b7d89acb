"""Runs each folder's GoogleTest program on a simulated PC of its own."""

import json
import os
from pathlib import Path

import pytest

SOURCE = Path(__file__).parents[1] / "src"
FOLDERS = sorted({test.relative_to(SOURCE).parts[0] for test in SOURCE.rglob("*_test.cpp")})


@pytest.mark.parametrize("folder", FOLDERS)
def test_units(pc, folder, record_property):
    results = r"C:\results.json"
    run = pc.run(
        f"{folder}_test.exe",
        f"--gtest_output=json:{results}",
        f"--gtest_filter={os.environ.get('GTEST_FILTER', '*')}",
        timeout=360,
    )
    lines = [line for line in run.stdout.splitlines() if not line.startswith("[       OK ]")]
    if not pc.path(results).exists():
        pytest.fail("\n".join(["The program crashed.", *lines[-20:], pc.output()]), pytrace=False)

    summary = json.loads(pc.path(results).read_text())
    failures = max(summary["failures"], run.returncode != 0)
    record_property("cases", (summary["tests"] - summary["failures"], failures))
    if failures:
        details = [line for line in lines if line and not line.startswith(("[ RUN", "[---"))]
        pytest.fail("\n".join(details), pytrace=False)
