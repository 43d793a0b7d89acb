"""The viewer's clipboard buttons and its file copy-and-paste, between two PCs."""

import asyncio
import hashlib
import os
import time

import pytest

from rig.pc import wait_for
from rig.pc.app import PREFERENCES, App, english
from rig.pc.pc import BUILD
from rig.peers.host import ScriptedHost, screen_description
from rig.peers.viewer import until

WORKSPACE = "PelmarRemoteWorkspace"
SETTINGS, STATUS, FETCH, SEND, NOTICE = 105, 108, 111, 112, 113
LABS, SEND_COPIED, LIST, NAMES, RECEIVE, COPY_RECEIVED, CANCEL, FILE_STATUS = range(280, 288)
WM_MOUSEWHEEL, CB_GETCOUNT, WHEEL_DOWN, WHEEL_UP = 0x20A, 0x146, 0xFF880000, 0x00780000
CAPTION, MARGIN = 30, 15
RECEIVED = r"C:\users\user\Received"
DOWNLOADS = r"C:\users\user\Downloads\Pelmar"
SHOTS = BUILD / "screenshots"


def sha(data):
    return hashlib.sha256(data).hexdigest()


@pytest.fixture
def host(world, service):
    pc = world.add_pc("host", screen=(800, 600), sound=False)
    pc.path(RECEIVED).mkdir(parents=True, exist_ok=True)
    pc.registry.set(
        PREFERENCES,
        ReceiveFolder=RECEIVED,
        SharedFolder=RECEIVED,
        AllowFileRead=1,
        AllowFileWrite=1,
        AllowClipboard=1,
    )
    return App(pc)


@pytest.fixture
def viewer(world, service):
    return App(world.add_pc("viewer", screen=(1280, 800), sound=False))


@pytest.fixture
def panel(host, viewer, service):
    """The viewer's settings panel, with the host's picture live behind it."""
    host.sign_in(service)
    viewer.sign_in(service)
    viewer.connect_to("HOST")
    window = viewer.pc.wait_for_window(class_name=WORKSPACE, pid=viewer.pid, enabled=True)
    status = lambda: window.child(id=STATUS).read_text()
    wait_for(lambda: status().startswith(english("연결됨")), "the picture")
    return open_panel(viewer, window)


def open_panel(viewer, window):
    viewer.pc.click(window.child(id=SETTINGS))
    shown = viewer.pc.wait_for_window(class_name=WORKSPACE, text=english("화면·화질 설정"))
    return Panel(viewer, window, shown)


class Panel:
    def __init__(self, app, window, panel):
        self.app, self.window, self.panel = app, window, panel

    def control(self, id, **wanted):
        return wait_for(lambda: self.panel.child(id=id, **wanted), f"control {id} {wanted}")

    def press(self, id):
        """Scrolls the control into the panel, and clicks it once it is enabled and still."""
        for _ in range(30):
            control = self.control(id, enabled=True)
            _, top, _, bottom = self.app.pc.windows(handle=self.panel.handle)[0].rect
            if control.rect[1] < top + CAPTION or control.rect[3] > bottom - MARGIN:
                down = control.rect[3] > bottom - MARGIN
                self.panel.send(WM_MOUSEWHEEL, WHEEL_DOWN if down else WHEEL_UP)
                wait_for(
                    lambda: self.panel.child(id=id).rect != control.rect, "the panel to scroll"
                )
                continue
            # The panel scrolls whatever takes the focus into view, as a control does that the
            # refresh disables: only a control that stays put is clicked.
            time.sleep(0.3)
            if self.panel.child(id=id).rect == control.rect:
                return self.app.pc.click(control)
        raise AssertionError(f"control {id} never comes into the panel")

    def notice(self):
        """The clipboard's status text, which the window keeps."""
        return self.window.child(id=NOTICE).read_text()

    def file_status(self):
        return self.panel.child(id=FILE_STATUS).read_text()

    def until_notice(self, key):
        wait_for(lambda: self.notice() == english(key), f"the clipboard notice {key!r}")

    def until_file_status(self, key):
        wait_for(lambda: self.file_status() == english(key), f"the file status {key!r}")


def test_clipboard_text_goes_both_ways_within_its_limit_and_its_right(host, viewer, panel):
    panel.until_notice("클립보드는 가져오기·보내기를 누를 때만 전송돼요.")
    remote = "원격의 한국어 🎉 복사"
    assert host.pc.agent.call("set_clipboard_text", text=remote)
    panel.press(FETCH)
    panel.until_notice("이 PC의 클립보드로 가져왔어요.")
    assert viewer.pc.agent.call("clipboard_text") == remote

    local = "이 PC의 텍스트 😀 and English"
    assert viewer.pc.agent.call("set_clipboard_text", text=local)
    panel.press(SEND)
    panel.until_notice("원격 컴퓨터의 클립보드로 보냈어요.")
    assert host.pc.agent.call("clipboard_text") == local

    # 16,000 UTF-16 units pass; one more does not, and nothing is written here.
    assert host.pc.agent.call("set_clipboard_text", text="가" * 5_333)
    panel.press(FETCH)
    panel.until_notice("이 PC의 클립보드로 가져왔어요.")
    assert viewer.pc.agent.call("clipboard_text") == "가" * 5_333
    assert host.pc.agent.call("set_clipboard_text", text="a" * 16_001)
    panel.press(FETCH)
    panel.until_notice("텍스트가 너무 길어 가져올 수 없어요.")
    assert viewer.pc.agent.call("clipboard_text") == "가" * 5_333
    # Too long here: 16,002 UTF-8 bytes.
    assert viewer.pc.agent.call("set_clipboard_text", text="가" * 5_334)
    panel.press(SEND)
    panel.until_notice("복사한 텍스트가 없거나 클립보드를 사용할 수 없어요.")
    assert host.pc.agent.call("clipboard_text") == "a" * 16_001

    # An empty text is a text too.
    assert viewer.pc.agent.call("set_clipboard_text", text="")
    panel.press(SEND)
    panel.until_notice("원격 컴퓨터의 클립보드로 보냈어요.")
    assert host.pc.agent.call("clipboard_text") == ""

    # Without the right both buttons are off; the last text stays until the next press.
    host.pc.registry.set(PREFERENCES, AllowClipboard=0)
    off = lambda: not panel.panel.child(id=FETCH, enabled=True)
    wait_for(lambda: off() and not panel.panel.child(id=SEND, enabled=True), "the buttons off")
    assert panel.notice() == english("원격 컴퓨터의 클립보드로 보냈어요.")


def test_a_file_goes_both_ways_through_the_clipboards(host, viewer, panel):
    report = os.urandom(300_000)
    (host.pc.path(RECEIVED) / "보고서 📄.bin").write_bytes(report)
    assert not panel.panel.child(id=LIST, enabled=True), "the trial is off"
    panel.press(LABS)
    wait_for(lambda: viewer.pc.registry.get(PREFERENCES, "FileClipboardLabs") == 1, "the switch")

    panel.press(LIST)
    names = panel.control(NAMES, enabled=True)
    wait_for(lambda: names.send(CB_GETCOUNT) == 1, "the host's file in the list")
    assert names.read_text() == "보고서 📄.bin"
    panel.press(RECEIVE)
    panel.until_file_status("파일 전송 완료")
    panel.press(COPY_RECEIVED)
    pasted = wait_for(lambda: viewer.pc.agent.call("clipboard_files"), "the file drop")
    (path,) = pasted
    folder, name = path.rsplit("\\", 1)
    assert name == "보고서 📄.bin" and folder.rsplit("\\", 1)[0] == DOWNLOADS
    assert sha(viewer.pc.path(path).read_bytes()) == sha(report)
    SHOTS.mkdir(parents=True, exist_ok=True)
    viewer.pc.settled_screenshot().save(SHOTS / "file-clipboard.png")

    notes = os.urandom(200_000)
    outgoing = r"C:\users\user\보낼 메모.bin"
    viewer.pc.path(outgoing).write_bytes(notes)
    assert viewer.pc.agent.call("set_clipboard_files", paths=[outgoing])
    panel.press(SEND_COPIED)
    arrived = host.pc.path(RECEIVED) / "보낼 메모.bin"
    wait_for(lambda: arrived.exists() and sha(arrived.read_bytes()) == sha(notes), "the upload")
    panel.until_file_status("파일 전송 완료")

    # Two files at once cannot go.
    assert viewer.pc.agent.call("set_clipboard_files", paths=[outgoing, path])
    panel.press(SEND_COPIED)
    panel.until_file_status("파일 전송 실패")


def test_a_withdrawn_read_right_stops_a_receive(host, viewer, panel):
    (host.pc.path(RECEIVED) / "big.bin").write_bytes(os.urandom(8_000_000))
    panel.press(LABS)
    panel.press(LIST)
    names = panel.control(NAMES, enabled=True)
    wait_for(lambda: names.send(CB_GETCOUNT) == 1, "the host's file in the list")
    panel.press(RECEIVE)
    panel.until_file_status("파일 전송 중")
    downloads = viewer.pc.path(DOWNLOADS)
    wait_for(lambda: any(downloads.glob("*/.pelmar-*.partial")), "the partial file")

    host.pc.registry.set(PREFERENCES, AllowFileRead=0)
    # The list and the status line are cleared, and nothing is left behind.
    wait_for(lambda: not panel.panel.child(id=CANCEL, enabled=True), "the transfer to stop")
    assert panel.file_status() == ""
    assert names.send(CB_GETCOUNT) == 0
    wait_for(lambda: not any(downloads.iterdir()), "the transfer's folder to go")
    assert not panel.panel.child(id=LIST, enabled=True)


def test_a_transfer_goes_on_while_the_host_rebuilds_its_screen(host, viewer, panel):
    """Files have a channel of their own: the viewer keeps its rights while the host is files
    only, and the screen's rebuild leaves the transfer alone."""
    notes = os.urandom(8_000_000)
    outgoing = r"C:\users\user\notes.bin"
    viewer.pc.path(outgoing).write_bytes(notes)
    assert viewer.pc.agent.call("set_clipboard_files", paths=[outgoing])
    panel.press(LABS)
    panel.press(SEND_COPIED)
    panel.until_file_status("파일 전송 중")
    received = host.pc.path(RECEIVED)
    wait_for(lambda: any(received.glob(".pelmar-*.partial")), "the partial file")

    host.pc.stand_in.set("gpu-resets", 1)
    arrived = received / "notes.bin"
    wait_for(lambda: arrived.exists() and sha(arrived.read_bytes()) == sha(notes), "the upload")
    panel.until_file_status("파일 전송 완료")
    assert "screenMediaFailure value=9" in host.pc.trace(), "the screen was rebuilt meanwhile"
    # The rebuilt screen comes back, and with it everything that needs it.
    status = panel.window.child(id=STATUS)
    wait_for(lambda: status.read_text().startswith(english("연결됨")), "the rebuilt picture")
    panel.control(SEND, enabled=True)


@pytest.fixture
async def scripted(viewer, service):
    """A scripted host with the clipboard channel, live and allowing the clipboard."""
    async with ScriptedHost(service) as host:
        viewer.sign_in(service)
        viewer.connect_to("HOST")
        await host.take_session()
        await host.offer(clipboard=True)
        await host.open_channels()
        description = screen_description((320, 180))
        description["capabilities"]["clipboard"] = True
        description["windowsInteractionVersion"] = 1
        host.send("ready", description)
        yield host


async def test_a_pending_request_ends_with_its_text_however_the_host_answers(viewer, scripted):
    window = viewer.pc.wait_for_window(class_name=WORKSPACE, pid=viewer.pid, enabled=True)
    panel = await asyncio.to_thread(open_panel, viewer, window)
    press = lambda id: asyncio.to_thread(panel.press, id)
    shows = lambda key: until(lambda: panel.notice() == english(key), f"the notice {key!r}")

    def sent(kind):
        return [message[kind] for message in scripted.clipboard if kind in message]

    # The right is withdrawn while the host keeps its answer back; the late text is not written.
    await press(FETCH)
    (first,) = await until(lambda: sent("clipboardRequest"), "the request")
    await shows("클립보드를 전송하고 있어요…")
    assert not panel.panel.child(id=SEND, enabled=True), "one operation at a time"
    scripted.grant(control=True)
    await shows("연결 또는 복사·붙여넣기 권한이 변경되어 취소했어요.")
    scripted.clipboard_text(first["_0"], "늦은 답")
    scripted.clipboard_result(first["_0"], "ok")
    scripted.grant(control=True, clipboard=True)
    await until(lambda: panel.panel.child(id=FETCH, enabled=True), "the right back")

    # A result before its text: the text still completes the import.
    await press(FETCH)
    second = (await until(lambda: sent("clipboardRequest")[1:], "the second request"))[0]
    scripted.clipboard_result(second["_0"], "ok")
    scripted.clipboard_text(second["_0"], "결과가 먼저 🎈")
    await shows("이 PC의 클립보드로 가져왔어요.")
    assert viewer.pc.agent.call("clipboard_text") == "결과가 먼저 🎈"

    # This PC's text goes with the id of its read; the host's word is shown.
    assert viewer.pc.agent.call("set_clipboard_text", text="보내는 글 ✉️")
    await press(SEND)
    (text,) = await until(lambda: sent("clipboardText"), "the text")
    assert text["_1"] == "보내는 글 ✉️"
    scripted.clipboard_result(text["_0"], "busy")
    await shows("원격 클립보드가 사용 중이에요. 다시 시도해 주세요.")

    # No answer at all: 10 s.
    await press(FETCH)
    await until(lambda: len(sent("clipboardRequest")) == 3, "the third request")
    await shows("클립보드 응답을 받지 못했어요. 다시 시도해 주세요.")
