"""The main window, worked through its controls."""

import pytest

from rig.pc import wait_for
from rig.pc.pc import BUILD
from rig.pc.app import MAIN_WINDOW, PREFERENCES, TRAY_MESSAGE, WM_RBUTTONUP, App, Id, english

RUN = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
CB_FINDSTRINGEXACT, CB_GETITEMHEIGHT, CB_GETTOPINDEX = 0x158, 0x154, 0x15B

SHOTS = BUILD / "screenshots"

by_mouse_and_by_keyboard = pytest.mark.parametrize("keyboard", [False, True], ids=["mouse", "keys"])


def saved(pc, name, value):
    wait_for(lambda: pc.registry.get(PREFERENCES, name) == value, f"{name} to be {value}")


def choose_language(app, name):
    box = app.reach(app.control(Id.LANGUAGE))
    index = box.send(CB_FINDSTRINGEXACT, 0, name)
    if app.keyboard:
        app.pc.press("F4", "End", "Home", *["Down"] * index, "Return")
        return
    app.pc.click(box)
    items = app.pc.wait_for_window(class_name="ComboLBox")
    height = box.send(CB_GETITEMHEIGHT)
    row = index - box.send(CB_GETTOPINDEX)
    app.pc.click((items.centre[0], items.rect[1] + row * height + height // 2))


def close_window(app):
    _, top, right, _ = app.window.rect
    app.pc.press("alt+F4") if app.keyboard else app.pc.click((right - 14, top + 14))


def host_id(service):
    hosts = lambda: [device.id for device in list(service.state.devices.values()) if device.hosting]
    return wait_for(hosts, "the PC to be announced")[0]


def tray_icon(pc):
    width, height = pc.screen
    return width - 10, height - 10


@by_mouse_and_by_keyboard
def test_settings_and_language_survive_a_restart(pc, keyboard):
    app = App(pc, keyboard=keyboard)
    app.press(Id.SETTINGS)
    choose_language(app, "한국어")
    app.answer("OK")
    saved(pc, "UILanguage", "ko")
    app.press(Id.ALLOW_CLIPBOARD)
    saved(pc, "AllowClipboard", 1)
    assert "--background" in pc.registry.get(RUN, "PelmarWindows")
    app.press(Id.LOGIN_ITEM)
    saved(pc, "LoginItem", 0)
    assert pc.registry.get(RUN, "PelmarWindows") is None
    close_window(app)
    app.answer(english("펠마르 종료"))
    assert app.wait() == 0

    app = App(pc, keyboard=keyboard)
    app.press(Id.SETTINGS, text="설정")
    assert app.control(Id.ALLOW_CLIPBOARD).is_checked()
    assert not app.control(Id.LOGIN_ITEM).is_checked()


def test_a_failed_save_shows_what_still_holds(pc):
    app = App(pc)
    app.press(Id.SETTINGS)
    # The folders are prepared once at start, and that result would replace the notice.
    app.wait_for_text(f"{english('파일 받기')} · {english('준비됨')}")
    pc.stand_in.set("read-only-values", ["AllowControl"])
    app.press(Id.ALLOW_CONTROL)
    app.wait_for_text(english("Windows 접근 권한을 확인하세요"))
    assert app.control(Id.ALLOW_CONTROL).is_checked()


@by_mouse_and_by_keyboard
def test_closing_hides_to_the_tray_whose_menu_goes_on_working(pc, keyboard):
    app = App(pc, keyboard=keyboard)
    close_window(app)
    app.answer(english("트레이에서 계속 실행"))
    pc.wait_for_window(class_name=MAIN_WINDOW, visible=False)

    def choose(item, *keys):
        if keyboard:
            # Windows+B, then Enter on the icon, which Wine's task bar cannot do: for an icon that
            # asks for no newer behaviour, Windows then sends the right button's release.
            app.window.post(TRAY_MESSAGE, 1, WM_RBUTTONUP)
        else:
            pc.click(tray_icon(pc), button=3)
        menu = pc.wait_for_window(class_name="#32768")
        # The keys go to the menu of the hidden window that the product made the foreground one.
        pc.press(*keys, "Return") if keyboard else pc.click(item(menu))
        wait_for(lambda: not pc.windows(class_name="#32768", visible=True), "the menu to close")

    # Remote control is the middle item, and quitting the last. Separators are passed over, grayed
    # items are not.
    choose(lambda menu: menu, *["Down"] * 4)
    saved(pc, "AllowControl", 0)
    choose(None, "Down") if keyboard else pc.click(tray_icon(pc))
    pc.wait_for_window(class_name=MAIN_WINDOW)
    if keyboard:
        # The window shown again takes the keys: Tab reaches its first page button.
        pc.press("Tab")
        wait_for(lambda: pc.focused_window().id == Id.HOME, "the focus on the first page")
    choose(lambda menu: (menu.centre[0], menu.rect[3] - 10), "Up")
    assert app.wait() == 0


def test_a_restarted_taskbar_gets_the_icon_again(pc):
    app = App(pc)
    close_window(app)
    app.answer(english("트레이에서 계속 실행"))
    pc.wait_for_window(class_name=MAIN_WINDOW, visible=False)
    # The new taskbar starts without the icon, and asks every program for its icons again.
    assert pc.run("taskbar_restart", str(app.window.handle)).stdout.split() == ["gone", "back"]
    # It is the working icon: its menu's first item opens the window.
    pc.click(tray_icon(pc), button=3)
    menu = pc.wait_for_window(class_name="#32768")
    pc.click((menu.centre[0], menu.rect[1] + 10))
    pc.wait_for_window(class_name=MAIN_WINDOW)


def test_quitting_from_the_tray_is_not_held_up_by_an_open_dialog(pc):
    app = App(pc)
    app.window.close()
    app.dialog()
    assert app.quit() == 0


def test_follows_the_theme_of_windows(pc):
    app = App(pc)
    left, _, _, bottom = app.window.rect

    def sidebar_is(colour):
        wait_for(lambda: pc.screenshot().getpixel((left + 40, bottom - 80)) == colour, colour)

    sidebar_is((237, 239, 243))
    app.use_dark_theme(True)
    sidebar_is((30, 32, 36))

    # The closed language list, right of its text and left of its arrow, is dark too.
    app.press(Id.SETTINGS)
    _, top, right, bottom = app.control(Id.LANGUAGE).rect
    inside = (right - 40, (top + bottom) // 2)
    wait_for(lambda: max(pc.screenshot().getpixel(inside)) < 80, "a dark language list")
    app.pc.click(app.control(Id.LANGUAGE))
    SHOTS.mkdir(parents=True, exist_ok=True)
    pc.settled_screenshot().save(SHOTS / "settings-dark-language-open.png")


@by_mouse_and_by_keyboard
async def test_signing_in_sharing_and_managing_devices(service, pc, phone, keyboard):
    app = App(pc, keyboard=keyboard)
    app.sign_in(service)
    app.press(Id.HOME)
    app.press(Id.SHARING, text=english("원격 접속 끄기"))
    app.wait_for_text(english("PC 화면을 공유하세요"))
    app.press(Id.SHARING, text=english("원격 접속 켜기"))
    app.wait_for_text(english("연결할 준비가 됐어요"))

    app.press(Id.ACCOUNT)
    app.press(Id.REGISTERED_DEVICES)
    app.select(Id.DEVICE_LIST, "Phone")
    app.press(Id.PERMISSIONS)
    assert app.control(Id.PERMIT_CONTROL).is_checked()
    app.press(Id.PERMIT_CONTROL)
    app.press(Id.SAVE_PERMISSIONS)
    app.press(Id.BACK_TO_DEVICES)
    app.press(Id.PERMISSIONS)
    assert not app.control(Id.PERMIT_CONTROL).is_checked()

    app.press(Id.BACK_TO_DEVICES)
    app.press(Id.UNREGISTER)
    app.answer("Yes")
    wait_for(lambda: len(app.items(Id.DEVICE_LIST)) == 1, "the phone to leave the list")

    # As a lock-screen enrollment of the phone would have left it.
    remember = pc.start_probe("viewer_approval").call
    remember("remember", host=host_id(service), user="owner", viewer=phone.identity.id, name="Tab")
    app.press(Id.BACK_TO_ACCOUNT)
    app.press(Id.APPROVED_DEVICES)
    app.select(Id.APPROVED_LIST, "Tab")
    app.press(Id.REVOKE)
    app.answer("Yes")
    app.wait_for_text(english("이 PC에 저장된 기기 승인이 없어요."))
    app.press(Id.REVOKE_ALL)
    app.answer("Yes")
    saved(pc, "Unattended", 0)


@by_mouse_and_by_keyboard
async def test_a_request_by_code_is_asked_about(service, pc, phone, keyboard):
    # By this PC's fast clock, every request has expired when it arrives.
    service.state.clock_skew = -600
    app = App(pc, keyboard=keyboard)
    code = app.share_by_code()
    app.press(Id.COPY_CODE)
    wait_for(lambda: pc.agent.call("clipboard_text") == code, "the code on the clipboard")

    room = await phone.request_room(code)
    app.answer(english("이번만 허용"))
    line = await phone.join(room)
    assert await line.greet()


@by_mouse_and_by_keyboard
def test_entering_a_code(service, pc, keyboard):
    app = App(pc, keyboard=keyboard)
    code_input = app.reach(app.control(Id.CODE_INPUT))
    if not keyboard:
        pc.click(code_input)
    pc.type("12345-6789")
    wait_for(lambda: code_input.read_text() == "12345-6789", "the typing")
    app.control(Id.CONNECT, enabled=False)
    pc.type("0")
    pc.press("Return") if keyboard else app.press(Id.CONNECT)
    wait_for(lambda: service.requests("POST /direct/codes/connect"), "the request")
    app.control(Id.CODE_INPUT)


def test_stays_responsive_while_the_service_stalls(service, pc):
    app = App(pc)
    service.stall("POST /v1/login/challenge")
    app.press(Id.ACCOUNT)
    app.press(Id.SIGN_IN)
    wait_for(lambda: service.requests("POST /v1/login/challenge"), "the stalled request")
    app.press(Id.SETTINGS)
    app.press(Id.KEEP_AWAKE)
    saved(pc, "KeepAwake", 0)
    assert service.statuses("POST /v1/login/challenge") == [0]


def test_switching_pages_hundreds_of_times_leaves_the_windows_as_they_were(service, pc):
    app = App(pc)
    app.sign_in(service)
    pages = [Id.ACCOUNT, Id.SETTINGS, Id.ABOUT, Id.APPROVED_DEVICES, Id.REGISTERED_DEVICES]
    pages += [Id.READINESS, Id.HOME]

    def tour(rounds):
        for _ in range(rounds):
            for page in pages:
                app.command(page)
        # Sent, so it comes after every posted command.
        app.window.send(0)
        windows = len(pc.windows(pid=app.pid)) + len(app.window.children())
        return windows, pc.agent.call("process_metrics", pid=app.pid)["gdi_objects"]

    # The first rounds make what the pages keep (about 20 GDI objects under Wine).
    windows, gdi = tour(20)
    assert gdi > 100
    # 350 page switches: a leak of one object in 40 of them would show. A paint under way holds a
    # few objects for a moment.
    after_windows, after_gdi = tour(50)
    assert after_windows == windows and abs(after_gdi - gdi) <= 8, (windows, gdi, after_gdi)
    assert app.texts() and app.control(Id.CODE_INPUT)
