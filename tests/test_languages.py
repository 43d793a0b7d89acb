"""The interface in other languages: the language list, and the main pages and the viewer's panel
as they look in each. The pictures go to build/screenshots, for a person to look at."""

from functools import cache

import polib
import pytest

from rig.pc import wait_for
from rig.pc.app import PREFERENCES, WHEEL_DOWN, WHEEL_UP, App, Id, english
from rig.pc.pc import BUILD
from tests.test_main_window import choose_language, saved
from tests import test_viewer_window
from tests.test_viewer_window import SETTINGS, WORKSPACE, add_viewer

# A PC that shares its screen.
host = test_viewer_window.host

CB_GETCOUNT, CB_GETLBTEXT = 0x146, 0x148
WS_EX_RTLREADING = 0x2000
SHOTS = BUILD / "screenshots" / "languages"
PAGE_SHOTS = BUILD / "screenshots" / "pages"
PAGES = (Id.HOME, Id.ACCOUNT, Id.SETTINGS, Id.ABOUT)
OWN_NAMES = [
    *("English", "한국어", "日本語", "Tiếng Việt", "繁體中文", "简体中文", "Español", "Português"),
    *("Français", "Italiano", "Bahasa Indonesia", "Nederlands", "العربية", "Deutsch", "Ελληνικά"),
    *("Русский", "Polski", "Українська", "Suomi", "Čeština", "Dansk", "Magyar", "Norsk bokmål"),
    *("ไทย", "Română", "Slovenčina", "Slovenščina", "Български", "Lietuvių", "Latviešu", "Eesti"),
    *("Svenska", "Türkçe", "فارسی", "Hrvatski", "Shqip", "Bahasa Melayu", "עברית", "Català"),
    *("Bosanski (latinica)", "Босански (ћирилица)", "Српски (ћирилица)", "Srpski (latinica)"),
    *("Íslenska", "Македонски"),
]


@cache
def catalogue(language):
    path = BUILD.parent / f"resources/translations/{language}.po"
    return {entry.msgid: entry.msgstr for entry in polib.pofile(str(path))}


def translated(language, key):
    return key if language == "ko" else catalogue(language)[key]


def language_items(app):
    box = app.control(Id.LANGUAGE)
    return [box.read_text(CB_GETLBTEXT, index) for index in range(box.send(CB_GETCOUNT))]


def test_the_language_list_names_every_language_and_a_choice_waits_for_the_next_start(pc):
    app = App(pc)
    app.press(Id.SETTINGS)
    assert language_items(app) == [english("시스템 언어 따르기"), *OWN_NAMES]
    choose_language(app, "Deutsch")
    notice = app.dialog()
    assert english("언어 변경은 다음 실행 때 적용됩니다.") in [c.text for c in notice.children()]
    app.answer("OK")
    saved(pc, "UILanguage", "de")
    # The same language chosen again is saved again, and said again.
    pc.registry.set(PREFERENCES, UILanguage="fr")
    choose_language(app, "Deutsch")
    notice = app.dialog()
    assert english("언어 변경은 다음 실행 때 적용됩니다.") in [c.text for c in notice.children()]
    app.answer("OK")
    saved(pc, "UILanguage", "de")
    # The running process keeps its language.
    app.control(Id.SETTINGS, text=english("설정"))
    app.quit()

    app = App(pc, keyboard=True)
    app.press(Id.SETTINGS, text=translated("de", "설정"))
    assert language_items(app)[0] == translated("de", "시스템 언어 따르기")
    assert language_items(app)[1:] == OWN_NAMES
    # The first item stands for no preference: Windows' own languages decide again.
    choose_language(app, translated("de", "시스템 언어 따르기"))
    app.answer("OK")
    saved(pc, "UILanguage", "")


def shoot(pc, name, window=None):
    SHOTS.mkdir(parents=True, exist_ok=True)
    pc.settled_screenshot(window).save(SHOTS / f"{name}.png")


def shoot_page(app, name, folder=SHOTS):
    """The page from top to bottom, a picture for each screenful."""
    left, top, right, bottom = app.window.rect
    shots = [app.pc.settled_screenshot(app.window)]
    # A page may keep where it was scrolled to.
    while len(shots) < 8:
        for _ in range(6):
            app.pc.click((right - 150, (top + bottom) // 2), WHEEL_UP)
        shots.append(app.pc.settled_screenshot(app.window))
        if shots[-1] == shots[-2]:
            break
    shots = [shots[-1]]
    while len(shots) < 8:
        for _ in range(6):
            app.pc.click((right - 150, (top + bottom) // 2), WHEEL_DOWN)
        shots.append(app.pc.settled_screenshot(app.window))
        if shots[-1] == shots[-2]:
            shots.pop()
            break
    folder.mkdir(parents=True, exist_ok=True)
    for number, shot in enumerate(shots):
        shot.save(folder / f"{name}{f'-{number + 1}' if number else ''}.png")


@pytest.mark.parametrize("language, dpi", [("en", 96), ("en", 144), ("ko", 96), ("ko", 144)])
def test_every_page_in_both_palettes_and_at_the_smallest_size(world, service, language, dpi):
    """Pictures for a person to look at, in build/screenshots/pages. That nothing is clipped or
    overlaps is checked by the layout tests."""
    pc = world.add_pc(screen=(1600, 1200), dpi=dpi, sound=False)
    if language == "ko":
        pc.registry.set(PREFERENCES, UILanguage="ko")
    app = App(pc)
    app.sign_in(service)
    pages = [Id.HOME, Id.ACCOUNT, Id.REGISTERED_DEVICES, Id.APPROVED_DEVICES, Id.SETTINGS]
    pages += [Id.READINESS, Id.ABOUT]
    for size in ("normal", "smallest"):
        if size == "smallest":
            left, top, _, _ = app.window.rect
            app.window.move(left, top, 1, 1)
        for dark in (False, True):
            app.use_dark_theme(dark)
            for page in pages:
                app.command(page)
                app.window.send(0)
                name = f"{language}-{dpi}-{size}-{'dark' if dark else 'light'}-{page.name.lower()}"
                shoot_page(app, name, PAGE_SHOTS)


@pytest.mark.parametrize("language", ["de", "ru", "ja", "zh-Hans", "th", "ar", "fa", "he"])
def test_the_main_pages_and_the_viewer_panel_are_shown_in(world, host, service, language):
    viewer = add_viewer(world, language)
    viewer.control(Id.SETTINGS, text=translated(language, "설정"))
    for page in PAGES:
        viewer.press(page)
        shoot_page(viewer, f"{language}-{page.name.lower()}")
    host.sign_in(service)
    viewer.sign_in(service)
    shoot_page(viewer, f"{language}-account-signed-in")
    viewer.press(Id.HOME)
    wait_for(lambda: any("HOST" in item for item in viewer.items(Id.DEVICE_LIST)), "the host")
    shoot_page(viewer, f"{language}-home-signed-in")

    viewer.connect_to("HOST")
    window = viewer.pc.wait_for_window(class_name=WORKSPACE, pid=viewer.pid, enabled=True)
    connected = translated(language, "연결됨")
    wait_for(lambda: window.child(id=Id.VIEWER_STATUS).read_text().startswith(connected), "it")
    shoot(viewer.pc, f"{language}-viewer")
    viewer.pc.click(window.child(id=SETTINGS))
    panel = viewer.pc.wait_for_window(
        class_name=WORKSPACE, text=translated(language, "화면·화질 설정")
    )
    shoot(viewer.pc, f"{language}-viewer-panel")

    # In Arabic, Persian and Hebrew the viewer's texts read from right to left, which Wine does
    # not show; its layout stays as it is.
    def reading_orders(window):
        texts = [c for c in window.children() if c.class_name in ("Static", "Button", "ComboBox")]
        return {window.extended_style & WS_EX_RTLREADING} | {
            c.extended_style & WS_EX_RTLREADING for c in texts
        }

    right_to_left = WS_EX_RTLREADING if language in ("ar", "fa", "he") else 0
    assert reading_orders(window) == reading_orders(panel) == {right_to_left}
