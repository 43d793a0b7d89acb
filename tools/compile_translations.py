"""Checks the translations and turns them into constant tables.

pelmar.pot lists every key, each marked as belonging to the "wide" table, the "utf8" table or both.
A language with a .po file must translate all of them; one without shows English.

    compile_translations.py tables TRANSLATIONS LANGUAGES_CPP OUTPUT
    compile_translations.py uses TRANSLATIONS SOURCE_FOLDER
"""

import ast
import re
import sys
from pathlib import Path

import polib

LITERAL = r'L?"(?:[^"\\\n]|\\.)*"'
LOOKUP = re.compile(rf"\blocalize(_utf8)?\(\s*((?:{LITERAL}\s*)+)\)")


def read_keys(folder):
    entries = polib.pofile(str(folder / "pelmar.pot"))
    return {t: {e.msgid for e in entries if t in e.comment.split()} for t in ("wide", "utf8")}


def fault_in(key, text):
    """What is wrong with a translation, if anything. Texts are joined at run time, so their
    edges matter; a translation may add an edge blank where Korean joins without one."""
    if not text.strip():
        return "is empty"
    if sorted(re.findall(r"\{\d+\}", key)) != sorted(re.findall(r"\{\d+\}", text)):
        return "changes a placeholder"
    if key.count("\n") != text.count("\n"):
        return "changes a line feed"
    leading, trailing = re.match(r"\s*", key)[0], re.search(r"\s*\Z", key)[0]
    if not (text.startswith(leading) and text.endswith(trailing)):
        return "loses a blank or line feed at its edge"
    return None


def read_language(path, keys, errors):
    texts = {e.msgid: e.msgstr for e in polib.pofile(str(path)) if not e.obsolete}
    errors += [f"{path}: {key!r} is not in pelmar.pot" for key in sorted(texts.keys() - keys)]
    for key in sorted(keys):
        if fault := fault_in(key, texts.get(key, "")):
            errors.append(f"{path}: the translation of {key!r} {fault}")
    return texts


def table_source(name, character, prefix, keys, columns):
    def literal(text):
        escaped = text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
        return f'{prefix}"{escaped}"'

    rows = "".join(
        f"{{{literal(key)}, {{{', '.join(literal(column[key]) for column in columns)}}}}},\n"
        for key in keys
    )
    return (
        f"UiStringTable<{character}> {name}() {{\n"
        f"static constexpr UiStringRow<{character}> kRows[] = {{\n{rows}}};\nreturn kRows;\n}}\n"
    )


def write_tables(folder, languages_cpp, output):
    tables = read_keys(folder)
    keys = tables["wide"] | tables["utf8"]
    tags = re.findall(r'^\s*\{L"([\w-]+)",', languages_cpp.read_text(), re.M)
    errors = [f"{p} is no known language" for p in folder.glob("*.po") if p.stem not in tags]
    texts = {path.stem: read_language(path, keys, errors) for path in folder.glob("*.po")}
    if errors:
        return errors

    texts["ko"] = {key: key for key in keys}
    columns = [texts.get(tag, texts["en"]) for tag in tags]
    wide = sorted(tables["wide"], key=lambda key: key.encode("utf-16-be"))
    utf8 = sorted(tables["utf8"], key=str.encode)
    output.parent.mkdir(parents=True, exist_ok=True)
    output.write_text(
        '#include "i18n/ui_string_table.h"\nnamespace pelmar {\n'
        + table_source("wide_string_table", "wchar_t", "L", wide, columns)
        + table_source("utf8_string_table", "char", "", utf8, columns)
        + "}\n"
    )
    return []


def check_uses(folder, source):
    tables = read_keys(folder)
    errors = []
    for path in sorted(source.rglob("*")):
        if path.suffix not in (".cpp", ".h") or path.stem.endswith("_test"):
            continue
        for utf8, literals in LOOKUP.findall(path.read_text()):
            key = "".join(ast.literal_eval(s.lstrip("L")) for s in re.findall(LITERAL, literals))
            table = "utf8" if utf8 else "wide"
            if key not in tables[table]:
                errors.append(f"{path}: {key!r} is not a {table} key of pelmar.pot")
    return errors


if __name__ == "__main__":
    command = {"tables": write_tables, "uses": check_uses}[sys.argv[1]]
    sys.exit("\n".join(command(*map(Path, sys.argv[2:]))) or 0)
