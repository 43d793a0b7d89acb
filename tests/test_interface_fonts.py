"""Every language's texts have their letters in the face that the product shows them in: the
embedded font, or the face of Windows that the product names for the language's script."""

import re
import subprocess
from pathlib import Path

import polib

ROOT = Path(__file__).parent.parent
EMBEDDED = "/usr/share/fonts/opentype/pretendard/Pretendard-Regular.otf"


def covered_characters(font):
    ranges = subprocess.run(
        ["fc-query", "--format=%{charset}", font], check=True, capture_output=True, text=True
    ).stdout.split()
    covered = set()
    for part in ranges:
        first, _, last = part.partition("-")
        covered.update(range(int(first, 16), int(last or first, 16) + 1))
    return covered


def languages_with_a_script_face():
    source = (ROOT / "src/i18n/ui_font.cpp").read_text()
    return set(re.findall(r'\{L"([\w-]+)", L"[^"]+"\}', source))


def test_the_embedded_font_has_the_letters_of_every_language_without_a_face_of_its_own():
    covered = covered_characters(EMBEDDED)
    lacking = set()
    for catalogue in (ROOT / "resources/translations").glob("*.po"):
        texts = "".join(entry.msgstr for entry in polib.pofile(str(catalogue)))
        # Blanks and line feeds are not drawn.
        if any(ord(c) not in covered for c in texts if not c.isspace()):
            lacking.add(catalogue.stem)
    assert lacking == languages_with_a_script_face()
