"""Stand-ins for the product installer: the rig's installer program with a payload appended."""

import datetime
import struct
import subprocess
import tempfile
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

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


def signed(image):
    """The program signed with a throw-away certificate, as a vendor would sign its installer."""
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Rig Installer Vendor")])
    now = datetime.datetime.now(datetime.timezone.utc)
    certificate = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CODE_SIGNING]), critical=False)
        .sign(key, hashes.SHA256())
    )
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        (folder / "cert.pem").write_bytes(certificate.public_bytes(serialization.Encoding.PEM))
        (folder / "key.pem").write_bytes(
            key.private_bytes(
                serialization.Encoding.PEM,
                serialization.PrivateFormat.PKCS8,
                serialization.NoEncryption(),
            )
        )
        (folder / "in.exe").write_bytes(image)
        subprocess.run(
            ["osslsigncode", "sign", "-certs", folder / "cert.pem", "-key", folder / "key.pem"]
            + ["-h", "sha256", "-in", folder / "in.exe", "-out", folder / "out.exe"],
            check=True,
            capture_output=True,
        )
        return (folder / "out.exe").read_bytes()


def gamepad_installer():
    return signed((BUILD / "rig/gamepad_installer_stand_in.exe").read_bytes())
