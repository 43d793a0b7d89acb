"""One PC views another: the application at both ends."""

import time

import pytest
from PIL import Image

from rig.pc import wait_for
from rig.pc.app import App, Id, english
from rig.peers.host import CONTROL, POINTER, VIDEO, ScriptedHost, screen_description
from rig.peers.video_stream import VideoStream, bars, record
from rig.peers.viewer import until

RED, GREEN, BLUE, BLACK = (255, 0, 0), (0, 255, 0), (0, 0, 255), (0, 0, 0)
INTERRUPTED = "연결이 잠시 끊겼어요. 복구를 기다리고 있어요."


@pytest.fixture
def host(world, service):
    return App(world.add_pc("host", screen=(800, 600), sound=False))


@pytest.fixture
def viewer(world, service):
    return App(world.add_pc("viewer", screen=(1280, 800)))


@pytest.fixture
def connect(host, viewer, service):
    host.sign_in(service)
    viewer.sign_in(service)
    return lambda: viewer.connect_to("HOST")


def sees(viewer, host, *colours):
    """Paints the host's screen in each colour in turn, and waits for the viewer to show it."""
    surface = viewer.viewer_window().child(id=Id.VIEWER_SURFACE)

    def shows(colour):
        host.pc.paint(Image.new("RGB", host.pc.screen, colour))
        left, top, right, _ = surface.rect
        pixel = viewer.pc.screenshot().getpixel(((left + right) // 2, top + 100))
        return pixel == pytest.approx(colour, abs=12)

    for colour in colours:
        wait_for(lambda: shows(colour), f"the viewer to show {colour}", interval=0.2)


def is_over(viewer, service):
    wait_for(lambda: not viewer.pc.windows(class_name="PelmarRemoteWorkspace"), "the window to go")
    wait_for(lambda: not service.state.sessions and not service.state.rooms, "the release")
    assert viewer.exit_code() is None


@pytest.mark.parametrize(
    "nvidia, encoder, interface",
    [
        ("present", "hevc", "nvidia"),
        ("missing", "hevc", "media-foundation"),
        ("present", "h264", "media-foundation"),
    ],
)
def test_a_computer_from_the_list_is_shown_letterboxed_and_released(
    host, viewer, connect, service, nvidia, encoder, interface
):
    host.pc.stand_in.set("encoders", [encoder])
    viewer.pc.stand_in.set("nvidia-decoder", nvidia)
    connect()
    sees(viewer, host, RED, GREEN, BLUE)
    used = viewer.pc.stand_in.events("decoder")[-1]
    assert (used["interface"], used["codec"]) == (interface, encoder)
    window = viewer.viewer_window()
    assert window.text == english("펠마르 · ") + "Pelmar Windows"
    left, top, _, _ = window.child(id=Id.VIEWER_SURFACE).rect
    assert viewer.pc.screenshot().getpixel((left + 5, top + 100)) == BLACK

    viewer.pc.click(window.child(id=Id.VIEWER_DISCONNECT))
    is_over(viewer, service)


def test_a_computer_is_reached_by_its_code_once_approved(host, viewer, service):
    code = host.share_by_code()
    viewer.pc.click(viewer.reach(viewer.control(Id.CODE_INPUT)))
    viewer.pc.type(code)
    viewer.press(Id.CONNECT)
    host.answer(english("이번만 허용"))
    sees(viewer, host, GREEN, RED)
    host.quit()
    is_over(viewer, service)


def test_a_cut_link_recovers_or_ends_the_session(host, viewer, connect, service):
    connect()
    sees(viewer, host, RED)
    # TCP candidates would carry it on.
    viewer.pc.block(f"ip saddr {host.pc.address}")
    status = viewer.viewer_window().child(id=Id.VIEWER_STATUS)
    wait_for(lambda: status.read_text() == english(INTERRUPTED), "the interruption to be shown")
    viewer.pc.unblock()
    wait_for(lambda: status.read_text() != english(INTERRUPTED), "the connection to return")
    assert "windowsViewerIceRecovery value=3" in viewer.pc.trace()

    viewer.pc.block(f"ip saddr {host.pc.address}")
    is_over(viewer, service)


@pytest.mark.parametrize("attack", ["replayed", "altered"])
def test_a_tampered_signal_ends_the_connection_and_not_the_process(
    viewer, connect, service, attack
):
    def tamper(sender, message):
        if sender != "host" or "signed" not in message:
            return [message]
        if attack == "replayed":
            return [message, message]
        signed = message["signed"]["_0"]
        signed["body"] = "fy" + signed["body"][2:]
        return [message]

    service.state.tamper = tamper
    connect()
    wait_for((viewer.pc.app_data / "last-connection-failure.dat").exists, "the failure")
    is_over(viewer, service)


DECODER_UNAVAILABLE = "이 PC에서 원격 영상을 열 수 없어요. 그래픽 드라이버와 Windows의 영상 디코더 지원을 확인해 주세요."


def test_without_a_decoder_the_error_shows_once(host, viewer, connect, service):
    viewer.pc.stand_in.set("nvidia-decoder", "missing")
    viewer.pc.stand_in.set("decoders", ["h264-software", "hevc-software"])
    connect()
    viewer.viewer_window()
    viewer.wait_for_text(english(DECODER_UNAVAILABLE))
    is_over(viewer, service)
    # The text stays on the home page, and no other window tries again.
    viewer.press(Id.HOME)
    viewer.wait_for_text(english(DECODER_UNAVAILABLE))
    assert not viewer.pc.windows(class_name="PelmarRemoteWorkspace")


async def gone(viewer, service):
    """is_over, while the scripted host goes on running."""
    windows = lambda: viewer.pc.windows(class_name="PelmarRemoteWorkspace")
    await until(lambda: not windows(), "the window to go")
    await until(lambda: not service.state.sessions, "the release")
    assert viewer.exit_code() is None


@pytest.fixture
async def scripted(viewer, service):
    async with ScriptedHost(service) as host:
        viewer.sign_in(service)
        viewer.connect_to("HOST")
        yield host


BLOCKED = "화면 · Windows 잠금 또는 보안 화면\n일반 바탕 화면으로 돌아와 주세요."
LOCKED = "PC가 잠겨 있거나 보호된 화면이 열려 있어요. PC 화면을 확인한 뒤 다시 연결해 주세요."


@pytest.mark.parametrize("says", ["nothing", "that its desktop is blocked"])
async def test_a_silent_host_times_out(viewer, service, scripted, says):
    started = time.monotonic()
    blocked = says != "nothing"
    await scripted.take_session(answer_hello=blocked)
    window = await until(lambda: viewer.pc.windows(class_name="PelmarRemoteWorkspace"), "it")
    if blocked:
        await until(lambda: scripted.viewer, "the viewer's hello")
        await scripted.signal("windows-desktop-blocked", 1)
        status = await until(lambda: window[0].child(id=Id.VIEWER_STATUS), "the status line")
        await until(lambda: status.read_text() == english(BLOCKED), "the blocked desktop")
    await gone(viewer, service)
    assert time.monotonic() - started >= 30
    if blocked:
        viewer.wait_for_text(english(LOCKED))


RELAY = "candidate:1 1 udp 16777215 203.0.113.5 5000 typ relay raddr 10.77.0.1 rport 9"


async def test_an_offer_with_a_relay_candidate_is_refused(viewer, service, scripted):
    relay = f"a={RELAY}\r\n"
    await scripted.take_session()
    await scripted.offer(lambda sdp: sdp.replace("a=candidate:", relay + "a=candidate:", 1))
    await gone(viewer, service)
    assert "answer" not in scripted.signals


async def test_a_malformed_video_record_ends_the_connection_and_not_the_process(
    viewer, service, scripted
):
    await scripted.take_session()
    await scripted.offer()
    await scripted.open_channels()
    # A relay candidate on its own is passed over, and a ping is answered.
    await scripted.signal("ice", {"mid": "0", "line": 0, "sdp": RELAY})
    await scripted.signal("ping", {})
    await until(lambda: scripted.signals.get("pong") == [None], "the pong")
    scripted.send("ready", screen_description((320, 180)))
    identity = await scripted.stream()
    await until(lambda: scripted.signals.get("windows-brim-keyframe"), "a key frame request")
    assert scripted.signals["windows-brim-keyframe"][0] == {"id": identity}

    # Records cut at arbitrary bytes, as the network may deliver them.
    scripted.send_video(identity, VideoStream("hevc").picture(0, key=True), pieces=997)
    surface = viewer.viewer_window().child(id=Id.VIEWER_SURFACE)

    def shows_the_middle_bar():
        left, top, right, bottom = surface.rect
        pixel = viewer.pc.screenshot().getpixel(((left + right) // 2, (top + bottom) // 2))
        return pixel == pytest.approx(bars(0)[2], abs=12)

    await until(shows_the_middle_bar, "the host's picture")
    scripted.send_video(identity, record(1, b"", seconds=-1))
    await scripted.dropped()
    await gone(viewer, service)


@pytest.mark.parametrize(
    "breach", ["a second control channel", "an ordered pointer channel", CONTROL, VIDEO]
)
async def test_a_host_that_breaks_the_channel_rules_loses_the_connection(
    viewer, service, scripted, breach
):
    await scripted.take_session()
    await scripted.offer(ordered_pointer=breach == "an ordered pointer channel")
    if breach != "an ordered pointer channel":
        await scripted.open_channels()
        if breach == "a second control channel":
            scripted.open_another(CONTROL)
        else:
            # The two channels without which the session cannot go on.
            scripted.channels[breach].close()
    await gone(viewer, service)


async def test_a_channel_that_the_viewer_does_not_need_may_come_and_go(viewer, service, scripted):
    await scripted.take_session()
    await scripted.offer()
    await scripted.open_channels()
    unknown = scripted.open_another("audio")
    await until(lambda: unknown.readyState == "closed", "the unknown channel to be closed")
    scripted.channels[POINTER].close()
    await until(lambda: scripted.channels[POINTER].readyState == "closed", "the pointer channel")
    # The session goes on: with a screen described, the viewer's heartbeats come.
    scripted.send("ready", screen_description((320, 180)))
    await scripted.stream()
    heartbeats = lambda: [m for m in scripted.messages.get("input", []) if m["kind"] == "heartbeat"]
    await until(heartbeats, "a heartbeat")
    assert viewer.pc.windows(class_name="PelmarRemoteWorkspace")


@pytest.mark.parametrize("stage", ["unanswered", "connected"])
async def test_closing_the_window_releases_the_session_at_any_stage(
    viewer, service, scripted, stage
):
    started = time.monotonic()
    await scripted.take_session(answer_hello=stage != "unanswered")
    if stage == "connected":
        await scripted.offer()
        await scripted.open_channels()
    window = await until(lambda: viewer.pc.windows(class_name="PelmarRemoteWorkspace"), "it")
    window[0].close()
    await gone(viewer, service)
    assert time.monotonic() - started < 30
    if stage == "connected":
        assert scripted.messages["endSession"] == [scripted.session_id]
        await scripted.dropped()
