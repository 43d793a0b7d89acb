"""PelmarWindows on a simulated PC, worked as a person would: with real clicks or real keys."""

from enum import IntEnum
from functools import cache

import polib

from rig.pc.pc import BUILD, PROGRAM_FOLDER
from rig.pc.waiting import wait_for

PREFERENCES = r"HKCU\Software\PelmarWindows\Preferences"
SETUP = r"HKCU\Software\PelmarWindows\Setup"
PERSONALIZE = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize"
MAIN_WINDOW = "PelmarWindowsIndependent"
DIALOG = "#32770"

WM_SETTINGCHANGE, WM_COMMAND, WM_RBUTTONUP, TRAY_MESSAGE = 0x1A, 0x111, 0x205, 0x8004
LB_GETCURSEL, LB_GETTEXT, LB_GETCOUNT, LB_GETTOPINDEX = 0x188, 0x189, 0x18B, 0x18E
LB_GETITEMHEIGHT = 0x1A1
WHEEL_UP, WHEEL_DOWN = 4, 5
MOST_TAB_STOPS = 60


class Id(IntEnum):
    """The controls and commands of src/shell/command.h that scenarios use."""

    CODE_SHARING = 102
    COPY_CODE = 103
    SIGN_IN = 104
    SHARING = 105
    CANCEL_SIGN_IN = 107
    KEEP_AWAKE = 110
    LOGIN_ITEM = 111
    ALLOW_CONTROL = 112
    ALLOW_CLIPBOARD = 113
    COPY_SIGN_IN_LINK = 120
    APPROVED_DEVICES = 130
    REVOKE = 131
    REVOKE_ALL = 132
    BACK_TO_ACCOUNT = 134
    APPROVED_LIST = 135
    REGISTERED_DEVICES = 136
    REFRESH_DEVICES = 137
    UNREGISTER = 138
    DEVICE_LIST = 139
    READINESS = 140
    PERMISSIONS = 151
    PERMIT_CONTROL = 153
    PERMIT_AUDIO = 154
    SAVE_PERMISSIONS = 158
    BACK_TO_DEVICES = 159
    CODE_INPUT = 160
    CONNECT = 161
    HOME = 201
    ACCOUNT = 202
    SETTINGS = 203
    ABOUT = 205
    TRAY_QUIT = 3002
    LANGUAGE = 3901
    # Of src/viewer/window/viewer_window.h.
    VIEWER_DISCONNECT = 107
    VIEWER_STATUS = 108
    VIEWER_SURFACE = 109


@cache
def _english_texts():
    catalogue = polib.pofile(str(BUILD.parent / "resources/translations/en.po"))
    return {entry.msgid: entry.msgstr for entry in catalogue}


def english(key):
    """What the application shows for a translation key."""
    return _english_texts()[key]


class Event:
    """A Windows event that a Process inherits. It stands for its handle on a command line."""

    def __init__(self, pc, manual=True):
        self._agent = pc.agent
        self._handle = pc.agent.call("create_event", manual=manual)

    def __str__(self):
        return str(self._handle)

    def set(self):
        self._agent.call("set_event", handle=self._handle)

    def is_set(self):
        return self._agent.call("is_signalled", handle=self._handle)


class Process:
    """Started from inside Windows, so it inherits events and has its whole exit code."""

    def __init__(self, pc, *arguments, program="PelmarWindows"):
        self.pc = pc
        self.command_line = " ".join([rf'"{PROGRAM_FOLDER}\{program}.exe"', *map(str, arguments)])
        started = pc.agent.call("start_process", command=self.command_line)
        self._handle, self.pid = started["handle"], started["pid"]

    def exit_code(self):
        return self.pc.agent.call("exit_code", handle=self._handle)

    def wait(self):
        wait_for(lambda: self.exit_code() is not None, "the process to end")
        return self.exit_code()

    def metrics(self):
        """Its handles, threads and private bytes now (PC.process_metrics)."""
        return self.pc.process_metrics(self.pid, self.command_line)


class App(Process):
    """The application on a PC whose preparation was reviewed. With `keyboard`, `press` and
    `select` do without the mouse."""

    def __init__(self, pc, *arguments, keyboard=False, visible=True):
        pc.registry.set(SETUP, ReviewedVersion=1)
        super().__init__(pc, *arguments)
        self.keyboard = keyboard
        pc.wait_for_window(class_name=MAIN_WINDOW, pid=self.pid, visible=visible)

    # Looking

    @property
    def window(self):
        return self.pc.windows(class_name=MAIN_WINDOW, pid=self.pid)[0]

    def control(self, id, **wanted):
        wanted = {"id": id, "visible": True, "enabled": True, **wanted}
        return wait_for(lambda: self.window.child(**wanted), f"a control with {wanted}")

    def texts(self):
        return [control.text for control in self.window.children(visible=True) if control.text]

    def wait_for_text(self, part):
        found = wait_for(lambda: [t for t in self.texts() if part in t], f"the text {part!r}")
        return found[0]

    def items(self, id):
        box = self.control(id)
        return [box.read_text(LB_GETTEXT, index) for index in range(box.send(LB_GETCOUNT))]

    def dialog(self):
        return self.pc.wait_for_window(class_name=DIALOG, pid=self.pid)

    # Doing

    def press(self, id, **wanted):
        control = self.reach(self.control(id, **wanted))
        self.pc.press("space") if self.keyboard else self.pc.click(control)

    def reach(self, control):
        """Tabs to a control, or scrolls it into view. Returns it as it is then."""
        if self.keyboard:
            self._tab_to(control)
        else:
            wait_for(lambda: self._scroll_towards(control), "the control to come into view")
        return self.window.child(handle=control.handle)

    def select(self, id, part):
        """Selects the list item whose text holds `part`."""
        index = wait_for(
            lambda: [n for n, text in enumerate(self.items(id)) if part in text], f"{part} in {id}"
        )[0]
        box = self.reach(self.control(id))
        if self.keyboard:
            self.pc.press("Home", *["Down"] * index)
        else:
            height = box.send(LB_GETITEMHEIGHT)
            rows = (box.rect[3] - box.rect[1]) // height
            while not 0 <= (row := index - (top := box.send(LB_GETTOPINDEX))) < rows:
                self.pc.click(box, WHEEL_UP if row < 0 else WHEEL_DOWN)
                wait_for(lambda: box.send(LB_GETTOPINDEX) != top, "the list to scroll")
            self.pc.click((box.centre[0], box.rect[1] + row * height + height // 2))
        wait_for(lambda: box.send(LB_GETCURSEL) == index, "the selection")

    def answer(self, caption):
        """Presses a button of the open dialog."""
        dialog = self.dialog()
        (button,) = (b for b in dialog.children() if b.text.replace("&", "") == caption)
        if self.keyboard:
            self._tab_to(button)
            self.pc.press("space")
        else:
            self.pc.click(button)
        wait_for(lambda: not self.pc.windows(handle=dialog.handle), "the dialog to close")

    def command(self, id):
        """A shortcut past the controls, for scenarios that are about something else."""
        self.window.post(WM_COMMAND, id)

    def sign_in(self, service, user="owner"):
        opened = len(self.pc.stand_in.events("shell-open"))
        self.press(Id.ACCOUNT)
        self.press(Id.SIGN_IN)
        (page,) = wait_for(lambda: self.pc.stand_in.events("shell-open")[opened:], "the browser")
        service.approve_in_browser(page["target"], user)
        self.control(Id.REGISTERED_DEVICES)

    def connect_to(self, computer):
        """A click on a computer connects to it."""
        self.press(Id.HOME)
        self.select(Id.DEVICE_LIST, computer)

    def viewer_window(self):
        return self.pc.wait_for_window(class_name="PelmarRemoteWorkspace", pid=self.pid)

    def share_by_code(self):
        """Turns code connections on and returns the code."""
        self.press(Id.HOME)
        self.press(Id.CODE_SHARING)
        self.control(Id.COPY_CODE)
        shown = (text.replace(" ", "") for text in self.texts())
        return next(text for text in shown if text.isdigit())

    def use_dark_theme(self, dark):
        self.pc.registry.set(PERSONALIZE, AppsUseLightTheme=int(not dark))
        self.window.send(WM_SETTINGCHANGE)

    def quit(self):
        self.command(Id.TRAY_QUIT)
        return self.wait()

    def _focus(self):
        focused = self.pc.focused_window()
        return focused and focused.handle

    def _tab_to(self, control):
        for _ in range(MOST_TAB_STOPS):
            if (before := self._focus()) == control.handle:
                return
            self.pc.press("Tab")
            wait_for(lambda: self._focus() != before, "Tab to move the focus")
        raise AssertionError(f"Tab never reaches {control}")

    def _scroll_towards(self, control):
        viewport = self.window.child(class_name="PelmarSettingsViewport", visible=True)
        current = viewport and viewport.child(handle=control.handle)
        if not current:
            return True
        left, top, _, bottom = viewport.rect
        above, below = current.rect[1] < top, current.rect[3] > bottom
        if not above and not below:
            return True
        self.pc.click((left + 10, top + 10), WHEEL_UP if above else WHEEL_DOWN)
        wait_for(lambda: viewport.child(handle=control.handle).rect != current.rect, "scrolling")
        return False
