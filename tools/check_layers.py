"""Checks that a folder of src/ includes and links only folders in rows below its own."""

import re

ROWS = [
    ["shell"],
    ["account", "setup"],
    ["host", "viewer"],
    ["video"],
    ["capture", "control", "devices"],
    ["display", "files", "transport", "decode", "audio"],
    ["protocol", "ipc", "update", "i18n"],
    ["base"],
]
ROW_OF = {folder: row for row, folders in enumerate(ROWS) for folder in folders}


def folders_named_in(path):
    text = path.read_text()
    if path.name == "CMakeLists.txt":
        libraries = re.findall(r"pelmar_library\([^)]*?USES\s([a-z0-9_\s]+)", text)
        return " ".join(libraries).split()
    # libwebrtc has folders named audio and video too; its files are not found here.
    includes = re.findall(r'^#include "(\w+)/(.+)"', text, re.M)
    source = next(parent for parent in path.parents if parent.name == "src")
    return [folder for folder, file in includes if (source / folder / file).exists()]


def problems(source):
    found = []
    for folder in sorted(path for path in source.iterdir() if path.is_dir()):
        if folder.name not in ROW_OF:
            found.append(f"{folder} is in no row")
            continue
        for path in sorted(folder.rglob("*")):
            if path.suffix not in (".cpp", ".h", ".txt"):
                continue
            for used in sorted(set(folders_named_in(path)) - {folder.name}):
                if ROW_OF[used] <= ROW_OF[folder.name]:
                    found.append(f"{path} uses {used}, which is not below {folder.name}")
    return found
