"""Writes a Serbian or Bosnian catalogue in the other script.

Serbian is written in Cyrillic and its Latin catalogue is derived; Bosnian is written in Latin and
its Cyrillic catalogue is derived. Product names, key names and abbreviations stay in Latin
letters, and placeholders such as {1} are left alone. After correcting a translation, correct the
written catalogue and run this again:

    transliterate_serbian.py latin resources/translations/sr.po resources/translations/sr-Latn.po
    transliterate_serbian.py cyrillic resources/translations/bs.po resources/translations/bs-Cyrl.po
"""

import re
import sys
from pathlib import Path

import polib

CYRILLIC = dict(
    zip(
        "абвгдђежзијклмнопрстћуфхцчш",
        "a b v g d đ e ž z i j k l m n o p r s t ć u f h c č š".split(),
    )
)
CYRILLIC |= {"љ": "lj", "њ": "nj", "џ": "dž"}
LATIN_DIGRAPHS = {"lj": "љ", "nj": "њ", "dž": "џ"}
LATIN = {latin: cyrillic for cyrillic, latin in CYRILLIC.items() if len(latin) == 1}

# Names that are written in Latin letters in both scripts.
KEPT_NAMES = {
    "Alt",
    "Apple",
    "Command",
    "Ctrl",
    "Esc",
    "Fi",
    "Google",
    "Hello",
    "Mac",
    "macOS",
    "Mbps",
    "ms",
    "fps",
    "Pelmar",
    "iPhone",
    "Windows",
}
# Latin words in which "nj" or "dž" are two letters, not one.
SPLIT_PREFIXES = {"nadž": 2, "podž": 2, "injek": 1, "konjug": 2, "konjunk": 2}

LATIN_WORD = re.compile(r"[A-Za-zČčĆćĐđŠšŽž]+")


def to_latin(text):
    """Cyrillic to Latin: letter by letter; a digraph is capitalised whole in an upper-case word."""
    out = []
    for i, char in enumerate(text):
        latin = CYRILLIC.get(char.lower())
        if latin is None:
            out.append(char)
        elif char.islower():
            out.append(latin)
        else:
            neighbours = text[i - 1 : i] + text[i + 1 : i + 2]
            whole_word_upper = any(c.isupper() for c in neighbours) and not any(
                c.islower() for c in neighbours
            )
            out.append(latin.upper() if whole_word_upper else latin.capitalize())
    return "".join(out)


def _kept(text, start, end):
    word = text[start:end]
    if word in KEPT_NAMES or re.search("[qwxyQWXY]", word):
        return True
    if sum(c.isupper() for c in word) >= 2:
        return True
    # A letter run joined to a number, such as 3D or H.264.
    before, after = text[start - 1 : start], text[end : end + 2]
    return before.isdigit() or after[:1].isdigit() or re.match(r"\.\d", after) is not None


def _word_to_cyrillic(word):
    lower = word.lower()
    split = next((at for p, at in SPLIT_PREFIXES.items() if lower.startswith(p)), None)
    out, i = [], 0
    while i < len(word):
        pair = lower[i : i + 2]
        if pair in LATIN_DIGRAPHS and i != split:
            cyrillic, width = LATIN_DIGRAPHS[pair], 2
        else:
            cyrillic, width = LATIN.get(lower[i], word[i]), 1
        out.append(cyrillic.upper() if word[i].isupper() else cyrillic)
        i += width
    return "".join(out)


def to_cyrillic(text):
    """Latin to Cyrillic, word by word, leaving names and abbreviations in Latin letters."""
    pieces, last = [], 0
    for match in LATIN_WORD.finditer(text):
        start, end = match.span()
        pieces.append(text[last:start])
        word = match.group()
        pieces.append(word if _kept(text, start, end) else _word_to_cyrillic(word))
        last = end
    pieces.append(text[last:])
    return "".join(pieces)


def convert(source, target, script):
    catalogue = polib.pofile(str(source), wrapwidth=0)
    change = {"latin": to_latin, "cyrillic": to_cyrillic}[script]
    tag = Path(target).stem
    catalogue.metadata["Language"] = tag
    for entry in catalogue:
        entry.msgstr = change(entry.msgstr)
    text = str(catalogue)
    Path(target).write_text(text.removeprefix("#\n").rstrip("\n") + "\n", encoding="utf-8")


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] not in ("latin", "cyrillic"):
        sys.exit(__doc__)
    convert(Path(sys.argv[2]), Path(sys.argv[3]), sys.argv[1])
