"""The zip for Windows: what is in it, how its programs are built, and that they run from it."""

import re
import shutil
import struct
import subprocess
import zipfile

import pytest

from rig.pc import wait_for
from rig.pc.app import MAIN_WINDOW, SETUP
from rig.pc.pc import BUILD
from tools import package as packaging

PROGRAMS = ["PelmarControl", "PelmarMicSetup", "PelmarVirtualDisplayService", "PelmarWindows"]
VERSION = (0, 1, 0, 0)
# ASLR with a 64-bit address space, and DEP.
HARDENED = 0x20 | 0x40 | 0x100
RELOCS_STRIPPED = 0x1
# What the programs may import: libraries that every Windows 10 has. A runtime library of the
# compiler would have to travel with the programs.
WINDOWS = {
    "advapi32", "bcrypt", "cfgmgr32", "comctl32", "comdlg32", "crypt32", "d3d11", "dbghelp",
    "dwmapi", "dxgi", "gdi32", "gdiplus", "imm32", "iphlpapi", "kernel32", "mf", "mfplat",
    "mfreadwrite", "mmdevapi", "msdmo", "ncrypt", "ntdll", "ole32", "oleaut32", "powrprof",
    "propsys", "secur32", "setupapi", "shell32", "shlwapi", "ucrtbase", "user32", "userenv",
    "uxtheme", "version", "winhttp", "winmm", "wintrust", "ws2_32", "wtsapi32", "dnsapi",
    "mswsock", "wevtapi", "winspool", "d3dcompiler_47", "dcomp", "evr", "hid", "avrt",
    "ksuser", "msvcrt", "dwrite", "d2d1", "wininet", "rpcrt4", "wldap32", "netapi32", "credui",
}  # fmt: skip


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    folder = tmp_path_factory.mktemp("package")
    programs = [BUILD / f"bin/{name}.exe" for name in PROGRAMS]
    package, symbols = packaging.write(programs, folder)
    with zipfile.ZipFile(package) as opened:
        opened.extractall(folder / "unpacked")
    with zipfile.ZipFile(symbols) as opened:
        opened.extractall(folder / "symbols")
    return folder


def headers(image):
    """The COFF characteristics and symbol count, and the optional header's DLL characteristics
    and base relocation directory size, of a PE32+ image."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    assert image[pe : pe + 4] == b"PE\0\0"
    symbols, _, characteristics = struct.unpack_from("<IHH", image, pe + 12)
    optional = pe + 24
    assert struct.unpack_from("<H", image, optional)[0] == 0x20B
    dll = struct.unpack_from("<H", image, optional + 70)[0]
    relocations = struct.unpack_from("<I", image, optional + 112 + 5 * 8 + 4)[0]
    return characteristics, symbols, dll, relocations


def test_the_package_holds_the_stripped_programs_and_the_licences(package):
    names = sorted(p.name for p in (package / "unpacked").iterdir())
    assert names == sorted([*(f"{name}.exe" for name in PROGRAMS), "licences"])
    licences = {p.stem for p in (package / "unpacked/licences").iterdir()}
    assert licences == set(packaging.LICENCES)
    assert all(p.stat().st_size > 200 for p in (package / "unpacked/licences").iterdir())
    for name in PROGRAMS:
        stripped = (package / f"unpacked/{name}.exe").read_bytes()
        full = (package / f"symbols/{name}.exe").read_bytes()
        assert headers(stripped)[1] == 0 and b".debug_" not in stripped, name
        assert b".debug_line" in full and len(full) > len(stripped), name


@pytest.mark.parametrize("name", PROGRAMS)
def test_each_program_is_hardened_versioned_and_needs_only_windows(package, name):
    program = package / f"unpacked/{name}.exe"
    image = program.read_bytes()
    characteristics, _, dll, relocations = headers(image)
    assert dll & HARDENED == HARDENED
    # Without its relocations a program cannot move, whatever its flags say.
    assert not characteristics & RELOCS_STRIPPED and relocations > 0

    dump = subprocess.check_output(["llvm-objdump-19", "-p", program], text=True)
    imported = {n.lower().removesuffix(".dll") for n in re.findall(r"DLL Name: (\S+)", dump)}
    assert imported and {n for n in imported if not n.startswith("api-ms-win-")} <= WINDOWS

    # VS_FIXEDFILEINFO: its signature, structure version, then the file version.
    at = image.index(struct.pack("<II", 0xFEEF04BD, 0x10000))
    ms, ls = struct.unpack_from("<II", image, at + 8)
    assert (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF) == VERSION
    assert f"{name}.exe".encode("utf-16-le") in image


def test_the_programs_run_from_the_unpacked_package_on_a_fresh_pc(pc, package):
    folder = r"C:\Unpacked Pelmar"
    target = pc.path(folder)
    target.mkdir()
    for name in PROGRAMS:
        (target / f"{name}.exe").write_bytes((package / f"unpacked/{name}.exe").read_bytes())

    def start(name, *arguments):
        command = " ".join([rf'"{folder}\{name}.exe"', *arguments])
        return pc.agent.call("start_process", command=command)

    def exit_code(started):
        wait_for(lambda: pc.agent.call("exit_code", handle=started["handle"]) is not None, name)
        return pc.agent.call("exit_code", handle=started["handle"])

    pc.registry.set(SETUP, ReviewedVersion=1)
    started = start("PelmarWindows", "--smoke-test")
    pc.wait_for_window(class_name=MAIN_WINDOW, pid=started["pid"]).close()
    assert exit_code(started) == 0

    # Each of the others refuses a command line that it does not know with its own code, which
    # only a program that loaded and reached its entry point can give.
    for name, code in [("PelmarControl", 2), ("PelmarVirtualDisplayService", 2)]:
        assert exit_code(start(name, "--unknown")) == code, name

    # The microphone setup runs the cable's installer that lies beside it.
    (target / "cable").mkdir()
    shutil.copy(BUILD / "rig/VBCABLE_Setup_x64.exe", target / "cable")
    pc.stand_in.set("cable-installer-exit", 1603)
    assert exit_code(start("PelmarMicSetup")) == 1603
    (run,) = pc.stand_in.events("cable-installer")
    assert run["folder"] == rf"{folder}\cable"

    # The service runs as one from there.
    pc.stand_in.set("elevated", True)
    pc.registry.set(
        r"HKLM\SOFTWARE\Pelmar\Deployment",
        VirtualDisplayHardwareId=r"Root\RigDisplay",
        VirtualDisplayDriverPipe=r"\\.\pipe\RigDisplayDriver",
    )
    service = "PelmarVirtualDisplay"
    binary = rf'"{folder}\PelmarVirtualDisplayService.exe" --service'
    assert pc.run("sc", "create", service, "binpath=", binary).returncode == 0
    pc.run("sc", "start", service)
    wait_for(lambda: "RUNNING" in pc.run("sc", "query", service).stdout, "the service to run")
    pc.run("sc", "stop", service)
    wait_for(lambda: "STOPPED" in pc.run("sc", "query", service).stdout, "the service to stop")
