"""Packs the built programs for Windows, with the licences of what is linked into them."""

import subprocess
import tempfile
import zipfile
from pathlib import Path

SOURCES = Path("/opt/sources")
DEBIAN = Path("/usr/share/doc")
LICENCES = {
    "abseil": SOURCES / "third_party/abseil-cpp/LICENSE",
    "boringssl": SOURCES / "third_party/boringssl/src/LICENSE",
    "crc32c": SOURCES / "third_party/crc32c/src/LICENSE",
    "gcc-runtime": DEBIAN / "gcc-mingw-w64-base/copyright",
    "libsrtp": SOURCES / "third_party/libsrtp/LICENSE",
    "libvpx": SOURCES / "third_party/libvpx/source/libvpx/LICENSE",
    "libyuv": SOURCES / "third_party/libyuv/LICENSE",
    "mingw-w64": DEBIAN / "mingw-w64-common/copyright",
    "miniupnpc": SOURCES / "miniupnpc/LICENSE",
    "nlohmann-json": DEBIAN / "nlohmann-json3-dev/copyright",
    "nv-codec-headers": DEBIAN / "libffmpeg-nvenc-dev/copyright",
    "opus": SOURCES / "third_party/opus/src/COPYING",
    "pretendard": DEBIAN / "fonts-pretendard/copyright",
    "webrtc": SOURCES / "third_party/webrtc/LICENSE",
    "webrtc-patents": SOURCES / "third_party/webrtc/PATENTS",
}


def _archive(path):
    return zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, strict_timestamps=False)


def write(programs, folder):
    """Returns the package, and the archive of the same programs with their symbols."""
    package_path, symbols_path = folder / "Pelmar.zip", folder / "Pelmar-symbols.zip"
    with _archive(package_path) as package, _archive(symbols_path) as symbols:
        for program in programs:
            with tempfile.NamedTemporaryFile() as stripped:
                subprocess.run(["llvm-strip-19", "-o", stripped.name, program], check=True)
                package.write(stripped.name, program.name)
            symbols.write(program, program.name)
        for name, licence in LICENCES.items():
            package.write(licence, f"licences/{name}.txt")
    return package_path, symbols_path
