"""Preparing the PC: optional components, readiness and the setup logs, on the real application."""

import hashlib

import pytest

from rig.pc import wait_for
from rig.pc.app import App, Id, english
from rig.pc.installer import gamepad_installer
from rig.pc.pc import PROGRAM_FOLDER

DEPLOYMENT = r"HKLM\SOFTWARE\Pelmar\Deployment"
GAMEPAD = 128
GAMEPAD_INSTALLER = rf"{PROGRAM_FOLDER}\components\ViGEmBus_1.22.0_x64_x86_arm64.exe"
GAMEPAD_RUNS = rf"{PROGRAM_FOLDER}\components\gamepad-installer-runs.log"


def deliver_gamepad_installer(pc, changed=False):
    image = gamepad_installer()
    pc.registry.set(
        DEPLOYMENT,
        GamepadInstallerBytes=len(image),
        GamepadInstallerSha256=hashlib.sha256(image).hexdigest(),
    )
    if changed:
        image = bytearray(image)
        image[len(image) // 2] ^= 1
    target = pc.path(GAMEPAD_INSTALLER)
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(bytes(image))


def test_the_delivered_gamepad_installer_runs_and_the_row_follows_the_bus(pc):
    deliver_gamepad_installer(pc)
    app = App(pc)
    app.press(Id.SETTINGS)
    app.wait_for_text(english("게임패드 구성 요소가 필요해요. 아래 설치 버튼으로 준비하세요."))
    app.press(GAMEPAD)
    wait_for(lambda: pc.path(GAMEPAD_RUNS).exists(), "the installer to start")
    assert "/norestart" in pc.path(GAMEPAD_RUNS).read_text()
    app.wait_for_text(english("게임패드 구성 요소가 설치되어 있어요."))


def test_a_gamepad_installer_with_one_changed_byte_never_starts(pc):
    deliver_gamepad_installer(pc, changed=True)
    app = App(pc)
    app.press(Id.SETTINGS)
    app.press(GAMEPAD)
    app.wait_for_text(
        english("게임패드 구성 요소를 확인하지 못했어요. 펠마르 설치파일로 복구한 뒤 다시 시도해 주세요.")
    )
    assert not pc.path(GAMEPAD_RUNS).exists()
    assert english("게임패드 구성 요소가 설치되어 있어요.") not in app.texts()
