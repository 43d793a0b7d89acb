"""The pages' layout tests again, on PCs with other languages and scales."""

import pytest


@pytest.mark.parametrize(
    "language, dpi",
    [
        ("ko", 96),
        ("ko", 144),
        ("en", 144),
        ("de", 96),
        ("ru", 96),
        ("ar", 96),
        ("fa", 96),
        ("he", 96),
        ("ja", 96),
        ("zh-Hans", 96),
        ("zh-Hant", 96),
        ("th", 96),
    ],
)
def test_nothing_is_clipped_in_other_languages_and_scales(world, language, dpi):
    pc = world.add_pc(screen=(1600, 1200), dpi=dpi, sound=False)
    pc.stand_in.set("ui-languages", [language])
    result = pc.run("shell_test", "--gtest_filter=Layout.*")
    assert result.returncode == 0, result.stdout
