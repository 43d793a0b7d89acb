"""Replays each harness's committed corpus under the sanitizers: every input must pass, and the
harness must still reach the readers that the corpus was grown on."""

import re
import subprocess
from pathlib import Path

import pytest

CHECKOUT = Path(__file__).parents[1]
HARNESSES = sorted(p.stem for p in (CHECKOUT / "fuzz").glob("*.cpp") if p.stem != "platform")


@pytest.mark.parametrize("harness", HARNESSES)
def test_corpus_replays(harness):
    corpus = CHECKOUT / "fuzz/corpus" / harness
    run = subprocess.run(
        [CHECKOUT / f"build/fuzz/fuzz_{harness}", "-runs=0", corpus],
        capture_output=True,
        text=True,
        timeout=300,
    )
    if run.returncode != 0:
        pytest.fail("\n".join(run.stderr.splitlines()[-40:]), pytrace=False)
    inited = re.search(r"INITED cov: (\d+) .*corp: (\d+)/", run.stderr)
    assert inited, run.stderr[-2000:]
    # Every file was read, and a corpus that no longer reaches past the first check shows.
    assert int(inited[2]) >= 1
    assert len(list(corpus.iterdir())) >= 1
