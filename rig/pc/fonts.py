"""Windows' own faces for the scripts that the product's embedded font lacks, stood in for by free
fonts with the same scripts. Each stand-in is a copy under the Windows face's name and file name,
with the face's line: Windows' interface faces for these scripts are drawn on Segoe UI's line
(2210 above and 514 below the baseline, in 2048ths of the em), so that a label laid out for one
holds the others. Under their own line the stand-ins would stand taller (CJK 1.45 em, Thai 1.59 em)
or shorter (DejaVu 1.16 em) than what the product meets on Windows.

The rig draws titles, menus and message boxes in the Segoe UI stand-in, as Windows does, linked
to the CJK faces by these file names (rig/pc/template.py). Thai titles still show boxes: links from
the caption face to the Thai face had no effect, and no font on the rig has Latin, Hebrew and Thai
together."""

import struct
from pathlib import Path

SYSTEM_FONTS = Path("/usr/share/fonts")
ASCENT, DESCENT, EM = 2210, 514, 2048

# Windows' file, its face, whether bold, and the stand-in (a file, and its index in a collection).
CJK, CJK_BOLD = "opentype/noto/NotoSansCJK-Regular.ttc", "opentype/noto/NotoSansCJK-Bold.ttc"
STAND_INS = [
    ("SEGOEUI.TTF", "Segoe UI", False, "truetype/dejavu/DejaVuSans.ttf", 0),
    ("SEGOEUIB.TTF", "Segoe UI", True, "truetype/dejavu/DejaVuSans-Bold.ttf", 0),
    ("LEELAWUI.TTF", "Leelawadee UI", False, "opentype/tlwg/Loma.otf", 0),
    ("LEELUIB.TTF", "Leelawadee UI", True, "opentype/tlwg/Loma-Bold.otf", 0),
    ("YUGOTHM.TTC", "Yu Gothic UI", False, CJK, 0),
    ("YUGOTHB.TTC", "Yu Gothic UI", True, CJK_BOLD, 0),
    ("MSYH.TTC", "Microsoft YaHei UI", False, CJK, 2),
    ("MSYHBD.TTC", "Microsoft YaHei UI", True, CJK_BOLD, 2),
    ("MSJH.TTC", "Microsoft JhengHei UI", False, CJK, 3),
    ("MSJHBD.TTC", "Microsoft JhengHei UI", True, CJK_BOLD, 3),
]

# The names that a face is known by.
FAMILY, SUBFAMILY, UNIQUE, FULL, POSTSCRIPT = 1, 2, 3, 4, 6
RENAMED = {FAMILY, SUBFAMILY, UNIQUE, FULL, POSTSCRIPT, 16, 17, 18, 21, 22}


def _tables(data, index):
    """The tables of one font of a file (or collection) as {tag: bytes}."""
    start = 0
    if data[:4] == b"ttcf":
        start = struct.unpack_from(">I", data, 12 + 4 * index)[0]
    count = struct.unpack_from(">H", data, start + 4)[0]
    tables = {}
    for number in range(count):
        tag, _, offset, length = struct.unpack_from(">4sIII", data, start + 12 + 16 * number)
        tables[tag.decode("latin-1")] = data[offset : offset + length]
    return tables


def _checksum(data):
    padded = data + bytes(-len(data) % 4)
    return sum(struct.unpack(f">{len(padded) // 4}I", padded)) & 0xFFFFFFFF


def _font_file(tables):
    """An OpenType file of the tables, with its directory and checksums."""
    tags = sorted(tables)
    count = len(tags)
    power = 1 << (count.bit_length() - 1)
    version = b"OTTO" if "CFF " in tables else b"\0\1\0\0"
    header = version + struct.pack(
        ">HHHH", count, power * 16, power.bit_length() - 1, count * 16 - power * 16
    )
    offset = len(header) + 16 * count
    directory, body = b"", b""
    if "head" in tables:
        head = bytearray(tables["head"])
        head[8:12] = bytes(4)
        tables = {**tables, "head": bytes(head)}
    for tag in tags:
        data = tables[tag]
        directory += struct.pack(
            ">4sIII", tag.encode("latin-1"), _checksum(data), offset + len(body), len(data)
        )
        body += data + bytes(-len(data) % 4)
    font = bytearray(header + directory + body)
    if "head" in tables:
        place = len(header) + 16 * tags.index("head")
        head_offset = struct.unpack_from(">I", font, place + 8)[0]
        struct.pack_into(">I", font, head_offset + 8, (0xB1B0AFBA - _checksum(font)) & 0xFFFFFFFF)
    return bytes(font)


def _names(table, face, bold):
    """The name table with the face's names in place of the stand-in's."""
    _, count, _ = struct.unpack_from(">HHH", table)
    style = "Bold" if bold else "Regular"
    names = {
        FAMILY: face,
        SUBFAMILY: style,
        UNIQUE: f"{face} {style} (stand-in)",
        FULL: face if not bold else f"{face} Bold",
        POSTSCRIPT: face.replace(" ", "") + "-" + style,
    }
    records = []
    storage_offset = struct.unpack_from(">H", table, 4)[0]
    for number in range(count):
        platform, encoding, language, name, length, offset = struct.unpack_from(
            ">6H", table, 6 + 12 * number
        )
        if name in RENAMED:
            continue
        text = table[storage_offset + offset : storage_offset + offset + length]
        records.append((platform, encoding, language, name, text))
    records += [(3, 1, 0x409, name, text.encode("utf-16-be")) for name, text in names.items()]
    records.sort(key=lambda record: record[:4])
    storage, heads = b"", b""
    for platform, encoding, language, name, text in records:
        heads += struct.pack(">6H", platform, encoding, language, name, len(text), len(storage))
        storage += text
    return struct.pack(">HHH", 0, len(records), 6 + len(heads)) + heads + storage


def stand_in(source, index, face, bold):
    tables = _tables(source.read_bytes(), index)
    em = struct.unpack_from(">H", tables["head"], 18)[0]
    ascent, descent = round(ASCENT * em / EM), round(DESCENT * em / EM)
    hhea = bytearray(tables["hhea"])
    struct.pack_into(">hhh", hhea, 4, ascent, -descent, 0)
    os2 = bytearray(tables["OS/2"])
    struct.pack_into(">hhhHH", os2, 68, ascent, -descent, 0, ascent, descent)
    return _font_file(
        {
            **tables,
            "hhea": bytes(hhea),
            "OS/2": bytes(os2),
            "name": _names(tables["name"], face, bold),
        }
    )


def write(folder):
    """Writes the stand-ins into a Windows font folder."""
    folder.mkdir(parents=True, exist_ok=True)
    for file, face, bold, source, index in STAND_INS:
        (folder / file).write_bytes(stand_in(SYSTEM_FONTS / source, index, face, bold))
