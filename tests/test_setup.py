"""Preparing the PC: optional components, readiness and the setup logs, on the real application."""

import hashlib
import time
from io import BytesIO

import pytest
from PIL import Image

from rig.pc import wait_for
from rig.pc.app import MAIN_WINDOW, PREFERENCES, App, Id, Process, english
from rig.pc.installer import gamepad_installer
from rig.pc.pc import BUILD, PROGRAM_FOLDER
from rig.peers.viewer import FILES_HELLO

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
        english(
            "게임패드 구성 요소를 확인하지 못했어요. 펠마르 설치파일로 복구한 뒤 다시 시도해 주세요."
        )
    )
    assert not pc.path(GAMEPAD_RUNS).exists()
    assert english("게임패드 구성 요소가 설치되어 있어요.") not in app.texts()


SETUP_WINDOW = "PelmarWindowsSetup"
SETUP = r"HKCU\Software\PelmarWindows\Setup"
INSTALL_SELECTED, RECHECK_INSTALL, DETAILS, INSTALL_LATER, COPY_ERROR = 172, 173, 176, 7301, 7302
RECHECK_READINESS = 141


class Preparation:
    """The PC-preparation window of a fresh profile."""

    def __init__(self, pc):
        self.pc = pc
        self.process = Process(pc)
        self.window = pc.wait_for_window(class_name=SETUP_WINDOW, pid=self.process.pid)

    def control(self, id):
        return wait_for(
            lambda: self.window.child(id=id, visible=True, enabled=True), f"control {id}"
        )

    def press(self, id):
        self.pc.click(self.control(id))

    def texts(self):
        return [c.text for c in self.window.children(visible=True) if c.text]

    def wait_for_text(self, part):
        return wait_for(lambda: [t for t in self.texts() if part in t], f"the text {part!r}")[0]

    def log(self):
        path = self.pc.app_data / "component-setup.log"
        return path.read_text().splitlines() if path.exists() else []


def test_a_fresh_profile_is_prepared_before_the_main_window(pc):
    preparation = Preparation(pc)
    preparation.wait_for_text(english("미설치"))
    preparation.wait_for_text(english("선택 기능 설치"))
    # The details hold what the check found of this PC.
    preparation.press(DETAILS)
    preparation.wait_for_text(english("화면 · "))
    assert pc.registry.get(SETUP, "ReviewedVersion") is None
    preparation.press(INSTALL_LATER)
    wait_for(lambda: pc.registry.get(SETUP, "ReviewedVersion") == 2, "the preparation to be saved")
    pc.wait_for_window(class_name=MAIN_WINDOW, pid=preparation.process.pid)
    assert preparation.log() == []


def test_installing_shows_and_logs_each_component(pc):
    deliver_gamepad_installer(pc)
    preparation = Preparation(pc)
    preparation.wait_for_text(english("선택 기능 설치"))
    preparation.press(INSTALL_SELECTED)
    wait_for(lambda: pc.path(GAMEPAD_RUNS).exists(), "the gamepad installer")
    preparation.wait_for_text(english("설치 확인됨"))
    # The display package is not delivered on this PC, so its start fails and is logged.
    preparation.wait_for_text(english("설치 실패"))
    preparation.wait_for_text(english("설치 다시 시도"))
    (line,) = preparation.log()
    assert "component=display stage=launch reason=installer_error code=31" in line
    preparation.press(COPY_ERROR)
    preparation.wait_for_text(english("최근 설치 오류를 복사했어요."))
    # The message stands until the state changes; then the page describes the state again.
    preparation.press(DETAILS)
    preparation.press(RECHECK_INSTALL)
    preparation.wait_for_text(
        english(
            "설치를 다시 시도하거나 건너뛸 수 있어요. ‘최근 설치 오류 복사’에서 오류를 확인하세요."
        )
    )
    assert english("최근 설치 오류를 복사했어요.") not in preparation.texts()
    preparation.press(INSTALL_LATER)
    wait_for(lambda: pc.registry.get(SETUP, "ReviewedVersion") == 2, "the preparation to be saved")


def test_a_changed_gamepad_installer_fails_in_the_window_without_starting(pc):
    deliver_gamepad_installer(pc, changed=True)
    preparation = Preparation(pc)
    preparation.wait_for_text(english("선택 기능 설치"))
    preparation.press(INSTALL_SELECTED)
    preparation.wait_for_text(english("설치 실패"))
    (line,) = preparation.log()
    assert "component=gamepad stage=launch reason=installer_error code=31" in line
    assert not pc.path(GAMEPAD_RUNS).exists()
    assert pc.registry.get(SETUP, "ReviewedVersion") is None


POWERSHELL = r"C:\windows\system32\WindowsPowerShell\v1.0\powershell.exe"
DISPLAY_PACKAGE = rf"{PROGRAM_FOLDER}\components\display"


def deliver_display_script(pc, script):
    """The display package with this script, and a shell that runs it (see display_script_host)."""
    folder = pc.path(DISPLAY_PACKAGE)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "install-display-component.ps1").write_text(script)
    shell = pc.path(POWERSHELL)
    shell.unlink(missing_ok=True)
    shell.symlink_to(BUILD / "rig/display_script_host.exe")


DISPLAY_SERVICE = "PelmarVirtualDisplay"
DRIVER_KEY = r"HKLM\SOFTWARE\RigDisplayMaker\RigDisplay"
DISPLAY_SERVICE_PROGRAM = rf"{PROGRAM_FOLDER}\PelmarVirtualDisplayService.exe"
# What the driver's package does when it installs: the service that owns the display device, and
# the driver's settings naming the folder it runs from.
INSTALL_DISPLAY_DRIVER = f"""
sc.exe create {DISPLAY_SERVICE} binpath= "\\"{DISPLAY_SERVICE_PROGRAM}\\" --service"
reg.exe add {DRIVER_KEY} /v VDDPATH /t REG_SZ /d "{PROGRAM_FOLDER}" /f
reg.exe add {DRIVER_KEY} /v PelmarOwner /t REG_DWORD /d 1 /f
reg.exe add {DRIVER_KEY} /v PelmarDisplayRevision /t REG_DWORD /d 2 /f
sc.exe start {DISPLAY_SERVICE}
"""


def deploy_display_driver(pc):
    """The deployment settings for the rig's display driver, and the settings file it reads."""
    pc.registry.set(
        DEPLOYMENT,
        VirtualDisplayHardwareId=r"Root\RigDisplay",
        VirtualDisplayDriverPipe=r"\\.\pipe\RigDisplayDriver",
        VirtualDisplayDriverKey=r"RigDisplayMaker\RigDisplay",
    )
    pc.path(rf"{PROGRAM_FOLDER}\vdd_settings.xml").write_bytes(
        b"<vdd_settings>\r\n<resolutions>\r\n<resolution><width>1280</width><height>720</height>"
        b"<refresh_rate>60</refresh_rate></resolution>\r\n</resolutions>\r\n</vdd_settings>\r\n"
    )


@pytest.mark.parametrize(
    "exit_code,state,caption,record",
    [
        (28002, "기존 가상 디스플레이 감지", "설치 다시 시도", "installer reason=foreign_device"),
        (3010, "재부팅 필요 · PC를 다시 켠 뒤 확인해 주세요", "PC를 다시 시작해 주세요", None),
        # Ended well, but nothing is found within 15 s.
        (0, "설치 실패", "설치 다시 시도", "verify reason=not_detected"),
        # The user declined the script's own elevation prompt.
        (1223, "설치 취소됨", "설치 다시 시도", "installer reason=cancelled"),
    ],
    ids=["other-display-driver", "restart-needed", "not-detected", "declined"],
)
def test_the_display_scripts_outcome_shows_and_logs(pc, exit_code, state, caption, record):
    deliver_gamepad_installer(pc)
    deliver_display_script(pc, f"exit {exit_code}\n")
    preparation = Preparation(pc)
    preparation.wait_for_text(english("선택 기능 설치"))
    preparation.press(INSTALL_SELECTED)
    preparation.wait_for_text(english(state))
    preparation.wait_for_text(english(caption))
    (run,) = (pc.path(DISPLAY_PACKAGE) / "display-script-runs.log").read_text().splitlines()
    assert '-NoProfile -ExecutionPolicy Bypass -File "' in run
    assert run.endswith('install-display-component.ps1" -Action Install')
    if record:
        (line,) = preparation.log()
        assert f"component=display stage={record} code={exit_code}" in line
    else:
        assert preparation.log() == []
    # Either way the user may go on without the display.
    preparation.press(INSTALL_LATER)
    wait_for(lambda: pc.registry.get(SETUP, "ReviewedVersion") == 2, "the preparation to be saved")


def test_one_press_installs_both_components_and_the_preparation_ends(pc):
    deliver_gamepad_installer(pc)
    deploy_display_driver(pc)
    deliver_display_script(pc, INSTALL_DISPLAY_DRIVER + "exit 0\n")
    preparation = Preparation(pc)
    preparation.wait_for_text(english("선택 기능 설치"))
    preparation.press(INSTALL_SELECTED)
    wait_for(lambda: pc.path(GAMEPAD_RUNS).exists(), "the gamepad installer")
    # Both found: the preparation is saved and start-up goes on to the main window.
    pc.wait_for_window(class_name=MAIN_WINDOW, pid=preparation.process.pid)
    assert pc.registry.get(SETUP, "ReviewedVersion") == 2
    assert not pc.windows(class_name=SETUP_WINDOW)
    (run,) = (pc.path(DISPLAY_PACKAGE) / "display-script-runs.log").read_text().splitlines()
    assert run.endswith('install-display-component.ps1" -Action Install')
    assert preparation.log() == []
    # Ready components need no preparation window on the next fresh profile either.
    pc.kill(preparation.process.pid)
    preparation.process.wait()
    pc.registry.delete(SETUP)
    pc.registry.set(PREFERENCES, WelcomePending=0)
    again = Process(pc)
    pc.wait_for_window(class_name=MAIN_WINDOW, pid=again.pid)
    assert not pc.windows(class_name=SETUP_WINDOW)
    assert pc.registry.get(SETUP, "ReviewedVersion") == 2
    assert pc.registry.get(PREFERENCES, "WelcomePending") == 1


def test_the_preparation_window_follows_its_monitors_scale(pc):
    preparation = Preparation(pc)
    preparation.wait_for_text(english("선택 기능 설치"))

    def height(id):
        top, bottom = preparation.control(id).rect[1::2]
        return bottom - top

    button, frame = height(INSTALL_SELECTED), preparation.window.rect
    pc.stand_in.set("monitor-dpi", 120)
    preparation.window.change_dpi(120)
    wait_for(lambda: height(INSTALL_SELECTED) >= button * 1.2, "the button at the new scale")
    # Moved to the place that Windows suggested.
    left, top, right, bottom = pc.windows(handle=preparation.window.handle)[0].rect
    assert (left, top) == tuple(frame[:2])
    assert right - left == (frame[2] - frame[0]) * 5 // 4
    pc.stand_in.set("monitor-dpi", None)
    preparation.window.change_dpi(96, previous=120)
    wait_for(lambda: height(INSTALL_SELECTED) == button, "the button back at its size")


def test_the_window_stays_while_an_installer_runs_and_a_second_start_brings_it_back(pc):
    deliver_gamepad_installer(pc)
    deliver_display_script(pc, "Start-Sleep -Seconds 4\nexit 1602\n")
    preparation = Preparation(pc)
    preparation.wait_for_text(english("선택 기능 설치"))
    preparation.press(INSTALL_SELECTED)
    wait_for(lambda: (pc.path(DISPLAY_PACKAGE) / "display-script-runs.log").exists(), "the script")
    preparation.window.close()
    # Another start while it is open ends at once and brings this one to the front.
    pc.start("notepad")
    wait_for(lambda: not pc.windows(handle=preparation.window.handle)[0].foreground, "notepad")
    assert Process(pc).wait() == 0
    wait_for(lambda: pc.windows(handle=preparation.window.handle)[0].foreground, "the window back")
    # The user declined the script's own elevation prompt; the window stayed open meanwhile.
    preparation.wait_for_text(english("설치 취소됨"))
    assert preparation.process.exit_code() is None
    (line,) = preparation.log()
    assert "component=display stage=installer reason=cancelled code=1602" in line
    # Closed without completing: the application ends without its main window.
    preparation.window.close()
    assert preparation.process.wait() == 0
    assert not pc.windows(class_name=MAIN_WINDOW)
    assert pc.registry.get(SETUP, "ReviewedVersion") is None


def test_declining_the_elevation_prompt_cancels_and_can_be_retried(pc):
    deliver_gamepad_installer(pc)
    pc.stand_in.fail("elevation-declined")
    preparation = Preparation(pc)
    preparation.wait_for_text(english("선택 기능 설치"))
    preparation.press(INSTALL_SELECTED)
    preparation.wait_for_text(english("설치 취소됨"))
    preparation.wait_for_text(english("설치 다시 시도"))
    (prompt,) = pc.stand_in.events("elevation-prompt")
    assert prompt["program"].endswith(r"\components\ViGEmBus_1.22.0_x64_x86_arm64.exe")
    assert prompt["parameters"] == "/qn /norestart" and prompt["declined"]
    (line,) = preparation.log()
    assert "component=gamepad stage=launch reason=cancelled code=1223" in line
    # The sequence stopped there: the display was not tried.
    assert not pc.path(GAMEPAD_RUNS).exists()
    assert english("설치 실패") not in preparation.texts()
    preparation.press(INSTALL_SELECTED)
    preparation.wait_for_text(english("설치 확인됨"))
    assert pc.path(GAMEPAD_RUNS).exists()


def test_declining_the_gamepad_installers_elevation_on_the_settings_page(pc):
    deliver_gamepad_installer(pc)
    pc.stand_in.fail("elevation-declined")
    app = App(pc)
    app.press(Id.SETTINGS)
    app.press(GAMEPAD)
    app.wait_for_text(english("구성 요소 설치를 취소했어요. 기존 설정은 유지돼요."))
    assert pc.stand_in.events("elevation-prompt")[0]["parameters"] == "/norestart"
    assert not pc.path(GAMEPAD_RUNS).exists()


INPUT_INSTALLER = rf"{PROGRAM_FOLDER}\components\PelmarInput-Setup.exe"
PELMAR = r"HKCU\Software\Pelmar"


SIGNED_OUT = english("같은 계정으로 로그인하면 별도 연결 승인 없이 사용할 수 있어요.")


def start_in_the_background(pc, notice):
    """The application, brought to the front only once the account thread has shown `notice`."""
    app = App(pc, "--background", visible=False)
    # Until it is in front the offer waits; the account's notices would cover its status line.
    wait_for(lambda: [c for c in app.window.children() if notice in c.text], "the account's notice")
    assert Process(pc).wait() == 0
    wait_for(lambda: app.window.foreground, "the window in front")
    app.press(Id.ACCOUNT)
    return app


def test_the_admin_control_is_offered_at_most_twice(pc):
    # An installer that ends without installing anything.
    target = pc.path(INPUT_INSTALLER)
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes((BUILD / "rig/display_script_host.exe").read_bytes())
    pc.stand_in.fail("elevation-declined")
    # The first run stores the default preferences.
    app = start_in_the_background(pc, english("접속 설정을 저장했어요."))
    app.wait_for_text(
        english("승인하지 않아 관리자 권한으로 실행된 게임은 원격으로 조작할 수 없어요.")
    )
    (prompt,) = pc.stand_in.events("elevation-prompt")
    assert prompt["program"].endswith(r"\components\PelmarInput-Setup.exe")
    assert prompt["parameters"] == "/NORESTART /SP- /SILENT"
    assert pc.registry.get(PELMAR, "ControlPromptCount") == 1
    assert app.quit() == 0
    # The next run asks once more; this time the user agrees, but the installer does not install.
    app = start_in_the_background(pc, SIGNED_OUT)
    app.wait_for_text(
        english(
            "관리자 권한 게임 조작 구성 요소를 설치하지 못했어요. 펠마르 설치파일로 다시 설치해 주세요."
        )
    )
    assert [p["declined"] for p in pc.stand_in.events("elevation-prompt")] == [True, False]
    assert pc.registry.get(PELMAR, "ControlPromptCount") == 2
    assert app.quit() == 0
    # Twice is all.
    app = start_in_the_background(pc, SIGNED_OUT)
    app.press(Id.SETTINGS)
    # The rows are filled on a tick after the one that would have offered it.
    app.wait_for_text(english("게임패드 구성 요소가 필요해요. 아래 설치 버튼으로 준비하세요."))
    assert len(pc.stand_in.events("elevation-prompt")) == 2
    assert pc.registry.get(PELMAR, "ControlPromptCount") == 2


def reports(service, kind):
    return [r for r in list(service.state.reports) if r["kind"] == kind]


def test_the_version_report_backs_off_until_the_service_echoes_it(pc, service):
    service.rewrite("POST /v1/device-version", lambda reply: {**reply, "build": "x"}, times=1)
    app = App(pc)
    app.sign_in(service)
    wait_for(
        lambda: len(reports(service, "version")) == 2,
        "the version to be reported again",
        timeout=100,
    )
    first, second = service.requests("POST /v1/device-version")
    assert second.time - first.time >= 59
    assert [r["version"] for r in reports(service, "version")] == ["0.1.0.0", "0.1.0.0"]
    assert reports(service, "version")[0]["build"] == "0"
    assert app.exit_code() is None
    texts = [str(r) for r in service.state.reports]
    texts += [p.read_text(errors="replace") for p in pc.app_data.glob("*.log")]
    for device in list(service.state.devices.values()):
        for text in texts:
            assert device.access_token not in text and device.refresh_token not in text
            assert "Bearer" not in text


def test_the_wallpaper_thumbnail_reaches_the_service_after_a_back_off(pc, service):
    pc.stand_in.set("wallpaper", {"path": "", "color": 0x00336699})
    service.fail("PUT /v1/device-wallpapers", 503, times=1)
    app = App(pc)
    app.sign_in(service)
    wait_for(lambda: service.state.wallpapers, "the thumbnail", timeout=100)
    first, second = service.requests("PUT /v1/device-wallpapers")[:2]
    assert second.time - first.time >= 59
    (image,) = service.state.wallpapers.values()
    picture = Image.open(BytesIO(image)).convert("RGB")
    assert picture.size == (1, 1)
    red, green, blue = picture.getpixel((0, 0))
    assert abs(red - 0x99) < 8 and abs(green - 0x66) < 8 and abs(blue - 0x33) < 8
    assert app.exit_code() is None


def test_a_wallpaper_that_the_service_forgot_is_sent_again_also_when_nothing_can_be_saved(
    pc, service
):
    served = []

    async def noted(request, handler):
        reply = await handler(request)
        served.append(time.time())
        return reply

    pc.stand_in.set("wallpaper", {"path": "", "color": 0x00336699})
    service.intercept("PUT /v1/device-wallpapers", noted, times=1)
    app = App(pc)
    app.sign_in(service)
    account = pc.app_data / "account.dpapi"
    wait_for(lambda: served and account.stat().st_mtime >= served[0], "the digest to be stored")
    assert app.quit() == 0
    # The service lost the picture, and the account file cannot be written (a folder stands
    # where its draft goes).
    (image,) = service.state.wallpapers.values()
    service.state.wallpapers.clear()
    (pc.app_data / "account.dpapi.new").mkdir()
    app = App(pc)
    wait_for(lambda: service.state.wallpapers, "the thumbnail again", timeout=30)
    assert list(service.state.wallpapers.values()) == [image]
    asked = service.requests("POST /v1/device-wallpapers")
    sent = service.requests("PUT /v1/device-wallpapers")
    assert len(asked) == 1 and len(sent) == 2 and asked[0].time < sent[1].time
    assert app.exit_code() is None


async def test_a_failure_is_reported_after_a_back_off_without_secrets(pc, service, phone):
    service.fail("POST /v1/windows/diagnostics", 503, times=1)
    app = App(pc)
    app.sign_in(service)
    app.press(Id.HOME)
    app.wait_for_text(english("연결할 준비가 됐어요"))
    (host,) = wait_for(
        lambda: [d for d in list(service.state.devices.values()) if d.hosting], "the host"
    )
    line = await phone.join(await phone.request_session(host.id))
    await line.greet(**FILES_HELLO)
    # A signal out of sequence ends the session as a failure.
    await line.socket.send_json(line.signalling.seal("ping", sequence=1000))
    (report,) = wait_for(
        lambda: reports(service, "diagnostics"), "a diagnostics report", timeout=100
    )
    first, second = service.requests("POST /v1/windows/diagnostics")
    assert second.time - first.time >= 29
    assert report["build"] == "0.1.0.0" and report["device"] == host.id
    assert "signalRejected" in [event["event"] for event in report["events"]]
    assert all(set(event) == {"at", "event", "value"} for event in report["events"])
    texts = [str(report)] + [p.read_text(errors="replace") for p in pc.app_data.glob("*.log")]
    for device in list(service.state.devices.values()):
        for text in texts:
            assert device.access_token not in text and device.refresh_token not in text
            assert "Bearer" not in text


@pytest.mark.parametrize("sound", [True, False], ids=["speakers", "no-sound-device"])
def test_the_readiness_check_reflects_the_pc(world, sound):
    pc = world.add_pc(sound=sound)
    app = App(pc)
    app.press(Id.READINESS)
    app.press(RECHECK_READINESS)
    app.wait_for_text(english("방금 확인한 상태예요. 설정 변경 후 다시 확인할 수 있어요."))
    screen = app.wait_for_text(english("화면 · 모니터 ").strip())
    assert "1" in screen
    found = "소리 · 기본 출력 장치 감지\n연결된 기기에서 소리가 들리는지는 별도 확인해요."
    missing = "소리 · 기본 출력 장치 없음\nWindows에서 출력 장치를 선택하세요."
    app.wait_for_text(english(found if sound else missing).split("\n")[0])
    app.wait_for_text(english("\n잠금·덮개 동작은 Windows 설정을 따라요.").strip())
