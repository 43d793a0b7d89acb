"""Every language's texts have their letters in the face that the product shows them in: the
embedded font, or the face of Windows that the product names for the language's script."""

import re
import subprocess
from pathlib import Path

import polib
from PIL import ImageFont

from rig.pc import fonts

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


def test_the_rigs_title_face_carries_thai_beside_every_letter_of_its_own(tmp_path):
    """Wine shapes a text with Thai in the title face alone, so that face must have the letters."""
    fonts.write(tmp_path)
    for file, _, _, source, _ in fonts.STAND_INS[:2]:
        own = covered_characters(str(fonts.SYSTEM_FONTS / source))
        merged = covered_characters(str(tmp_path / file))
        assert own < merged and merged - own <= set(fonts.THAI)
        assert {0x0E01, 0x0E33, 0x0E48, 0x0E5B} <= merged
        # The letters keep their size at the new em: as wide and tall as in the Thai face. (Only
        # unmarked letters are measured for height: the Thai face's own rules stack its marks.)
        thai, title = (
            ImageFont.truetype(str(path), 40)
            for path in (fonts.SYSTEM_FONTS / fonts.THAI_LETTERS[file], tmp_path / file)
        )
        assert abs(title.getlength("การตั้งค่าหน้าจอ") - thai.getlength("การตั้งค่าหน้าจอ")) <= 2
        (_, top, _, bottom), (_, thai_top, _, thai_bottom) = (
            face.getbbox("ภาษาไทยฐาน") for face in (title, thai)
        )
        assert abs((bottom - top) - (thai_bottom - thai_top)) <= 2
