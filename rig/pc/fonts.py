"""Windows' own faces for the scripts that the product's embedded font lacks, stood in for by free
fonts with the same scripts. Each stand-in is a copy under the Windows face's name and file name,
with the face's line: Windows' interface faces for these scripts are drawn on Segoe UI's line
(2210 above and 514 below the baseline, in 2048ths of the em), so that a label laid out for one
holds the others. Under their own line the stand-ins would stand taller (CJK 1.45 em, Thai 1.59 em)
or shorter (DejaVu 1.16 em) than what the product meets on Windows.

The rig draws titles, menus and message boxes in the Segoe UI stand-in, as Windows does, linked
to the CJK faces by these file names (rig/pc/template.py). Wine follows a link only for text that
it does not shape: a text with Thai in it is shaped in the face alone, where a missing letter is a
box. Windows falls back to its Thai face there, so the Segoe UI stand-ins carry Thai letters of
their own, taken from a Thai face and scaled to their em."""

import functools
import operator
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

# The faces that Windows draws titles, menus and message boxes in, and the Thai face whose letters
# they carry on the rig.
THAI = range(0x0E01, 0x0E80)
THAI_LETTERS = {
    "SEGOEUI.TTF": "truetype/noto/NotoSansThai-Regular.ttf",
    "SEGOEUIB.TTF": "truetype/noto/NotoSansThai-Bold.ttf",
}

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


def _unicode_map(table):
    """{code point: glyph} of a cmap table's Unicode map, the full one where there is one."""
    count = struct.unpack_from(">H", table, 2)[0]
    places = {}
    for number in range(count):
        platform, encoding, offset = struct.unpack_from(">HHI", table, 4 + 8 * number)
        places[platform, encoding] = offset
    place = places.get((3, 10), places.get((3, 1)))
    mapping = {}
    if struct.unpack_from(">H", table, place)[0] == 12:
        groups = struct.unpack_from(">I", table, place + 12)[0]
        for number in range(groups):
            first, last, glyph = struct.unpack_from(">III", table, place + 16 + 12 * number)
            mapping.update((code, glyph + code - first) for code in range(first, last + 1))
        return mapping
    segments = struct.unpack_from(">H", table, place + 6)[0] // 2
    ends = place + 14
    starts, deltas, offsets = (ends + 2 + 2 * segments * n for n in (1, 2, 3))
    for segment in range(segments):
        (last,), (first,) = (
            struct.unpack_from(">H", table, at + 2 * segment) for at in (ends, starts)
        )
        delta = struct.unpack_from(">h", table, deltas + 2 * segment)[0]
        offset = struct.unpack_from(">H", table, offsets + 2 * segment)[0]
        for code in range(first, min(last, 0xFFFE) + 1):
            glyph = code
            if offset:
                where = offsets + 2 * segment + offset + 2 * (code - first)
                glyph = struct.unpack_from(">H", table, where)[0]
            if glyph and (glyph + delta) & 0xFFFF:
                mapping[code] = (glyph + delta) & 0xFFFF
    return mapping


def _cmap_table(mapping):
    """A cmap table of {code point: glyph}: the basic plane in format 4, everything in format 12."""
    runs = []
    for code in sorted(code for code in mapping if code < 0xFFFF):
        if runs and runs[-1][-1] == code - 1:
            runs[-1].append(code)
        else:
            runs.append([code])
    runs.append([0xFFFF])
    count = len(runs)
    search = 2 << (count.bit_length() - 1)
    ends, starts, deltas, offsets, glyphs = [], [], [], [], []
    for number, run in enumerate(runs):
        ends.append(run[-1])
        starts.append(run[0])
        last = run == [0xFFFF]
        deltas.append(1 if last else 0)
        offsets.append(0 if last else 2 * (count - number + len(glyphs)))
        glyphs += [] if last else [mapping[code] for code in run]
    body = struct.pack(
        f">HHHH{count}HH{count}H{count}h{count}H{len(glyphs)}H",
        count * 2,
        search,
        search.bit_length() - 2,
        count * 2 - search,
        *ends,
        0,
        *starts,
        *deltas,
        *offsets,
        *glyphs,
    )
    basic = struct.pack(">HHH", 4, 6 + len(body), 0) + body
    groups = []
    for code, glyph in sorted(mapping.items()):
        if groups and groups[-1][1] == code - 1 and groups[-1][2] + code - groups[-1][0] == glyph:
            groups[-1][1] = code
        else:
            groups.append([code, code, glyph])
    full = struct.pack(">HHIII", 12, 0, 16 + 12 * len(groups), 0, len(groups))
    full += b"".join(struct.pack(">III", *group) for group in groups)
    records = [(0, 3, 28), (3, 1, 28), (3, 10, 28 + len(basic))]
    return (
        struct.pack(">HH", 0, len(records))
        + b"".join(struct.pack(">HHI", *record) for record in records)
        + basic
        + full
    )


# A composite glyph's component flags.
ARGUMENTS_ARE_WORDS, ARGUMENTS_ARE_OFFSETS, MORE_COMPONENTS, HAS_INSTRUCTIONS = 1, 2, 0x20, 0x100
TRANSFORM_SIZES = {0x8: 2, 0x40: 4, 0x80: 8}


def _scaled_glyph(data, scale, renumbered):
    """A glyph's outline scaled by a factor, its components renumbered, without hinting."""
    if not data:
        return b""
    contours = struct.unpack_from(">h", data)[0]
    head = struct.pack(
        ">h4h", contours, *(round(v * scale) for v in struct.unpack_from(">4h", data, 2))
    )
    place = 10
    if contours < 0:
        components = b""
        flags = MORE_COMPONENTS
        while flags & MORE_COMPONENTS:
            flags, glyph = struct.unpack_from(">HH", data, place)
            words = flags & ARGUMENTS_ARE_WORDS
            kind = (
                (">hh" if words else ">bb")
                if flags & ARGUMENTS_ARE_OFFSETS
                else (">HH" if words else ">BB")
            )
            arguments = struct.unpack_from(kind, data, place + 4)
            place += 4 + (4 if words else 2)
            transform = b""
            for flag, size in TRANSFORM_SIZES.items():
                if flags & flag:
                    transform = data[place : place + size]
                    place += size
            if flags & ARGUMENTS_ARE_OFFSETS:
                arguments = [round(a * scale) for a in arguments]
            written = (flags | ARGUMENTS_ARE_WORDS) & ~HAS_INSTRUCTIONS
            kind = ">hh" if flags & ARGUMENTS_ARE_OFFSETS else ">HH"
            components += struct.pack(">HH", written, renumbered[glyph])
            components += struct.pack(kind, *arguments) + transform
        return head + components
    ends = struct.unpack_from(f">{contours}H", data, place)
    points = ends[-1] + 1 if contours else 0
    place += 2 * contours
    place += 2 + struct.unpack_from(">H", data, place)[0]
    flags = []
    while len(flags) < points:
        flag, repeat = data[place], 1
        place += 1
        if flag & 8:
            repeat += data[place]
            place += 1
        flags += [flag] * repeat

    def read(short, positive_or_same):
        nonlocal place
        values, value = [], 0
        for flag in flags:
            if flag & short:
                value += data[place] if flag & positive_or_same else -data[place]
                place += 1
            elif not flag & positive_or_same:
                value += struct.unpack_from(">h", data, place)[0]
                place += 2
            values.append(round(value * scale))
        return values

    xs, ys = read(2, 16), read(4, 32)
    steps = [b - a for values in (xs, ys) for a, b in zip([0, *values], values)]
    return (
        head
        + struct.pack(f">{contours}HH", *ends, 0)
        + bytes(flag & 1 for flag in flags)
        + struct.pack(f">{2 * points}h", *steps)
    )


def _glyphs(tables):
    """Each glyph's outline, by glyph number."""
    count = struct.unpack_from(">H", tables["maxp"], 4)[0]
    long = struct.unpack_from(">h", tables["head"], 50)[0]
    places = (
        struct.unpack_from(f">{count + 1}I", tables["loca"])
        if long
        else [2 * place for place in struct.unpack_from(f">{count + 1}H", tables["loca"])]
    )
    return [tables["glyf"][a:b] for a, b in zip(places, places[1:])]


def _metrics(tables):
    """Each glyph's advance and left side bearing."""
    count = struct.unpack_from(">H", tables["maxp"], 4)[0]
    long = struct.unpack_from(">H", tables["hhea"], 34)[0]
    pairs = [struct.unpack_from(">Hh", tables["hmtx"], 4 * n) for n in range(long)]
    sides = struct.unpack_from(f">{count - long}h", tables["hmtx"], 4 * long)
    return pairs + [(pairs[-1][0], side) for side in sides]


def _components(glyph):
    """The glyph numbers that a composite glyph is made of."""
    if not glyph or struct.unpack_from(">h", glyph)[0] >= 0:
        return []
    found, place, flags = [], 10, MORE_COMPONENTS
    while flags & MORE_COMPONENTS:
        flags, number = struct.unpack_from(">HH", glyph, place)
        found.append(number)
        place += 4 + (4 if flags & ARGUMENTS_ARE_WORDS else 2)
        place += sum(size for flag, size in TRANSFORM_SIZES.items() if flags & flag)
    return found


def with_letters(tables, donor, codes):
    """The tables of a TrueType font with the letters of another for the code points it lacks,
    scaled to its em and without hinting. Neither face's shaping rules are carried over."""
    mapping, lent = _unicode_map(tables["cmap"]), _unicode_map(donor["cmap"])
    wanted = [lent[code] for code in codes if code in lent and code not in mapping]
    donor_glyphs = _glyphs(donor)
    taken = []
    while wanted:
        glyph = wanted.pop()
        if glyph not in taken:
            taken.append(glyph)
            wanted += _components(donor_glyphs[glyph])
    taken.sort()
    glyphs, metrics = _glyphs(tables), _metrics(tables)
    renumbered = {glyph: len(glyphs) + number for number, glyph in enumerate(taken)}
    (em,), (donor_em,) = (struct.unpack_from(">H", t["head"], 18) for t in (tables, donor))
    scale = em / donor_em
    donor_metrics = _metrics(donor)
    for glyph in taken:
        glyphs.append(_scaled_glyph(donor_glyphs[glyph], scale, renumbered))
        metrics.append(tuple(round(value * scale) for value in donor_metrics[glyph]))
    mapping.update(
        (code, renumbered[lent[code]]) for code in codes if code in lent and code not in mapping
    )
    outlines, places = b"", []
    for glyph in glyphs:
        places.append(len(outlines))
        outlines += glyph + bytes(-len(glyph) % 4)
    places.append(len(outlines))
    head = bytearray(tables["head"])
    struct.pack_into(">h", head, 50, 1)
    hhea = bytearray(tables["hhea"])
    struct.pack_into(">H", hhea, 10, max(advance for advance, _ in metrics))
    struct.pack_into(">H", hhea, 34, len(metrics))
    maxp = bytearray(tables["maxp"])
    struct.pack_into(">H", maxp, 4, len(glyphs))
    for place in (6, 8, 10, 12, 28, 30):
        values = (struct.unpack_from(">H", t["maxp"], place)[0] for t in (tables, donor))
        struct.pack_into(">H", maxp, place, max(values))
    os2 = bytearray(tables["OS/2"])
    # The first words of the scripts and of the code pages that the face covers.
    for place in (42, 78):
        covered = (struct.unpack_from(">I", t["OS/2"], place)[0] for t in (tables, donor))
        struct.pack_into(">I", os2, place, functools.reduce(operator.or_, covered))
    merged = {
        tag: data for tag, data in tables.items() if tag not in ("hdmx", "LTSH", "VDMX", "DSIG")
    }
    return {
        **merged,
        "cmap": _cmap_table(mapping),
        "glyf": outlines,
        "loca": struct.pack(f">{len(places)}I", *places),
        "hmtx": b"".join(struct.pack(">Hh", *pair) for pair in metrics),
        "head": bytes(head),
        "hhea": bytes(hhea),
        "maxp": bytes(maxp),
        "OS/2": bytes(os2),
        # Version 3 names no glyphs.
        "post": struct.pack(">I", 0x30000) + tables["post"][4:32],
    }


def stand_in(source, index, face, bold, letters=None):
    tables = _tables(source.read_bytes(), index)
    if letters:
        tables = with_letters(tables, _tables(letters.read_bytes(), 0), THAI)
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
        letters = SYSTEM_FONTS / THAI_LETTERS[file] if file in THAI_LETTERS else None
        (folder / file).write_bytes(stand_in(SYSTEM_FONTS / source, index, face, bold, letters))
