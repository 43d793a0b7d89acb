"""Stand-ins for the product installer: the rig's installer program with a payload appended."""

import struct

from rig.pc.pc import BUILD

# The signature and structure version that open VS_FIXEDFILEINFO; code may hold the first alone.
FIXED_FILE_INFO = struct.pack("<II", 0xFEEF04BD, 0x00010000)
MARK = b"PELMARST"


def with_version(image, version):
    """A copy of a program whose file version reads `version` (a.b.c.d)."""
    a, b, c, d = map(int, version.split("."))
    at = image.index(FIXED_FILE_INFO)
    patched = bytearray(image)
    patched[at + 8 : at + 16] = struct.pack("<II", (a << 16) | b, (c << 16) | d)
    return bytes(patched)


def installer(version, payload_version=None, exit_code=0):
    """An installer of `version` that installs PelmarWindows.exe as `payload_version`."""
    program = (BUILD / "bin/PelmarWindows.exe").read_bytes()
    payload = with_version(program, payload_version or version) if exit_code == 0 else b""
    image = with_version((BUILD / "rig/installer_stand_in.exe").read_bytes(), version)
    return image + payload + struct.pack("<IQ", exit_code, len(payload)) + MARK
