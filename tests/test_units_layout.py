"""The pages' layout tests again, on PCs with other languages and scales."""

from pathlib import Path

import pytest

ROOT = Path(__file__).parent.parent


# Every catalogue, English at 96 DPI being the unit tests' own run.
CATALOGUES = sorted(p.stem for p in (ROOT / "resources/translations").glob("*.po"))


@pytest.mark.parametrize(
    "language, dpi",
    [("ko", 96), ("ko", 144), ("en", 144), *((tag, 96) for tag in CATALOGUES if tag != "en")],
)
def test_nothing_is_clipped_in_other_languages_and_scales(world, language, dpi):
    pc = world.add_pc(screen=(1600, 1200), dpi=dpi, sound=False)
    pc.stand_in.set("ui-languages", [language])
    result = pc.run("shell_test", "--gtest_filter=Layout.*")
    assert result.returncode == 0, result.stdout
