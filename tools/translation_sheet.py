"""Numbered sheets for writing and correcting translations.

    translation_sheet.py keys [LANGUAGE]
        Lists every key of pelmar.pot, numbered, with its English text (and the language's current
        text when it has a catalogue): "N | Korean | English [| current]".
    translation_sheet.py export LANGUAGE [--edges=ko]
        Writes the language's catalogue as numbered lines "N text", ready to edit.
    translation_sheet.py build LANGUAGE [--edges=ko] FILE...
        Turns numbered lines "N text" into LANGUAGE.po, all keys in the template's order, and
        checks them as the build does.

In a sheet a line feed is written \\n and a backslash \\\\. A translation's edges are not typed:
the build puts back the blanks and line feeds at the edges of the English text (or, with
--edges=ko, of the Korean key, for languages that join words without blanks). A "␣" at an edge
asks for one more blank. Lines that are empty or start with "#" are skipped, so several batch
files may be given at once; a number given twice is refused.
"""

import re
import sys
from pathlib import Path

import polib

CHECKOUT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(CHECKOUT))
from tools.compile_translations import fault_in  # noqa: E402

FOLDER = CHECKOUT / "resources" / "translations"
LINE = re.compile(r"(\d+)\s(.*)")


def escape(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n")


def unescape(text):
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "\\": "\\"}.get(m[1], m[0]), text)


def edges(text):
    return re.match(r"\s*", text)[0], re.search(r"\s*\Z", text)[0]


def shown(text):
    """A text with its edge blanks made visible."""
    leading, trailing = edges(text)
    core = text[len(leading) : len(text) - len(trailing)]
    return escape(leading.replace(" ", "␣") + core + trailing.replace(" ", "␣"))


def template():
    """The keys in the template's order; a key of both tables is numbered once."""
    return list(dict.fromkeys(e.msgid for e in polib.pofile(str(FOLDER / "pelmar.pot")) if e.msgid))


def catalogue(language):
    path = FOLDER / f"{language}.po"
    return {e.msgid: e.msgstr for e in polib.pofile(str(path))} if path.exists() else {}


def keys(language=None):
    english = catalogue("en")
    current = catalogue(language) if language else {}
    for number, key in enumerate(template(), 1):
        cells = [shown(key), shown(english.get(key, ""))]
        if current:
            cells.append(shown(current.get(key, "")))
        print(f"{number} | " + " | ".join(cells))


def export(language, *arguments):
    current = catalogue(language)
    if not current:
        sys.exit(f"There is no {language}.po.")
    guides = guide_texts(*arguments)
    for number, key in enumerate(template(), 1):
        print(f"{number} {undressed(current.get(key, ''), guides[key])}")


def guide_texts(*arguments):
    """Whose edges a translation takes: the English text's, or with --edges=ko the key's."""
    if arguments not in ((), ("--edges=en",), ("--edges=ko",)):
        sys.exit("The only option is --edges=en or --edges=ko.")
    english = catalogue("en")
    return {
        key: key if arguments == ("--edges=ko",) else english.get(key, key) for key in template()
    }


def dressed(text, guide):
    """The translation with the guide's edge blanks and line feeds, plus any "␣" asked for."""
    core = unescape(text).strip()
    extra_leading = len(core) - len(core.lstrip("␣"))
    extra_trailing = len(core) - len(core.rstrip("␣"))
    core = core.strip("␣").strip().replace("␣", " ")
    leading, trailing = edges(guide)
    return " " * extra_leading + leading + core + trailing + " " * extra_trailing


def undressed(text, guide):
    """The line that `dressed` turns back into the text."""
    leading, trailing = edges(text)
    core = text[len(leading) : len(text) - len(trailing)]
    guide_leading, guide_trailing = edges(guide)
    extra_leading = leading.removesuffix(guide_leading).count(" ")
    extra_trailing = trailing.removeprefix(guide_trailing).count(" ")
    return "␣" * extra_leading + escape(core) + "␣" * extra_trailing


def read_numbered(files, count):
    texts, errors = {}, []
    for file in files:
        for place, line in enumerate(Path(file).read_text(encoding="utf-8").splitlines(), 1):
            if not line.strip() or line.startswith("#"):
                continue
            match = LINE.fullmatch(line.rstrip("\r"))
            if not match:
                errors.append(f"{file}:{place}: expected a number, a blank and the text")
                continue
            number = int(match[1])
            if not 1 <= number <= count:
                errors.append(f"{file}:{place}: there is no key {number}")
            elif number in texts:
                errors.append(f"{file}:{place}: key {number} is given twice")
            else:
                texts[number] = match[2]
    missing = [str(n) for n in range(1, count + 1) if n not in texts]
    if missing:
        errors.append(
            f"no translation for key {', '.join(missing[:40])}"
            + (" and more" if len(missing) > 40 else "")
        )
    return texts, errors


def build(language, *arguments):
    options = [word for word in arguments if word.startswith("--")]
    files = [word for word in arguments if not word.startswith("--")]
    guides = guide_texts(*options)
    all_keys = template()
    texts, errors = read_numbered(files, len(all_keys))
    po = polib.POFile(wrapwidth=0)
    po.metadata = {"Language": language, "Content-Type": "text/plain; charset=UTF-8"}
    for number, key in enumerate(all_keys, 1):
        if number not in texts:
            continue
        text = dressed(texts[number], guides[key])
        if fault := fault_in(key, text):
            errors.append(f"key {number}: the translation {fault}")
        po.append(polib.POEntry(msgid=key, msgstr=text))
    if errors:
        sys.exit("\n".join(errors))
    po.save(str(FOLDER / f"{language}.po"))
    print(f"Wrote {FOLDER / f'{language}.po'} with {len(po)} texts.")


if __name__ == "__main__":
    commands = {"keys": keys, "export": export, "build": build}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        sys.exit(__doc__)
    commands[sys.argv[1]](*sys.argv[2:])
