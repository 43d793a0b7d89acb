"""The roles of PelmarWindows.exe, and its life as a single instance."""

import pytest

from rig.pc import wait_for
from rig.pc.app import DIALOG, MAIN_WINDOW, PREFERENCES, SETUP, App, Event, Id, Process, english

WM_SYSCOMMAND, SC_MINIMIZE = 0x112, 0xF020


def test_refused_roles_end_with_1_and_show_nothing(pc):
    quit, show, resumed = Event(pc), Event(pc), Event(pc)
    resumed.set()
    for elevated, arguments in [
        (False, ["--display-fit-watchdog", 0, "name"]),
        (False, ["--update-helper", "short", 1, 0]),
        (False, ["--service-host", quit, show, "show"]),
        (True, ["--service-host", quit, 99996, "show"]),
        (True, ["--service-host", quit, show, "show", resumed]),
        (True, ["--logon-screen", quit]),
    ]:
        pc.stand_in.set("elevated", elevated)
        assert Process(pc, *arguments).wait() == 1, arguments


def test_the_smoke_test_touches_nothing_and_closes_without_asking(pc):
    app = App(pc, "--smoke-test")
    app.window.close()
    assert app.wait() == 0
    assert pc.registry.values(PREFERENCES) == {}


def test_a_second_start_brings_the_hidden_first_one_back(pc):
    first = App(pc, "--background", visible=False)
    wait_for(lambda: pc.registry.get(PREFERENCES, "LoginItem"), "the first instance to start")
    first.window.send(0)
    assert not first.window.visible
    assert Process(pc).wait() == 0
    pc.wait_for_window(class_name=MAIN_WINDOW, pid=first.pid)
    assert first.quit() == 0


def test_the_installer_is_told_to_wait_for_a_running_instance(pc):
    App(pc)
    assert Process(pc, "--prepare-install").wait() == 0

    pc.registry.delete(SETUP)
    installer = Process(pc, "--prepare-install")
    box = pc.wait_for_window(class_name=DIALOG, pid=installer.pid)
    assert box.child(
        text=english("펠마르을 종료한 뒤 설치를 계속해 주세요. 진행 중인 연결은 유지돼요.")
    )
    box.close()
    assert installer.wait() == 170


@pytest.mark.parametrize("minimized, code", [(True, 3010), (False, 3011)])
def test_a_service_host_leaves_when_asked_and_not_in_use(pc, minimized, code):
    pc.stand_in.set("elevated", True)
    quit, show, resumed = Event(pc), Event(pc, manual=False), Event(pc)
    app = App(pc, "--service-host", quit, show, "background", resumed, visible=False)
    wait_for(resumed.is_set, "the host to report that it is up")
    show.set()
    pc.click(pc.wait_for_window(class_name=MAIN_WINDOW).child(id=201))
    wait_for(lambda: app.window.foreground, "the window to come to the front")

    quit.set()
    # The host takes this event in the same step in which it would leave.
    show.set()
    wait_for(lambda: not show.is_set(), "the host to look at its events")
    window = app.window
    window.send(0)
    assert app.exit_code() is None

    if minimized:
        window.post(WM_SYSCOMMAND, SC_MINIMIZE)
    pc.start("notepad")
    pc.click(pc.wait_for_window(class_name="Notepad"))
    assert app.wait() == code


def test_a_service_host_whose_account_cannot_be_read_still_leaves(pc):
    pc.app_data.mkdir(parents=True, exist_ok=True)
    (pc.app_data / "account.dpapi").write_bytes(b"damaged")
    pc.stand_in.set("elevated", True)
    quit, show = Event(pc), Event(pc, manual=False)
    app = App(pc, "--service-host", quit, show, "show")
    app.press(Id.ACCOUNT)
    app.press(Id.SIGN_IN)
    app.window.post(WM_SYSCOMMAND, SC_MINIMIZE)
    pc.start("notepad")
    pc.click(pc.wait_for_window(class_name="Notepad"))
    quit.set()
    assert app.wait() == 3010
    assert (pc.app_data / "account.dpapi").read_bytes() == b"damaged"
