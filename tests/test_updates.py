"""Signed updates: the feed, the staging and the update helper, on the real application."""

import json
import struct

import pytest
from aiohttp import web

from rig.pc import wait_for
from rig.pc.app import MAIN_WINDOW, App, Id, english
from rig.pc.installer import FIXED_FILE_INFO, installer
from rig.pc.pc import BUILD, PROGRAM_FOLDER
from rig.service.updates import FEED_PATH, UpdateKey, publish

UPDATE = 180
CURRENT, NEWER = "0.1.0.0", "0.1.0.1"
APP_ID = "PelmarRig"
DEPLOYMENT = r"HKLM\SOFTWARE\Pelmar\Deployment"
UNINSTALL = rf"HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\{APP_ID}_is1"
INSTALLER_LOG = rf"{PROGRAM_FOLDER}\installer-runs.log"

CHECK_FAILED = "업데이트 서버에 연결하거나 서명을 확인하지 못했어요."
STAGING_FAILED = "업데이트를 다운로드하거나 검증하지 못했어요."
READY = "업데이트가 준비됐어요. 원격 접속을 마친 뒤 설치할 수 있어요."


@pytest.fixture
def key():
    return UpdateKey()


def installed_version(pc):
    """None while the installer has the program out of place or half written."""
    try:
        image = pc.path(rf"{PROGRAM_FOLDER}\PelmarWindows.exe").read_bytes()
    except FileNotFoundError:
        return None
    at = image.find(FIXED_FILE_INFO)
    if at < 0 or len(image) < at + 16:
        return None
    high, low = struct.unpack_from("<II", image, at + 8)
    return f"{high >> 16}.{high & 0xFFFF}.{low >> 16}.{low & 0xFFFF}"


def installer_runs(pc):
    log = pc.path(INSTALLER_LOG)
    return log.read_text().splitlines() if log.exists() else []


def deploy(pc, key, public_key=None):
    """Lays the application down as an installer would, trusting `key`."""
    # A real file: the installer replaces it, and it must not write into the build.
    pc.install(BUILD / "bin/PelmarWindows.exe")
    settings = {"InstallerAppId": APP_ID}
    if public_key is not False:
        settings["UpdatePublicKey"] = public_key or key.public_text
    pc.registry.set(DEPLOYMENT, **settings)
    pc.registry.set(UNINSTALL, InstallLocation=PROGRAM_FOLDER, DisplayVersion=CURRENT)


def open_updates(pc):
    app = App(pc)
    app.press(Id.SETTINGS)
    return app


def stage(app):
    app.wait_for_text(NEWER)
    app.press(UPDATE)
    app.wait_for_text(english(READY))


def hosting(service):
    return [device for device in list(service.state.devices.values()) if device.hosting]


def test_a_signed_update_is_installed_and_the_new_version_resumes_sharing(pc, service, key):
    deploy(pc, key)
    publish(service, key, NEWER, installer(NEWER))
    app = App(pc)
    app.sign_in(service)
    app.press(Id.HOME)
    app.wait_for_text(english("연결할 준비가 됐어요"))
    wait_for(lambda: hosting(service), "remote access to be on")
    app.press(Id.SETTINGS)
    stage(app)
    app.press(UPDATE)
    app.wait()
    assert not hosting(service)
    wait_for(lambda: installed_version(pc) == NEWER, "the new version to be installed")
    (run,) = installer_runs(pc)
    assert "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP-" in run
    assert f'/DIR="{PROGRAM_FOLDER}"' in run
    wait_for(
        lambda: [w for w in pc.windows(class_name=MAIN_WINDOW) if w.pid != app.pid],
        "the new version's window",
    )
    wait_for(lambda: hosting(service), "the new version to resume remote access")
    assert service.statuses("GET /downloads/*") == [200]


def test_a_failed_installer_brings_the_old_version_back_with_an_error(pc, service, key):
    deploy(pc, key)
    publish(service, key, NEWER, installer(NEWER, exit_code=3))
    app = open_updates(pc)
    stage(app)
    app.press(UPDATE)
    app.wait()
    error = pc.wait_for_window(text=english("Pelmar 업데이트"))
    assert len(installer_runs(pc)) == 1
    assert installed_version(pc) == CURRENT
    wait_for(
        lambda: [w for w in pc.windows(class_name=MAIN_WINDOW) if w.pid != app.pid],
        "the old version's window",
    )
    assert error.pid != app.pid


def wrong_key(service, key):
    publish(service, UpdateKey(), NEWER, installer(NEWER))


def redirect(service, key):
    publish(service, key, NEWER, installer(NEWER))

    async def moved(request, handler):
        raise web.HTTPFound("/downloads/elsewhere.json")

    service.intercept(f"GET {FEED_PATH}", moved)


def oversized(service, key):
    manifest = publish(service, key, NEWER, installer(NEWER))
    document = key.envelope(manifest)
    service.state.update_files[FEED_PATH] = document + b" " * (32769 - len(document))


def changed_byte(service, key):
    """The signed manifest with one byte of its body changed."""
    manifest = publish(service, key, NEWER, installer(NEWER))
    document = json.loads(key.envelope(manifest))
    body = document["body"]
    at = len(body) // 2
    document["body"] = body[:at] + ("B" if body[at] != "B" else "C") + body[at + 1 :]
    service.state.update_files[FEED_PATH] = json.dumps(document).encode()


@pytest.mark.parametrize(
    "feed,public_key,status",
    [
        (wrong_key, None, CHECK_FAILED),
        (changed_byte, None, CHECK_FAILED),
        (redirect, None, CHECK_FAILED),
        (oversized, None, CHECK_FAILED),
        (
            lambda service, key: publish(service, key, CURRENT, installer(CURRENT)),
            None,
            "최신 버전을 사용하고 있어요.",
        ),
        (
            lambda service, key: publish(service, key, "0.0.9.9", installer("0.0.9.9")),
            None,
            "최신 버전을 사용하고 있어요.",
        ),
        (
            lambda service, key: publish(service, key, NEWER, installer(NEWER)),
            False,
            "업데이트 설정을 확인하지 못했어요.",
        ),
    ],
    ids=[
        "wrong-key",
        "changed-byte",
        "redirect",
        "oversized",
        "same-version",
        "older-version",
        "no-key",
    ],
)
def test_an_untrusted_or_stale_feed_offers_nothing(pc, service, key, feed, public_key, status):
    deploy(pc, key, public_key)
    feed(service, key)
    app = open_updates(pc)
    if public_key is not False:
        wait_for(lambda: service.statuses(f"GET {FEED_PATH}"), "the automatic check")
        app.press(UPDATE)
    app.wait_for_text(english(status))
    assert not service.requests("GET /downloads/*")
    assert not installer_runs(pc)


def test_an_installer_with_one_changed_byte_is_never_staged(pc, service, key):
    deploy(pc, key)
    manifest = publish(service, key, NEWER, installer(NEWER))
    changed = bytearray(service.state.update_files[manifest["path"]])
    changed[len(changed) // 2] ^= 1
    service.state.update_files[manifest["path"]] = bytes(changed)
    app = open_updates(pc)
    app.wait_for_text(NEWER)
    app.press(UPDATE)
    app.wait_for_text(english(STAGING_FAILED))
    assert service.statuses("GET /downloads/*") == [200]
    assert not installer_runs(pc)


def test_a_redirected_installer_download_is_never_followed(pc, service, key):
    deploy(pc, key)
    manifest = publish(service, key, NEWER, installer(NEWER))
    elsewhere = "/downloads/PelmarWindows-9.9.9.9-x64-Setup.exe"
    service.state.update_files[elsewhere] = service.state.update_files[manifest["path"]]

    async def moved(request, handler):
        raise web.HTTPFound(elsewhere)

    service.intercept(f"GET {manifest['path']}", moved)
    app = open_updates(pc)
    app.wait_for_text(NEWER)
    app.press(UPDATE)
    app.wait_for_text(english(STAGING_FAILED))
    assert len(service.requests(f"GET {manifest['path']}")) == 1
    assert not service.requests(f"GET {elsewhere}")
    assert not [p for p in (pc.app_data / "updates").glob("*") if p.is_dir()]
    assert not installer_runs(pc)


def test_a_staged_installer_swapped_after_the_check_is_never_run(pc, service, key):
    deploy(pc, key)
    publish(service, key, NEWER, installer(NEWER))
    app = open_updates(pc)
    stage(app)
    (staged,) = [p for p in (pc.app_data / "updates").iterdir() if p.is_dir()]
    swapped = bytearray((staged / "Setup.exe").read_bytes())
    swapped[-20] ^= 1
    (staged / "Setup.exe").write_bytes(bytes(swapped))
    app.press(UPDATE)
    app.wait_for_text(english("업데이트 설치를 준비하지 못했어요. 다시 시도해 주세요."))
    assert app.exit_code() is None
    assert not installer_runs(pc)
    assert installed_version(pc) == CURRENT
