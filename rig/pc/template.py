"""The Wine prefix that every simulated PC starts from. Made once, then laid under an overlay."""

import fcntl
import functools
import hashlib
import os
import shutil
import subprocess
from pathlib import Path

from rig.pc import fonts

WINE_LIBRARIES = Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows")
USER = "user"

# The DLLs that rig/windows/loader has proxies for.
PROXIED = ["version", "cfgmgr32"]

ENVIRONMENT = {
    "PATH": "/usr/bin:/usr/sbin",
    "LANG": "C.UTF-8",
    "USER": USER,
    "WINEDEBUG": "-all",
    "WINEDLLOVERRIDES": "mscoree,mshtml=;winedbg.exe,winemenubuilder.exe=d",
}

SETTINGS = [
    # A virtual desktop brings what a window manager would: focus, a task bar and a tray.
    (r"HKCU\Software\Wine\Explorer", "Desktop", "shell"),
    *((r"HKCU\Software\Wine\DllOverrides", name, "native,builtin") for name in PROXIED),
]


def _query(environment, key, name):
    """A value as `wine reg query` shows it: its type and its data."""
    answer = subprocess.run(
        ["wine", "reg", "query", key, "/v", name],
        env=environment,
        check=True,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
    ).stdout
    # "    NAME    TYPE    DATA", the data of a list joined by "\0"
    line = next(line for line in answer.splitlines() if line.strip().startswith(name))
    _, kind, data = line.strip().split("    ", 2)
    return kind, data


def _show_system_texts_in_segoe_ui(run, environment):
    """Windows draws titles, menus and message boxes in Segoe UI, which has Hebrew, and links it to
    the CJK faces; Wine draws them in its Tahoma, which has neither."""
    metrics = r"HKCU\Control Panel\Desktop\WindowMetrics"
    face = "Segoe UI".encode("utf-16-le").ljust(64, b"\0")
    for name in ("CaptionFont", "SmCaptionFont", "MenuFont", "MessageFont", "StatusFont"):
        _, data = _query(environment, metrics, name)
        font = bytearray.fromhex(data)
        font[28:92] = face
        run("wine", "reg", "add", metrics, "/v", name, "/t", "REG_BINARY", "/d", font.hex(), "/f")
    links = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink"
    _, data = _query(environment, links, "Tahoma")
    run("wine", "reg", "add", links, "/v", "Segoe UI", "/t", "REG_MULTI_SZ", "/d", data, "/f")


def _build(prefix):
    shutil.rmtree(prefix, ignore_errors=True)
    environment = {
        **ENVIRONMENT,
        "WINEPREFIX": str(prefix),
        "HOME": "/nonexistent",
        "XDG_RUNTIME_DIR": "/run",
    }

    def run(*command):
        subprocess.run(command, env=environment, check=True, stdin=subprocess.DEVNULL)

    run("wine", "wineboot", "--init")
    run("wine", "winecfg", "-v", "win11")
    for key, name, value in SETTINGS:
        run("wine", "reg", "add", key, "/v", name, "/d", value, "/f")
    fonts.write(prefix / "drive_c/windows/Fonts")
    _show_system_texts_in_segoe_ui(run, environment)
    run("wineserver", "--wait")
    (prefix / ".update-timestamp").write_text("disable\n")

    # Wine loads a copy of its own DLL under another name only once the mark on it is gone.
    for name in PROXIED:
        image = (WINE_LIBRARIES / f"{name}.dll").read_bytes()
        unmarked = image.replace(b"Wine builtin DLL", bytes(16), 1)
        (prefix / f"drive_c/windows/system32/wine_{name}.dll").write_bytes(unmarked)


@functools.cache
def prepare():
    """The template's folder. It is shared between checkouts, under a hash of what made it."""
    recipe = b"".join(
        path.read_bytes()
        for path in [Path(__file__), Path(fonts.__file__), WINE_LIBRARIES / "ntdll.dll"]
    )
    prefix = Path("/opt/rig", f"prefix-{hashlib.sha256(recipe).hexdigest()[:12]}")
    with open(prefix.with_suffix(".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not prefix.with_suffix(".done").exists():
            print("== Making the simulated PC's Windows folder (once)", flush=True)
            _build(prefix)
            os.sync()
            prefix.with_suffix(".done").touch()
    return prefix
