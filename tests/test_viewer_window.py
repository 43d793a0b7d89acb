"""Working in the viewer: one PC's real pointer and keys reach a program on the PC it views."""

import itertools
import json
import re
import threading

import pytest
from PIL import Image

from rig.pc import wait_for
from rig.pc.app import PREFERENCES, App, english
from rig.pc.pc import BUILD
from rig.peers.host import ScriptedHost, screen_description, stream_offer
from rig.peers.mac import ScriptedMac
from rig.peers.video_stream import VideoStream
from rig.peers.viewer import until

SURFACE, STATUS, SETTINGS, BACK, FULLSCREEN, KOREAN_ENGLISH = 109, 108, 105, 115, 110, 114
INPUT_SETTINGS, ADVANCED, IME, MOUSE, STATUS_BOX, DONE = 206, 5, 13, 19, 6, 92
FULLSCREEN_KEY, SAVE_CHORDS, RULE_FROM, RULE_TO, ADD_RULE = 22, 28, 42, 45, 48
BITRATE, FRAME_RATE, APPLY_NOTICE, BITRATE_VALUE, FRAME_RATE_VALUE = 213, 212, 222, 231, 232
LONG_EDGE, LONG_EDGE_VALUE = 211, 230
MONITORS, FIT_WITH_MARGIN, FIT_NOTICE = 210, 261, 209
CB_GETCOUNT, CB_GETCURSEL, CB_GETLBTEXT = 0x146, 0x147, 0x148
HOST_SIZE = (800, 600)
INPUT_KEY = r"HKCU\Software\PelmarWindows\Viewer\Input\Windows"
WORKSPACE, INPUT_WINDOW = "PelmarRemoteWorkspace", "PelmarDesktopInputSettings"
TOOLTIP, IDC_CROSS = "tooltips_class32", 32515
A, B, F11, ESCAPE = ord("A"), ord("B"), 0x7A, 0x1B
SHOTS = BUILD / "screenshots"
WM_COMMAND, CB_SETCURSEL, CBN_SELCHANGE = 0x111, 0x14E, 1
WM_VSCROLL, SB_TOP, SB_BOTTOM = 0x115, 6, 7


class Witness:
    """Another program's window over the whole of the host's screen."""

    def __init__(self, pc):
        self._call = pc.start_probe("input_witness").call
        pc.wait_for_window(class_name="InputWitness", foreground=True)
        # Its pointer, the cross, is its own process's. Windows lets any program read it, Wine
        # only the program that made it: the host's stand-in learns which cursor it is.
        pc.stand_in.set("shared-cursors", {str(self._call("cursor")): IDC_CROSS})

    def events(self, moves=False):
        return [tuple(e) for e in self._call("seen")["events"] if moves or e[0] != "move"]

    def text(self):
        return self._call("seen")["text"]

    def sees(self, *event):
        self.until(lambda events: event in events, f"the input {event}")

    def until(self, condition, what):
        try:
            wait_for(lambda: condition(self.events(moves=True)), what)
        except TimeoutError as error:
            raise AssertionError(f"{error}; the host saw {self.events()}") from None


def add_viewer(world, language="en", dpi=96):
    pc = world.add_pc("viewer", screen=(1280, 800), dpi=dpi)
    if language != "en":
        pc.registry.set(PREFERENCES, UILanguage=language)
    return App(pc)


@pytest.fixture
def viewer(world, service):
    return add_viewer(world)


def connect(host, viewer, service, signed_in=False, language="en"):
    if not signed_in:
        host.sign_in(service)
        viewer.sign_in(service)
    viewer.connect_to("HOST")
    window = viewer.pc.wait_for_window(class_name=WORKSPACE, pid=viewer.pid, enabled=True)
    status = lambda: window.child(id=STATUS).read_text()
    connected = english("연결됨") if language == "en" else "연결됨"
    wait_for(lambda: status().startswith(connected), "the picture")
    return window


def now(viewer, window):
    """The window as it is now."""
    return viewer.pc.windows(handle=window.handle)[0]


def cursor(viewer):
    return viewer.pc.agent.call("cursor")


@pytest.fixture
def window(host, viewer, service):
    return connect(host, viewer, service)


@pytest.fixture
def host(world, service):
    host = App(world.add_pc("host", screen=HOST_SIZE, sound=False))
    # A screen that never changes sends no pictures for a while, and the host takes its capture
    # for stalled. The witness never redraws, so the screen is kept changing.
    stop = threading.Event()

    def paint():
        for shade in itertools.cycle((40, 60)):
            if stop.wait(0.25):
                return
            host.pc.paint(Image.new("RGB", HOST_SIZE, (shade, shade, shade)))

    painter = threading.Thread(target=paint, daemon=True)
    painter.start()
    yield host
    stop.set()
    painter.join()


@pytest.fixture
def witness(host, window):
    return Witness(host.pc)


def picture(window):
    """The host's screen as the viewer draws it: centred in the surface, its sides kept."""
    left, top, right, bottom = window.child(id=SURFACE).rect
    scale = min((right - left) / HOST_SIZE[0], (bottom - top) / HOST_SIZE[1])
    width, height = HOST_SIZE[0] * scale, HOST_SIZE[1] * scale
    return left + (right - left - width) / 2, top + (bottom - top - height) / 2, scale


def at(window, x, y):
    """The point of the viewer's screen that shows the host's pixel (x, y)."""
    left, top, scale = picture(window)
    return round(left + x * scale), round(top + y * scale)


def near(event, kind, x, y, slack=4):
    return event[0] == kind and abs(event[1] - x) <= slack and abs(event[2] - y) <= slack


def close_viewer(viewer, window):
    viewer.pc.click(window.child(id=107))
    wait_for(lambda: not viewer.pc.windows(class_name=WORKSPACE), "the viewer to close")


def input_settings(viewer, window):
    """Opens the keyboard and mouse settings through the quality panel."""
    viewer.pc.click(window.child(id=SETTINGS))
    panel = viewer.pc.wait_for_window(class_name=WORKSPACE, text=english("화면·화질 설정"))
    viewer.pc.click(panel.child(id=INPUT_SETTINGS))
    settings = viewer.pc.wait_for_window(class_name=INPUT_WINDOW)
    if not settings.child(id=IME).visible:
        viewer.pc.click(settings.child(id=ADVANCED))
        wait_for(lambda: settings.child(id=IME, visible=True), "the advanced settings")
    # Tall enough for the chord rows, which would otherwise lie below its end.
    settings.move(200, 0, 700, 800)
    wait_for(lambda: now(viewer, settings).rect[3] == 800, "the taller window")
    return settings


def finish(viewer, settings):
    """Closes the settings window, and the panel that opened it."""
    settings.close()
    wait_for(lambda: not viewer.pc.windows(handle=settings.handle, visible=True), "it to go")
    panel = viewer.pc.wait_for_window(class_name=WORKSPACE, text=english("화면·화질 설정"))
    panel.close()
    wait_for(lambda: not viewer.pc.windows(handle=panel.handle, visible=True), "the panel to go")


def choose(viewer, settings, combo, index):
    """Selects a list item as a click would; dropped-down lists lose keys under Wine."""
    control = settings.child(id=combo)
    control.send(CB_SETCURSEL, index)
    settings.send(WM_COMMAND, combo | CBN_SELCHANGE << 16, control.handle)


def profile_keys(viewer):
    """The computers that have a stored input profile on this PC."""
    listed = viewer.pc.run("reg", "query", INPUT_KEY).stdout
    return re.findall(r"\\([0-9a-f]{64})\s*$", listed, re.M)


def take_control(viewer, window, witness):
    """Clicks into the picture until the host has seen a click."""
    seen = len([e for e in witness.events() if e[0] == "left up"])
    for _ in range(10):
        viewer.pc.click(at(window, 400, 300))
        try:
            wait_for(
                lambda: len([e for e in witness.events() if e[0] == "left up"]) > seen,
                "the click",
                timeout=3,
            )
            return
        except TimeoutError:
            continue
    raise AssertionError(f"the host saw no click: {witness.events()}")


def key_pictures(host):
    """How many pictures the host has made as key pictures on request. The viewer asks for one
    whenever its picture has to start again (after its queue overflowed, on a busy PC), and until it
    has drawn that picture it has no place for the pointer and sends no input, as it should."""
    return sum(
        1 for e in host.pc.stand_in.events("encoder-setting") if e["name"] == "forceKeyFrame"
    )


def waiting_for_picture(window):
    """Whether the viewer says that it waits for the picture, as it does while that starts again."""
    return window.child(id=STATUS).read_text() == english("화면을 기다리고 있어요…")


class Gestures:
    """Does what a user does and sees it land on the host. A gesture is done again only when the
    viewer's picture had to start again meanwhile, which drops input, as a user would do it again
    once the picture is back. Given the window, each try waits while it says that it waits for the
    picture; on a busy PC its queue can overflow in the first seconds of a session."""

    def __init__(self, host, witness, window=None, attempts=5):
        self._host, self._witness, self._window = host, witness, window
        self._attempts = attempts
        # Whether the picture is there to take input again.
        self.ready = None

    def __call__(self, act, landed, what):
        for attempt in range(self._attempts):
            if self._window:
                wait_for(lambda: not waiting_for_picture(self._window), "the picture")
            if attempt and self.ready:
                wait_for(self.ready, "the picture again")
            before, restarts = len(self._witness.events()), key_pictures(self._host)
            act()
            try:
                wait_for(lambda: landed(self._witness.events()[before:]), what, timeout=15)
                return
            except TimeoutError:
                if key_pictures(self._host) == restarts:
                    raise AssertionError(
                        f"no {what}, though the picture went on; the host saw"
                        f" {self._witness.events()[before:]}"
                    ) from None
        raise AssertionError(
            f"no {what} in {self._attempts} tries, each cut short by a new picture"
        )

    def press(self, viewer, keys, key):
        """Presses keys on the viewer until the host has seen `key` go down."""
        self(lambda: viewer.pc.press(keys), lambda seen: ("key down", key) in seen, f"the {keys}")

    def type(self, viewer, text, delay=150):
        """Types one character or another on the viewer until the host has them as text."""
        for character in text:
            typed = self._witness.text() + character
            self(
                lambda: viewer.pc.xdotool("type", "--delay", delay, "--", character),
                lambda _: self._witness.text() == typed,
                f"the text {typed!r}, not {self._witness.text()!r}",
            )


def test_clicks_drags_and_the_wheel_land_in_the_letterboxed_picture(viewer, window, witness, host):
    gesture = Gestures(host, witness)
    gesture(
        lambda: viewer.pc.click(at(window, 200, 450)),
        lambda seen: any(near(e, "left up", 200, 450) for e in seen),
        "the click",
    )
    # The host's own pointer shape replaces this PC's arrow over the picture. The button's tool tip
    # shows once the viewer has seen the pointer over it, so what is shown then is its arrow, and
    # not the shape that was there before.
    viewer.pc.xdotool("mousemove", *window.child(id=SETTINGS).centre)
    wait_for(lambda: viewer.pc.windows(class_name=TOOLTIP, visible=True), "the button's tool tip")
    arrow = cursor(viewer)
    # Over the picture the host's shape shows while the viewer has a place for the pointer.
    gesture.ready = lambda: cursor(viewer) not in (None, arrow)
    viewer.pc.xdotool("mousemove", *at(window, 200, 460))
    wait_for(gesture.ready, "the host's cursor")
    gesture(
        lambda: viewer.pc.xdotool(
            "mousemove", *at(window, 300, 500), "click", "--repeat", 2, "--delay", 40, 1
        ),
        lambda seen: len([e for e in seen if near(e, "left up", 300, 500)]) == 2,
        "a double click",
    )
    gesture(
        lambda: viewer.pc.xdotool(
            "mousemove", *at(window, 600, 100), "click", "--repeat", 2, "--delay", 40, 3
        ),
        lambda seen: len([e for e in seen if e[0] == "right up"]) == 2,
        "two right clicks",
    )

    def drag():
        viewer.pc.xdotool("mousemove", *at(window, 100, 100), "mousedown", 1)
        viewer.pc.xdotool("mousemove", *at(window, 300, 200), "mousemove", *at(window, 500, 300))
        viewer.pc.xdotool("mouseup", 1)

    def dropped(seen):
        downs = [i for i, e in enumerate(seen) if near(e, "left down", 100, 100)]
        return downs and any(near(e, "left up", 500, 300) for e in seen[downs[0] :])

    gesture(drag, dropped, "the drop")
    gesture(
        lambda: viewer.pc.xdotool("click", 5), lambda seen: ("wheel", -120) in seen, "the wheel"
    )
    # Outside the picture, over the band beside it, the arrow is back and nothing is sent.
    left, top, _ = picture(window)
    band = (window.child(id=SURFACE).rect[0] + 2, round(top) + 50)
    if band[0] < left - 2:
        seen = len(witness.events())
        viewer.pc.click(band)

        def arrow_shown():
            viewer.pc.xdotool("mousemove_relative", "--", 0, 1)
            return cursor(viewer) == arrow

        wait_for(arrow_shown, "the arrow beside the picture", interval=0.5)
        assert len(witness.events()) == seen
    SHOTS.mkdir(exist_ok=True)
    viewer.pc.screenshot().save(SHOTS / "viewer-window.png")


def test_losing_focus_lets_go_of_held_keys_and_buttons(host, viewer, window, witness):
    take_control(viewer, window, witness)
    kinds = lambda seen: [e[0] for e in seen if e[0] != "move"]
    # Done again, both are first let go of.
    Gestures(host, witness, window)(
        lambda: viewer.pc.xdotool(
            "keyup", "shift", "mouseup", 1, "keydown", "shift", "mousedown", 1
        ),
        lambda seen: ("key down", 0x10) in seen and "left down" in kinds(seen),
        "the key and the button held",
    )
    witness.until(
        lambda seen: kinds(seen).count("left down") > kinds(seen).count("left up"),
        "the button held",
    )
    # Focus moves to this PC's own main window while both are still held.
    viewer.window.activate()
    witness.sees("key up", 0x10)
    witness.until(
        lambda seen: kinds(seen).count("left down") == kinds(seen).count("left up"),
        "the button let go",
    )
    viewer.pc.xdotool("mouseup", 1, "keyup", "shift")


def test_the_local_chords_stay_on_this_pc(viewer, window, witness, host):
    # X keeps Ctrl+Alt+F11 for itself, so full screen moves to Ctrl+Alt+F, as a user may do.
    settings = input_settings(viewer, window)
    choose(viewer, settings, FULLSCREEN_KEY, 5)
    left, top, right, _ = now(viewer, settings).rect
    save = settings.child(id=SAVE_CHORDS)
    while save.rect[3] > 780:
        viewer.pc.click((right - 60, top + 120), 5)
        wait_for(lambda: settings.child(id=SAVE_CHORDS).rect != save.rect, "scrolling")
        save = settings.child(id=SAVE_CHORDS)
    viewer.pc.click(save)
    status = settings.child(id=90)
    wait_for(
        lambda: status.read_text() == english("이 컴퓨터의 입력 설정을 저장했어요."), "the save"
    )
    finish(viewer, settings)
    (host_id,) = profile_keys(viewer)
    stored = json.loads(bytes(viewer.pc.registry.get(rf"{INPUT_KEY}\{host_id}", "ProfileV1")))
    assert stored["fullscreen"] == {"key": ord("F"), "modifiers": 3}

    screen = [0, 0, 1280, 800]
    # The picture is drawn again at the size it has now that the panel is gone.
    take_control(viewer, window, witness)
    Gestures(host, witness, window).press(viewer, "a", A)
    witness.sees("key up", A)
    viewer.pc.press("ctrl+alt+f")
    wait_for(lambda: now(viewer, window).rect == screen, "full screen")
    # The toolbar is looked at once it has its place.
    toolbar = wait_for(
        lambda: (
            (bar := viewer.pc.wait_for_window(class_name=WORKSPACE, text=english("전체화면 도구")))
            and bar.rect[2] > 1
            and bar
        ),
        "the toolbar in its place",
    )
    SHOTS.mkdir(exist_ok=True)
    viewer.pc.settled_screenshot().save(SHOTS / "viewer-fullscreen.png")
    assert toolbar.rect[2] > 1200 and toolbar.rect[1] < 40
    # In full screen the Windows key belongs to the remote computer; the hook takes it, once the
    # picture is drawn at its new size.
    take_control(viewer, window, witness)
    Gestures(host, witness, window).press(viewer, "super", 0x5B)
    witness.sees("key up", 0x5B)
    # Its grip drags the toolbar about; a click on it without a drag folds it, in place. Each
    # step waits for the toolbar to follow, as the user's eye does: Wine can hand over a pointer
    # event that comes while the toolbar moves at a point taken through the toolbar's new place
    # instead of its old one, and the toolbar, following that point, jumps by its last step.
    grip = toolbar.child(id=118)
    x, y = grip.centre
    viewer.pc.xdotool("mousemove", x, y, "mousedown", 1)
    for dx, dy in ((-300, 200), (-400, 300)):
        viewer.pc.xdotool("mousemove", x + dx, y + dy)
        moved = wait_for(
            lambda: (r := now(viewer, toolbar).rect)[:2]
            == [toolbar.rect[0] + dx, toolbar.rect[1] + dy]
            and r,
            "the drag",
        )
    viewer.pc.xdotool("mouseup", 1)
    assert (
        moved[1] == toolbar.rect[1] + 300
        and moved[2] - moved[0] == toolbar.rect[2] - toolbar.rect[0]
    )
    viewer.pc.click(now(viewer, toolbar).child(id=118))
    try:
        wait_for(lambda: now(viewer, toolbar).rect[2] - moved[0] < 100, "the fold")
    except TimeoutError:
        raise AssertionError(
            f"the toolbar is at {now(viewer, toolbar).rect}, was {moved}"
        ) from None
    assert now(viewer, toolbar).rect[:2] == moved[:2]
    viewer.pc.press("ctrl+alt+f")
    wait_for(lambda: now(viewer, window).rect != screen, "the window again")
    viewer.pc.press("ctrl+alt+Escape")
    status = window.child(id=STATUS)
    returned = english("입력을 이 PC로 돌려받았어요. 원격 화면을 클릭하면 다시 조작해요.")
    wait_for(lambda: status.read_text() == returned, "the notice")
    viewer.pc.press("b")
    # The Korean/English button switches the host's input mode, and says so. While the picture
    # starts again (on a busy machine the viewer's queue can overflow and ask for a new key
    # picture) the viewer says to wait for it instead, and the user presses again, as that asks.
    switching = english("원격 컴퓨터의 한/영을 전환하고 있어요.")
    not_ready = english("원격 화면이 준비되면 한/영을 전환할 수 있어요.")
    texts = []

    def switched():
        if (text := status.read_text()) not in texts:
            texts.append(text)
        return text in (switching, not_ready) and text

    for _ in range(5):
        # The button is on while the picture is there to take input.
        button = lambda: window.child(id=KOREAN_ENGLISH)
        wait_for(lambda: button().enabled, "the Korean/English button")
        restarts = key_pictures(host)
        viewer.pc.click(button())
        try:
            if wait_for(switched, "the switch", timeout=15) == switching:
                break
        except TimeoutError as error:
            # It went off under the pointer, as the picture started again.
            if key_pictures(host) != restarts:
                continue
            raise AssertionError(f"{error}; the status read {texts}") from None
        wait_for(lambda: status.read_text() != not_ready, "the notice to end")
        take_control(viewer, window, witness)
        viewer.pc.press("ctrl+alt+Escape")
        wait_for(lambda: status.read_text() == returned, "the notice")
    else:
        raise AssertionError(f"the picture was never ready to switch; the status read {texts}")
    take_control(viewer, window, witness)
    Gestures(host, witness, window).press(viewer, "a", A)
    witness.until(lambda seen: seen.count(("key up", A)) == 2, "typing again")
    # The Korean/English key of this PC's keyboard switches the host's mode too, as no key. It too
    # asks to wait while the picture starts again, and the user presses it again.
    wait_for(lambda: status.read_text() != switching, "the notice to end")
    texts.clear()
    for _ in range(5):
        viewer.pc.press("Hangul")
        try:
            if wait_for(switched, "the switch by its key") == switching:
                break
        except TimeoutError as error:
            raise AssertionError(f"{error}; the status read {texts}") from None
        wait_for(lambda: status.read_text() != not_ready, "the notice to end")
    else:
        raise AssertionError(f"the picture was never ready to switch; the status read {texts}")
    keys = {e[1] for e in witness.events() if e[0].startswith("key")}
    assert keys.isdisjoint({ord("F"), ESCAPE, B})
    # The host presses its own Korean/English key once for each switch, and for nothing else.
    witness.until(lambda seen: seen.count(("key down", 0x15)) == 2, "the second switch")
    Gestures(host, witness, window).press(viewer, "a", A)
    witness.until(lambda seen: seen.count(("key up", A)) == 3, "a key after the switch")
    assert witness.events().count(("key down", 0x15)) == 2


def test_typed_text_and_a_saved_rule_survive_reconnecting(host, viewer, service, window, witness):
    gesture = Gestures(host, witness, window)
    take_control(viewer, window, witness)
    gesture.press(viewer, "a", A)
    gesture.press(viewer, "shift+b", B)
    witness.sees("key up", B)
    assert witness.text() == "aB"
    # Text composed by this PC's input method goes as text, whatever the layouts.
    settings = input_settings(viewer, window)
    choose(viewer, settings, IME, 1)
    status = settings.child(id=90)
    wait_for(
        lambda: status.read_text() == english("이 컴퓨터의 입력 설정을 저장했어요."), "the save"
    )
    (host_id,) = wait_for(lambda: profile_keys(viewer), "the stored profile")
    profile = rf"{INPUT_KEY}\{host_id}"
    stored = lambda: json.loads(bytes(viewer.pc.registry.get(profile, "ProfileV1")))
    assert stored()["ime"] == 1
    # A rule of its own: Ctrl+Q on this PC reaches the host as Ctrl+W.
    for combo, index in ((RULE_FROM, 1), (RULE_FROM + 1, ord("Q") - A)):
        settings.child(id=combo).send(CB_SETCURSEL, index)
    for combo, index in ((RULE_TO, 1), (RULE_TO + 1, ord("W") - A)):
        settings.child(id=combo).send(CB_SETCURSEL, index)
    settings.send(WM_COMMAND, ADD_RULE, settings.child(id=ADD_RULE).handle)
    rule = {"from": {"key": ord("Q"), "modifiers": 1}, "to": {"key": ord("W"), "modifiers": 1}}
    wait_for(lambda: stored()["rules"] == [rule], "the stored rule")
    finish(viewer, settings)
    take_control(viewer, window, witness)
    # Wine takes a moment to learn each key that xdotool borrows for a character.
    gesture.type(viewer, "한글😀", delay=400)
    assert witness.text() == "aB한글😀"
    gesture.press(viewer, "ctrl+q", ord("W"))
    witness.sees("key up", ord("W"))

    close_viewer(viewer, window)
    window = connect(host, viewer, service, signed_in=True)
    gesture = Gestures(host, witness, window)
    take_control(viewer, window, witness)
    gesture.type(viewer, "z")
    assert ("key down", ord("Z")) not in witness.events()
    gesture.press(viewer, "ctrl+q", ord("W"))
    witness.until(lambda seen: seen.count(("key up", ord("W"))) == 2, "the rule after reconnecting")
    assert ("key down", ord("Q")) not in witness.events()

    # A damaged profile is not trusted: keys go as keys again.
    close_viewer(viewer, window)
    viewer.pc.registry.set(profile, ProfileV1=b'{"version":1,"ime":1')
    window = connect(host, viewer, service, signed_in=True)
    take_control(viewer, window, witness)
    Gestures(host, witness, window).press(viewer, "x", ord("X"))
    witness.sees("key up", ord("X"))


@pytest.mark.parametrize("language, dpi", [("en", 96), ("en", 144), ("ko", 96), ("ko", 144)])
def test_the_window_panel_and_settings_look_right(world, host, service, language, dpi):
    viewer = add_viewer(world, language, dpi)
    window = connect(host, viewer, service, language=language)
    SHOTS.mkdir(exist_ok=True)
    viewer.pc.screenshot().save(SHOTS / f"window-{language}-{dpi}.png")
    viewer.pc.click(window.child(id=SETTINGS))
    panel = viewer.pc.wait_for_window(
        class_name=WORKSPACE,
        text=english("화면·화질 설정") if language == "en" else "화면·화질 설정",
    )
    viewer.pc.settled_screenshot().save(SHOTS / f"panel-{language}-{dpi}.png")
    # Neither window reaches past the screen, which shows the rest as they scroll.
    assert now(viewer, panel).rect[3] <= viewer.pc.screen[1]
    panel.send(WM_VSCROLL, SB_BOTTOM)
    viewer.pc.settled_screenshot().save(SHOTS / f"panel-end-{language}-{dpi}.png")
    panel.send(WM_VSCROLL, SB_TOP)
    viewer.pc.click(panel.child(id=INPUT_SETTINGS))
    settings = viewer.pc.wait_for_window(class_name=INPUT_WINDOW)
    viewer.pc.click(settings.child(id=ADVANCED))
    wait_for(lambda: settings.child(id=IME, visible=True), "the advanced settings")
    viewer.pc.settled_screenshot().save(SHOTS / f"settings-{language}-{dpi}.png")
    assert now(viewer, settings).rect[3] <= viewer.pc.screen[1]
    settings.send(WM_VSCROLL, SB_BOTTOM)
    viewer.pc.settled_screenshot().save(SHOTS / f"settings-end-{language}-{dpi}.png")


def test_relative_mode_sends_movement_not_positions(viewer, window, witness, host):
    settings = input_settings(viewer, window)
    choose(viewer, settings, MOUSE, 1)
    status = settings.child(id=90)
    wait_for(
        lambda: status.read_text() == english("이 컴퓨터의 입력 설정을 저장했어요."), "the save"
    )
    finish(viewer, settings)
    moves = lambda: len([e for e in witness.events(moves=True) if e[0] == "move"])
    # While a new picture starts, the viewer ends the relative capture and drops the movement, as
    # it should. A user then clicks into the picture again and moves once more; so does each try.
    for _ in range(5):
        restarts = key_pictures(host)
        # Relative clicks land where the host's pointer is, which starts at the picture's centre.
        Gestures(host, witness, window)(
            lambda: viewer.pc.click(at(window, 400, 300)),
            lambda seen: any(e[0] == "left up" for e in seen),
            "the click",
        )
        try:
            wait_for(lambda: cursor(viewer) is None, "the hidden cursor", timeout=15)
            before = moves()
            viewer.pc.xdotool("mousemove_relative", "--", 30, 0)
            viewer.pc.xdotool("mousemove_relative", "--", 30, 0)
            wait_for(lambda: moves() > before, "the host's pointer to move", timeout=15)
            break
        except TimeoutError:
            if key_pictures(host) == restarts:
                raise
    else:
        raise AssertionError("each try was cut short by a new picture")
    # Clicking into the toolbar strip hands the pointer back.
    viewer.pc.press("ctrl+alt+Escape")
    wait_for(lambda: cursor(viewer) is not None, "the cursor to return")


def slide(viewer, panel, slider, key, value, expected):
    """Moves a slider with the keyboard once it takes requests, until its label shows `expected`."""
    label = lambda: panel.child(id=value).read_text()
    for _ in range(5):
        viewer.pc.click(wait_for(lambda: panel.child(id=slider, enabled=True), "the slider"))
        viewer.pc.press(key)
        try:
            return wait_for(lambda: label().endswith(expected), expected, timeout=5)
        except TimeoutError:
            continue
    raise AssertionError(f"the slider shows {label()}, not {expected}")


def test_the_quality_panel_changes_the_live_stream(host, viewer, window, witness):
    viewer.pc.click(window.child(id=SETTINGS))
    panel = viewer.pc.wait_for_window(class_name=WORKSPACE, text=english("화면·화질 설정"))
    notice = panel.child(id=APPLY_NOTICE)
    applying = english("선택한 설정을 적용하고 있어요.")
    slide(viewer, panel, BITRATE, "End", BITRATE_VALUE, "100 Mbps")
    wait_for(lambda: notice.read_text() == applying, "the bitrate request")
    slide(viewer, panel, FRAME_RATE, "Home", FRAME_RATE_VALUE, "15 FPS")
    slide(viewer, panel, LONG_EDGE, "End", LONG_EDGE_VALUE, "3840 px")
    # The host starts its encoder again at the new rate, and the picture goes on.
    wait_for(lambda: "codec=hevc size=800x600 fps=15" in host.pc.trace(), "the host at 15 frames")
    status = window.child(id=STATUS)
    wait_for(lambda: status.read_text().startswith(english("연결됨")), "the picture again")


async def test_the_panel_picks_another_display_and_fits_the_host_to_the_window(viewer, service):
    async with ScriptedHost(service) as host:
        viewer.sign_in(service)
        viewer.connect_to("HOST")
        await host.take_session()
        await host.offer()
        await host.open_channels()
        # The stream's size, which the pointer mapping and so a fit request need.
        description = screen_description((320, 180), displays=2)
        description["windowsDisplayFitVersion"] = 1
        host.send("ready", description)
        identity = await host.stream()
        await until(lambda: host.signals.get("windows-brim-keyframe"), "a key frame request")
        host.send_video(identity, VideoStream("hevc").picture(0, key=True))
        (window,) = await until(lambda: viewer.pc.windows(class_name=WORKSPACE), "the window")
        status = lambda: window.child(id=STATUS).read_text()
        await until(lambda: status().startswith(english("연결됨")), "the picture")

        # The monitor list shows itself once the host has two displays.
        monitors = await until(lambda: window.child(id=MONITORS, visible=True), "the monitors")
        names = [monitors.read_text(CB_GETLBTEXT, n) for n in range(monitors.send(CB_GETCOUNT))]
        assert (names, monitors.send(CB_GETCURSEL)) == (["Screen", "Screen 2"], 0)

        # Filling the window with a safe margin asks for the surface's size less the margin.
        viewer.pc.click(window.child(id=SETTINGS))
        panel = await until(
            lambda: viewer.pc.windows(
                class_name=WORKSPACE, text=english("화면·화질 설정"), visible=True
            ),
            "the panel",
        )
        radio = await until(lambda: panel[0].child(id=FIT_WITH_MARGIN, enabled=True), "the fit")
        viewer.pc.click(radio)
        notice = panel[0].child(id=FIT_NOTICE)
        await until(lambda: notice.read_text(), "the fit notice")
        assert notice.read_text() == english("화면 설정을 적용하고 있어요.")
        (fit,) = await until(lambda: host.messages.get("displayFit"), "the fit request")
        left, top, right, bottom = window.child(id=SURFACE).rect
        assert (fit["width"], fit["height"], fit["enabled"]) == (
            right - left - 48,
            bottom - top,
            True,
        )
        assert fit["epoch"] == description["geometry"]["epoch"]
        host.send(
            "windowsConfigurationResult",
            {
                "sessionID": host.session_id,
                "requestID": fit["requestID"],
                "requestEpoch": fit["epoch"],
                "kind": "displayFit",
                "status": "rejected",
                "result": "busy",
            },
        )

        # The second display, chosen as a click would; the host moves its stream there.
        monitors.send(CB_SETCURSEL, 1)
        window.send(WM_COMMAND, MONITORS | CBN_SELCHANGE << 16, monitors.handle)
        (change,) = await until(lambda: host.messages.get("windowsConfigure"), "the request")
        assert {k: change[k] for k in ("displayID", "longEdge", "fps", "bitrate")} == {
            "displayID": 2,
            "longEdge": 0,
            "fps": 60,
            "bitrate": 15000000,
        }
        moved = screen_description((320, 180), displays=2, display=2)
        # A host that cannot fit its display still changes what it sends.
        moved.update(windowsDisplayFitVersion=0, screenLocked=False)
        offer = stream_offer()
        reply = {
            "sessionID": host.session_id,
            "requestID": change["requestID"],
            "requestEpoch": change["epoch"],
            "result": "matched",
            "ready": moved,
            "offer": offer,
        }
        host.send("windowsDisplayConfiguration", reply)
        await until(
            lambda: {"id": offer["id"]} in host.signals["windows-brim-keyframe"],
            "a key frame of the new stream",
        )
        host.send_video(offer["id"], VideoStream("hevc").picture(1, key=True))
        await until(lambda: status().startswith(english("연결됨")), "the second display")
        assert monitors.send(CB_GETCURSEL) == 1


async def test_a_mac_gets_the_command_forms_of_the_windows_shortcuts(viewer, service):
    async with ScriptedMac(service) as mac:
        viewer.sign_in(service)
        viewer.connect_to("MAC")
        await mac.take_room()
        await mac.post()
        await mac.offer()
        await until(lambda: mac.signals.get("answer"), "the viewer's answer")
        await mac.offer_video()
        await mac.admitted()
        mac.send_control("ready", screen_description((320, 180)))
        mac.send_stream(VideoStream("hevc").picture(0, key=True))
        (window,) = await until(lambda: viewer.pc.windows(class_name=WORKSPACE), "the window")
        status = lambda: window.child(id=STATUS).read_text()
        await until(lambda: status().startswith(english("연결됨")), "the picture")
        sent = lambda: [c["input"]["_0"] for c in mac.controls() if "input" in c]
        viewer.pc.click(window.child(id=SURFACE))
        await until(lambda: any(m["kind"] == "mouseUp" for m in sent()), "the click")

        # Ctrl+C becomes Command+C (Mac key codes: 59 Control, 55 Command, 8 C), and Ctrl is
        # held again afterwards while the finger is still on it.
        viewer.pc.xdotool("keydown", "ctrl", "key", "c", "keyup", "ctrl")
        keys = lambda: [
            (m["kind"], m["keyCode"], m["modifiers"]) for m in sent() if m["kind"].startswith("key")
        ]
        try:
            await until(lambda: len(keys()) >= 8, "the shortcut")
        except TimeoutError:
            raise AssertionError(f"the Mac saw {[m['kind'] for m in sent()]}, {keys()}") from None
        assert keys() == [
            ("keyDown", 59, 4),
            ("keyUp", 59, 0),
            ("keyDown", 55, 1),
            ("keyDown", 8, 1),
            ("keyUp", 8, 1),
            ("keyUp", 55, 0),
            ("keyDown", 59, 4),
            ("keyUp", 59, 0),
        ]
