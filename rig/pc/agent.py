"""The registry and the windows of a simulated PC, reached through agent.exe."""

import json
import threading
from dataclasses import dataclass, field

REG_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD = 1, 3, 4, 7, 11
WM_SETTEXT, WM_GETTEXT, WM_CLOSE, BM_GETCHECK = 0x0C, 0x0D, 0x10, 0xF0


class Agent:
    """A Windows program that answers each line of JSON with one."""

    def __init__(self, process):
        self._process = process
        self._lock = threading.Lock()

    def call(self, operation, **arguments):
        with self._lock:
            self._process.stdin.write(json.dumps({"operation": operation, **arguments}) + "\n")
            self._process.stdin.flush()
            reply = json.loads(self._process.stdout.readline() or '{"error": "the agent is gone"}')
        if "error" in reply:
            raise RuntimeError(f"{operation}: {reply['error']}")
        return reply["result"]

    def close(self):
        self._process.stdin.close()
        self._process.wait()


class Registry:
    """Keys start with HKCU or HKLM. A value is an int, a str, a list of str or bytes."""

    def __init__(self, agent):
        self._agent = agent

    def _call(self, operation, key, **arguments):
        root, path = key.split("\\", 1)
        return self._agent.call(operation, root=root, path=path, **arguments)

    def values(self, key):
        """All of a key's values by name; empty when the key is missing."""
        stored = self._call("read_key", key) or {}
        return {name: _decode(v["type"], bytes(v["data"])) for name, v in stored.items()}

    def get(self, key, name):
        return self.values(key).get(name)

    def set(self, key, **values):
        for name, value in values.items():
            kind, data = _encode(value)
            self._call("write_value", key, name=name, type=kind, data=list(data))

    def delete(self, key, name=None):
        """Deletes a value, or without a name the key and all below it."""
        self._call("delete_from_registry", key, name=name)


def _encode(value):
    if isinstance(value, int):
        kind, size = (REG_DWORD, 4) if value < 2**32 else (REG_QWORD, 8)
        return kind, value.to_bytes(size, "little")
    if isinstance(value, str):
        return REG_SZ, (value + "\0").encode("utf-16-le")
    if isinstance(value, list):
        return REG_MULTI_SZ, "".join(text + "\0" for text in [*value, ""]).encode("utf-16-le")
    return REG_BINARY, value


def _decode(kind, data):
    if kind in (REG_DWORD, REG_QWORD):
        return int.from_bytes(data, "little")
    if kind == REG_SZ:
        return data.decode("utf-16-le").rstrip("\0")
    if kind == REG_MULTI_SZ:
        return [text for text in data.decode("utf-16-le").split("\0") if text]
    return data


@dataclass
class Window:
    """A window or control as it was when it was listed."""

    agent: Agent = field(repr=False)
    handle: int
    class_name: str
    text: str
    id: int
    pid: int
    rect: list
    style: int
    extended_style: int
    visible: bool
    enabled: bool
    foreground: bool

    @property
    def centre(self):
        left, top, right, bottom = self.rect
        return (left + right) // 2, (top + bottom) // 2

    def children(self, **wanted):
        """All descendants, or those whose attributes have the given values."""
        return list_windows(self.agent, self.handle, wanted)

    def child(self, **wanted):
        return next(iter(self.children(**wanted)), None)

    def _message(self, operation, message, wparam, lparam=0):
        return self.agent.call(
            operation, handle=self.handle, message=message, wparam=wparam, lparam=lparam
        )

    def send(self, message, wparam=0, lparam=0):
        """A str as `lparam` is passed as a pointer to it."""
        return self._message("send_message", message, wparam, lparam)

    def post(self, message, wparam=0, lparam=0):
        self._message("post_message", message, wparam, lparam)

    def change_dpi(self, dpi, previous=96):
        """Tells the window, as Windows would, that its monitor's scale changed from `previous` to
        `dpi`. The PC's stand-in setting "monitor-dpi" must say the same."""
        self.agent.call("change_dpi", handle=self.handle, dpi=dpi, previous=previous)

    def read_text(self, message=WM_GETTEXT, wparam=65536):
        """Asks the window itself, which an edit control or a list needs."""
        return self._message("receive_text", message, wparam)

    def set_text(self, text):
        self.send(WM_SETTEXT, 0, text)

    def is_checked(self):
        return self.send(BM_GETCHECK) == 1

    def close(self):
        self.post(WM_CLOSE)

    def move(self, x, y, width, height):
        self.agent.call("move_window", handle=self.handle, box=[x, y, width, height])

    def activate(self):
        self.agent.call("activate", handle=self.handle)


def list_windows(agent, parent, wanted):
    windows = (Window(agent, **entry) for entry in agent.call("list_windows", handle=parent))
    return [w for w in windows if all(getattr(w, k) == v for k, v in wanted.items())]
