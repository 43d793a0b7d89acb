"""A scripted viewer against the account runtime and the real peer, through the rig's service."""

import asyncio
import contextlib
import time

import pytest

from rig.pc import wait_for
from rig.pc.app import PREFERENCES, App, english
from rig.pc.waiting import PATIENCE
from rig.peers.signalling import Identity
from rig.peers.viewer import CONTROL, FILES_HELLO, POINTER, SCREEN_HELLO, Viewer, until

# How the application traces that the viewer ended the session.
ENDED_BY_VIEWER = 2
SHIFT, SPACE, COMMA, A, W, Z = 0x10, 0x20, 0xBC, ord("A"), ord("W"), ord("Z")
INVALID_PACKET = 5
# What the main window shows after an end for bad session data, a broken link, the screen, or
# anything else.
ENDED_TEXTS = (
    "연결 정보를 확인하지 못했어요. 기기 목록에서 이 PC를 다시 선택해 주세요.",
    "연결을 유지하지 못했어요. 네트워크를 확인한 뒤 다시 연결해 주세요.",
    "화면 전송을 계속하지 못했어요. 잠시 후 다시 연결해 주세요.",
    "작업을 완료하지 못했어요. 잠시 후 다시 시도해 주세요.",
)
SHARING = "연결된 기기에 화면·소리·입력을 공유하고 있어요."
RELAY = "candidate:1 1 udp 16777215 203.0.113.5 5000 typ relay raddr 10.77.0.1 rport 9"


def announced_host(service):
    hosts = lambda: [device.id for device in list(service.state.devices.values()) if device.hosting]
    return wait_for(hosts, "the PC to be announced")[0]


@contextlib.asynccontextmanager
async def session(phone, host_id, hello=SCREEN_HELLO, first="ready", prepare=lambda viewer: None):
    line = await phone.join(await phone.request_session(host_id))
    await line.greet(**hello)
    viewer = Viewer(line)
    prepare(viewer)
    async with viewer:
        if first:
            await viewer.message(first)
            await until(lambda: POINTER in viewer.channels, "the pointer channel")
        yield viewer


class Host:
    """PelmarWindows itself, signed in with remote access on, sharing its real screen. It traces
    each end as a number (src/host/session_lifecycle.cpp)."""

    def __init__(self, pc, service, phone):
        self.pc, self._service, self._phone = pc, service, phone
        self.app = App(pc)
        self.app.sign_in(service)
        self.id = announced_host(service)
        self._ends_seen = 0

    def session(self, *hello, **options):
        return session(self._phone, self.id, *hello, **options)

    def remember_phone(self):
        """As a lock-screen enrollment of the phone would have left it."""
        call = self.pc.start_probe("viewer_approval").call
        call("remember", host=self.id, user="owner", viewer=self._phone.identity.id, name="Phone")

    def ends(self):
        trace = self.pc.trace()
        return [int(rest.split()[0]) for rest in trace.split("peerFailed value=")[1:]]

    async def next_end(self):
        (reason,) = await until(lambda: self.ends()[self._ends_seen :], "the session's end")
        self._ends_seen += 1
        state = self._service.state
        host = state.devices[self.id]
        free = lambda: not [s for s in state.live(state.sessions) if s.host is host]
        await until(free, "the host to give the session back")
        return reason


class Witness:
    """Another program's window, over the whole screen."""

    def __init__(self, pc):
        self._call = pc.start_probe("input_witness").call
        pc.wait_for_window(class_name="InputWitness", foreground=True)

    def events(self, moves=False):
        return [tuple(e) for e in self._call("seen")["events"] if moves or e[0] != "move"]

    def text(self):
        return self._call("seen")["text"]

    async def sees(self, *event):
        try:
            await until(lambda: event in self.events(moves=True), f"the input {event}")
        except TimeoutError as error:
            raise AssertionError(f"{error}; the host saw {self.events(moves=True)[-8:]}") from None


@pytest.fixture
def host(pc, service, phone):
    return Host(pc, service, phone)


@pytest.fixture
def witness(pc):
    return Witness(pc)


def near(events, expected):
    """Windows takes absolute positions in 65,535ths, which may cost a pixel."""
    return len(events) == len(expected) and all(
        seen[0] == wanted[0] and seen[1:] == pytest.approx(wanted[1:], abs=1)
        for seen, wanted in zip(events, expected)
    )


async def settle_pointer(viewer, at):
    """Wine's X pointer follows an injected move late, and would take a click back with it."""
    viewer.input("mouseMove", label=POINTER, at=at)
    point = pytest.approx({"x": at[0] / 1280, "y": at[1] / 720}, abs=0.002)
    await viewer.message("hostPointer", lambda report: report["point"] == point)
    seen = len(viewer.messages["hostPointer"])
    await until(lambda: len(viewer.messages["hostPointer"]) > seen, "the next pointer report")


async def test_a_file_viewer_gets_its_channels_and_reports_and_the_next_one_is_taken(host):
    async with host.session(FILES_HELLO, first="windowsPermissions") as viewer:
        await until(lambda: len(viewer.channels) == 6, "all channels")
        channels = sorted(viewer.channels.values(), key=lambda channel: channel.id)
        assert [(c.label, c.ordered, c.maxRetransmits, c.maxPacketLifeTime) for c in channels] == [
            ("brim-hevc", True, None, None),
            (CONTROL, True, None, None),
            (POINTER, False, 0, None),
            ("clipboard", True, None, None),
            ("media-library", True, None, None),
            ("files", True, None, None),
        ]
        assert viewer.messages["windowsPermissions"][0]["sequence"] == 1
        status = await viewer.message("fileStatus", lambda status: status["channelReady"])
        assert status["filesOnly"] and not status["locked"]
        assert "m=audio" not in viewer.signals["offer"][0]["sdp"] and not viewer.messages["ready"]

        stray = viewer.open_channel("unasked")
        await until(lambda: stray.readyState == "closed", "the stray channel to close")
        await viewer.end()
        assert await host.next_end() == ENDED_BY_VIEWER

    async with host.session() as viewer:
        video = viewer.channels["brim-hevc"]
        assert (video.ordered, video.maxPacketLifeTime) == (True, None)
        assert "system-audio" in viewer.signals["offer"][0]["sdp"]
        await viewer.end()
        assert await host.next_end() == ENDED_BY_VIEWER
    assert len(host.ends()) == 2


async def test_each_video_mode_gets_its_own_channel(host):
    """Only the channels' terms are looked at here; the pictures on these channels are the
    network video scenarios'."""
    s2 = {**SCREEN_HELLO, "windowsS2Version": 1, "windowsAutomaticVideoSettingsVersion": 2}
    realtime = {**SCREEN_HELLO, "windowsVideoMode": "realtimeHEVC"}
    for hello, label, lifetime in (s2, "brim-hevc-s2-v2", 1000), (realtime, "brim-realtime-v1", 35):
        async with host.session(hello) as viewer:
            video = viewer.channels[label]
            assert (video.ordered, video.maxPacketLifeTime) == (False, lifetime)
            assert "system-audio" in viewer.signals["offer"][0]["sdp"]
            await viewer.end()
            assert await host.next_end() == ENDED_BY_VIEWER


async def test_a_standard_viewer_is_offered_a_send_only_video_track(host):
    async with host.session({}) as viewer:
        video = viewer.signals["offer"][0]["sdp"].split("m=video")[1].split("\nm=")[0]
        track = viewer.messages["ready"][0]["videoTrackID"]
        assert "a=sendonly" in video and "H264" in video and f"msid:desktop {track}" in video
        assert sorted(viewer.channels) == [CONTROL, POINTER]


async def test_a_file_viewer_injects_nothing_and_an_offence_costs_it_its_session(pc, host, witness):
    async with host.session(FILES_HELLO, first="fileStatus") as viewer:
        viewer.tap(A)
        viewer.send_raw(b"[" * 8000 + b"]" * 8000)
        assert await host.next_end() == INVALID_PACKET
    assert host.app.exit_code() is None
    pc.press("z")
    await witness.sees("key up", Z)
    assert witness.text() == "z"


async def test_the_session_outlives_cut_signalling_and_recovers_from_cut_udp(
    pc, service, host, witness
):
    """With video on the media track: reliable channel video stops draining under such a cut,
    and a session with session modes gives its screen up, and the input with it."""
    keyboard = {"windowsKeyboardVersion": 2, "windowsKeyboardExtensionVersion": 1}
    async with host.session(keyboard) as viewer:
        pc.block("meta l4proto udp")
        await until(lambda: len(viewer.signals["offer"]) == 2, "an ICE restart")
        pc.unblock()
        await until(lambda: pc.trace().count("connectionState value=2") == 2, "the reconnection")

        async def arrives(key):
            deadline = time.monotonic() + PATIENCE
            while ("key up", key) not in witness.events():
                assert not host.ends() and time.monotonic() < deadline, key
                viewer.tap(key)
                await asyncio.sleep(0.2)

        await arrives(A)
        service.cut_connections()
        await until(lambda: pc.trace().count("signalSocketReady") == 2, "a new signal socket")
        await arrives(Z)
        await viewer.end()
        assert await host.next_end() == ENDED_BY_VIEWER
    assert pc.trace().count("peerFailed") == pc.trace().count("peerStopped") == 1


async def test_the_pointer_clicks_drags_and_scrolls_in_another_program(host, witness):
    async with host.session() as viewer:
        for kind, at in [
            ("leftClick", (100, 200)),
            ("rightClick", (1279, 719)),
            ("mouseDown", (300, 300)),
            ("mouseUp", (500, 400)),
        ]:
            await settle_pointer(viewer, at)
            viewer.input(kind, at=at)
        viewer.input("scroll", deltaY=40, deltaX=-20)
        await witness.sees("side wheel", -60)
        assert near(
            witness.events(),
            [
                *[("left down", 100, 200), ("left up", 100, 200)],
                *[("right down", 1279, 719), ("right up", 1279, 719)],
                *[("left down", 300, 300), ("left up", 500, 400)],
                *[("wheel", 120), ("side wheel", -60)],
            ],
        ), witness.events()


@pytest.mark.parametrize("version", [1, 2])
async def test_typing_follows_the_keyboard_version(host, witness, version):
    keyboard = {"windowsKeyboardVersion": version, "windowsKeyboardExtensionVersion": 0}
    async with host.session({**SCREEN_HELLO, **keyboard}) as viewer:
        viewer.tap(A)
        viewer.input("keyDown", windowsKeyCode=SHIFT)
        viewer.tap(A)
        viewer.input("keyUp", windowsKeyCode=SHIFT)
        viewer.tap(COMMA)
        viewer.input("textInput", text="한글😀")
        viewer.tap(Z)
        await witness.sees("key up", Z)
        assert witness.text() == {1: "aA한글😀z", 2: "aA,한글😀z"}[version]


async def test_held_input_is_released_on_silence_and_on_disconnect(host, witness):
    async with host.session() as viewer:
        viewer.input("keyDown", windowsKeyCode=A)
        viewer.input("mouseDown", at=(0, 0), relativeMouse=True)
        pressed = time.monotonic()
        await witness.sees("key up", A)
        assert time.monotonic() - pressed >= 3
        assert [e[0] for e in witness.events()] == ["key down", "left down", "left up", "key up"]

        viewer.input("keyDown", windowsKeyCode=Z)
        await witness.sees("key down", Z)
        await viewer.vanish()
        await host.next_end()
        await witness.sees("key up", Z)


async def test_withdrawn_control_lets_go_and_injects_nothing_more(pc, host, witness):
    def control_is(allowed):
        pc.registry.set(PREFERENCES, AllowControl=int(allowed))
        wanted = lambda report: report["capabilities"]["control"] == allowed
        return viewer.message("windowsPermissions", wanted)

    async with host.session() as viewer:
        viewer.input("keyDown", windowsKeyCode=A)
        await witness.sees("key down", A)
        await control_is(False)
        viewer.tap(W)
        viewer.input("leftClick", at=(5, 5))
        viewer.gamepad("keyboard", ["space"], buttons=1)
        await control_is(True)
        viewer.tap(Z)
        await witness.sees("key up", Z)
        assert witness.events() == [("key down", A), ("key up", A), ("key down", Z), ("key up", Z)]


@pytest.mark.parametrize("beside", [None, [-1280, -300, 0, 724]], ids=["alone", "left-above"])
async def test_a_pen_stroke_carries_pressure_and_tilt(pc, host, beside):
    # With a monitor left of and above this one, the virtual screen starts at (-1280, -300).
    pc.stand_in.set("monitor-beside", beside)
    async with host.session() as viewer:
        assert viewer.messages["ready"][0]["windowsPenVersion"] == 1
        pen = {"pressure": 0.5, "tiltX": -1, "tiltY": 0.25, "leaving": False}
        # The first release and the second press are out of turn.
        kinds = ["mouseUp", "mouseMove", "mouseDown", "mouseDown", "mouseMove", "mouseUp"]
        for x, kind in enumerate(kinds):
            viewer.input(kind, at=(x, 719), windowsPen=pen)
        await until(lambda: pc.stand_in.events("pen-destroyed"), "the end of the stroke")
    samples = pc.stand_in.events("pen")
    assert [(s["flags"], s["at"], s["pressure"]) for s in samples] == [
        (0x20002, [1, 719], 0),
        (0x10016, [2, 719], 512),
        (0x20016, [4, 719], 512),
        (0x40002, [5, 719], 0),
    ]
    assert samples[1]["tilt"] == [-90, 23]


async def test_a_gamepad_drives_a_virtual_pad_or_keys_and_mouse(pc, host, witness):
    async def hold(effect, *arguments, **state):
        """Reports as a viewer does: again and again, because each is good for a moment only."""
        await until(lambda: viewer.gamepad(*arguments, **state) or effect(), "the gamepad's effect")

    pc.stand_in.set("gamepad-bus", True)
    async with host.session() as viewer:
        assert viewer.messages["ready"][0]["windowsNativeGamepadAvailable"]
        statuses = viewer.messages["gamepadStatus"]
        await hold(lambda: statuses, "native", buttons=0b10000010000001, lx=-1, ry=0.5, rt=0.5)
        wanted = {"buttons": 0x1018, "triggers": [0, 128], "thumbs": [-32767, 0, 0, 16384]}
        pc.stand_in.wait_for_event("pad", **wanted)

        moved_right = lambda: any(e[0] == "move" and e[1] > 700 for e in witness.events(True))
        await hold(lambda: ("key down", W) in witness.events(), "keyboard", ly=1)
        await hold(lambda: ("key up", W) in witness.events(), "keyboard", ["space"], buttons=1)
        assert pc.stand_in.events("pad-unplugged")
        await witness.sees("key up", SPACE)
        await hold(moved_right, "keyboard", rx=1)
        assert [(s["output"], s["available"]) for s in statuses] == [
            ("native", True),
            ("keyboard", True),
        ]


async def test_only_fresh_buttons_signed_by_the_viewer_are_pressed(pc, host):
    host.remember_phone()
    witness = Witness(pc)
    async with host.session({**SCREEN_HELLO, "windowsSignedButtonsVersion": 1}) as viewer:
        await settle_pointer(viewer, (10, 10))
        viewer.input("rightClick", at=(10, 10))
        viewer.send_raw(viewer.signed_button("rightClick", signer=Identity(), at=(10, 10)))
        click = viewer.signed_button("leftClick", at=(10, 10))
        viewer.send_raw(click)
        viewer.send_raw(click)
        viewer.tap(Z)
        await witness.sees("key up", Z)
        assert witness.events() == [
            *[("left down", 10, 10), ("left up", 10, 10)],
            *[("key down", Z), ("key up", Z)],
        ]


async def test_a_hostile_viewer_loses_its_session_and_the_host_lives(host):
    """The application traces each end as its code and shows the user a text for its kind;
    together they tell these reasons apart (the two ICE candidate faults excepted)."""
    packet = lambda data: lambda viewer: viewer.send_raw(data)
    signal = lambda *signal: lambda viewer: asyncio.create_task(viewer.line.send(*signal))
    check, link, screen, other = ENDED_TEXTS
    offences = [
        # Invalid control packet size
        (packet(b" " * 16385), 15, check),
        # Invalid control packet
        (packet(b"[" * 8000 + b"]" * 8000), INVALID_PACKET, check),
        (lambda v: v.input("mouseMove", point={"x": "left", "y": 0}), INVALID_PACKET, check),
        # Unexpected inbound HEVC data
        (lambda v: v.send_raw(b"x", "brim-hevc"), 0, screen),
        # Unsupported ICE candidate, then Invalid ICE candidate
        (signal("ice", {"sdp": RELAY, "line": 0}), 0, link),
        (signal("ice", {"sdp": "nonsense", "line": 0}), 0, link),
        (signal("ice", {"sdp": RELAY.replace("relay", "host"), "line": "0"}), 0, link),
        # Unexpected answer
        (signal("answer", {"type": "answer", "sdp": ""}), 0, other),
        # Unsupported session signal
        (signal("unheard-of"), 0, link),
    ]
    for offend, code, text in offences:
        async with host.session() as viewer:
            host.app.wait_for_text(english(SHARING))
            offend(viewer)
            assert await host.next_end() == code
            host.app.wait_for_text(english(text))

    def add_relay(viewer):
        viewer.edit_answer = lambda sdp: f"{sdp}a={RELAY}\r\n"

    def drop_sdp(viewer):
        viewer.edit_answer = lambda sdp: None

    # Relay video is disabled, then Invalid answer
    for prepare, text in (add_relay, screen), (drop_sdp, check):
        async with host.session(first=None, prepare=prepare):
            assert await host.next_end() == 0
            host.app.wait_for_text(english(text))
    async with host.session() as viewer:
        # A key frame asked for by anything but the offer's id is ignored.
        await viewer.line.send("windows-brim-keyframe", {"id": 7})
        await viewer.line.send("ping")
        await until(lambda: viewer.signals["pong"], "the pong")
        await viewer.end()
        assert await host.next_end() == ENDED_BY_VIEWER
    assert host.app.exit_code() is None
