"""This PC views a Mac: the room's signed documents, and the Mac's own video route."""

import asyncio
import base64
import json
import os
import re
import struct
import uuid

import pytest

from rig.pc.app import App, Id, english
from rig.pc.waiting import wait_for
from rig.peers.host import screen_description
from rig.peers.mac import DESKTOP_SCALE, ScriptedMac, mac_record
from rig.peers.signalling import Identity, compact, encode
from rig.peers.video_stream import VideoStream, bars
from rig.peers.viewer import until
from tests.test_viewer_clipboard import (
    CB_GETCOUNT,
    COPY_RECEIVED,
    DOWNLOADS,
    LABS,
    LIST,
    NAMES,
    RECEIVE,
    SEND_COPIED,
    open_panel,
)


@pytest.fixture
def viewer(world, service):
    return App(world.add_pc("viewer", screen=(1280, 800)))


@pytest.fixture
async def mac(viewer, service):
    async with ScriptedMac(service) as host:
        viewer.sign_in(service)
        viewer.connect_to("MAC")
        await host.take_room()
        yield host


async def gone(viewer, service):
    windows = lambda: viewer.pc.windows(class_name="PelmarRemoteWorkspace")
    await until(lambda: not windows(), "the window to go")
    assert viewer.exit_code() is None


async def connected(mac):
    await mac.post()
    await mac.offer()
    await until(lambda: mac.signals.get("answer"), "the viewer's answer")
    identity = await mac.offer_video()
    await mac.admitted()
    return identity


def middle(viewer):
    surface = viewer.viewer_window().child(id=Id.VIEWER_SURFACE)
    left, top, right, bottom = surface.rect
    return viewer.pc.screenshot().getpixel(((left + right) // 2, (top + bottom) // 2))


async def test_a_mac_from_the_list_shows_its_moving_picture(viewer, service, mac):
    quality = mac.quality()
    assert quality["brimMode"] is True and quality["brimTransport"] == "webRTC"
    assert mac.documents[0]["expiresAt"] - service.state.now() in range(880, 901)
    assert "codeRequestID" not in mac.documents[0]
    await connected(mac)
    # The RTP video section is answered, and only receives.
    sdp = mac.signals["answer"][0]["sdp"]
    assert "m=video" in sdp and "a=recvonly" in sdp.split("m=video")[1]

    mac.send_ready()
    stream = VideoStream("hevc")
    for shift in (0, 1):
        # The second picture is cut at arbitrary bytes, as the network may deliver it.
        mac.send_stream(stream.picture(shift, key=True), pieces=16348 if shift == 0 else 997)
        expected = bars(shift)[2]
        await until(
            lambda: middle(viewer) == pytest.approx(expected, abs=12), f"bars shifted by {shift}"
        )

    # Delivery feedback counts every picture record with its header.
    pictures = sum(len(payload) + 14 for kind, _, payload in _records(mac.sent) if kind == 1)
    await until(
        lambda: [p for _, p in mac.records_of(246) if int.from_bytes(p) == pictures],
        f"the acknowledgement of {pictures} bytes",
    )
    # A heartbeat request is echoed with its own time.
    mac.send_stream(mac_record(10, b"", 1234.5))
    await until(lambda: mac.records_of(11) == [(1234.5, b"")], "the heartbeat's echo")
    # A key picture is asked for only on the route, never as RTP.
    assert "brim-quality" not in mac.signals
    # The viewer keeps the Mac's own channels and closes one that only a Windows host opens.
    await until(lambda: mac.extra["files"].readyState == "closed", "the files channel to close")
    assert {label: c.readyState for label, c in mac.extra.items() if label != "files"} == {
        "file-transfer": "open",
        "media-library": "open",
    }
    # The connection's states and the Mac's candidates are traced; a relay candidate is dropped.
    await mac.trickle()
    await until(lambda: "macViewerIce value=1\n" in viewer.pc.trace(), "the relay candidate")
    trace = viewer.pc.trace()
    assert "macViewerRTCState value=2\n" in trace and "macViewerIce value=0\n" in trace
    # The negotiation's steps, and the first picture with its codec.
    for value in (10, 11, 12, 13):
        assert f"macViewerSignal value={value}\n" in trace, value
    assert "macViewerConfig value=265\n" in trace


async def test_a_mac_is_reached_by_its_code(viewer, service):
    async with ScriptedMac(service) as mac:
        code = await mac.share_code()
        viewer.sign_in(service)
        viewer.press(Id.HOME)
        viewer.pc.click(viewer.reach(viewer.control(Id.CODE_INPUT)))
        viewer.pc.type(code)
        viewer.press(Id.CONNECT)
        await mac.take_room()
        assert mac.documents[0]["codeRequestID"] == mac.room.id
        await connected(mac)
        mac.send_ready()
        mac.send_stream(VideoStream("hevc").picture(3, key=True))
        await until(lambda: middle(viewer) == pytest.approx(bars(3)[2], abs=12), "the picture")


async def test_a_code_approval_lasts_as_long_as_the_code_request(viewer, service):
    service.state.code_room_life = 12
    async with ScriptedMac(service) as mac:
        code = await mac.share_code()
        viewer.sign_in(service)
        viewer.press(Id.HOME)
        viewer.pc.click(viewer.reach(viewer.control(Id.CODE_INPUT)))
        viewer.pc.type(code)
        viewer.press(Id.CONNECT)
        await mac.take_room()
        started = asyncio.get_running_loop().time()
        status = viewer.viewer_window().child(id=Id.VIEWER_STATUS)
        waiting = english(
            "Mac에서 연결 요청을 허용해 주세요. 기다리는 동안 이 창을 닫으면 취소돼요."
        )
        await until(lambda: status.read_text() == waiting, "the approval notice")
        # The Mac's owner never answers: the attempt ends with the code request.
        await gone(viewer, service)
        assert 8 <= asyncio.get_running_loop().time() - started <= 25


OTHER = Identity()


def _bad_cases():
    """Each spoils one thing, and gives the code recorded for the failure."""
    return {
        "signature": (lambda mac: mac.post(mac.seal(mac_body(mac), OTHER)), 0),
        "key": (
            lambda mac: mac.post(
                mac.document(hello={**mac.hello(), "publicKey": OTHER.public_key})
            ),
            0,
        ),
        "expiry": (lambda mac: mac.post(mac.document(expiresAt=mac.expires_at - 1)), 17),
        "declined": (lambda mac: mac.post(mac.document(rejection="assistance_declined")), 5),
        "fingerprint": (
            lambda mac: mac.offer_video(serverFingerprint=encode(bytes(32))),
            6,
        ),
        "relay": (lambda mac: mac.offer(relay=True), 19),
    }


def mac_body(mac):
    return json.loads(base64.b64decode(json.loads(base64.b64decode(mac.document()[5:]))["body"]))


@pytest.mark.parametrize("spoiled", list(_bad_cases()))
async def test_a_bad_document_or_offer_ends_the_attempt(viewer, service, mac, spoiled):
    spoil, code = _bad_cases()[spoiled]
    if spoiled == "fingerprint":
        await mac.post()
        await mac.offer()
        await until(lambda: mac.signals.get("answer"), "the viewer's answer")
    if spoiled == "relay":
        await mac.post()
    await spoil(mac)
    await gone(viewer, service)
    await until(lambda: f"macViewerFailure value={code}\n" in viewer.pc.trace(), f"code {code}")
    if spoiled == "relay":
        # The refused offer was traced as it came, its bundle of sections included.
        trace = viewer.pc.trace()
        assert "macViewerOffer value=0\n" in trace
        assert any(
            900 <= int(value) < 1200 for value in re.findall(r"macViewerSignal value=(\d+)", trace)
        )


@pytest.mark.parametrize("sent", ["short", "oversized"])
async def test_a_bad_route_message_ends_the_connection(viewer, service, mac, sent):
    identity = await connected(mac)
    if sent == "short":
        mac.channel.send(identity.encode())
    else:
        mac.send_stream(struct.pack(">BdBI", 250, 0.0, 0, 32769) + bytes(32769))
    await mac.dropped()
    await gone(viewer, service)
    # The connection's close after the failure is traced too.
    await until(lambda: "macViewerRTCState value=5\n" in viewer.pc.trace(), "the closed state")


async def test_refused_posts_are_retried_after_growing_pauses(viewer, service):
    service.state.room_refusals = [429, 429, 429]
    async with ScriptedMac(service) as mac:
        viewer.sign_in(service)
        viewer.connect_to("MAC")
        await mac.take_room()
    posts = [(at, status) for side, at, status in service.state.room_posts if side == "viewer"]
    assert [status for _, status in posts[:4]] == [429, 429, 429, 200]
    pauses = [later - earlier for (earlier, _), (later, _) in zip(posts, posts[1:4])]
    # Each pause is the backoff, and the time a post takes on a busy machine.
    for pause, backoff in zip(pauses, [0.5, 1, 2]):
        assert backoff - 0.3 <= pause <= backoff + 1.5, pauses


async def test_an_unanswered_document_is_posted_ten_times_a_second_apart(viewer, service, mac):
    viewer_posts = lambda: [at for side, at, _ in service.state.room_posts if side == "viewer"]
    await until(lambda: len(viewer_posts()) == 10, "ten posts")
    await asyncio.sleep(3)
    posts = viewer_posts()
    assert len(posts) == 10
    assert all(later - earlier >= 0.95 for earlier, later in zip(posts, posts[1:])), posts
    # The Mac's answer is still taken.
    await connected(mac)


async def test_a_post_the_room_refuses_for_good_ends_the_attempt(viewer, service):
    service.state.room_refusals = [403]
    async with ScriptedMac(service):
        viewer.sign_in(service)
        viewer.connect_to("MAC")
        await until(lambda: "macViewerPostRetry value=403\n" in viewer.pc.trace(), "the refusal")
        await gone(viewer, service)
    assert [status for side, _, status in service.state.room_posts if side == "viewer"] == [403]


def _records(data):
    while data:
        kind, seconds, _, length = struct.unpack(">BdBI", data[:14])
        yield kind, seconds, data[14 : 14 + length]
        data = data[14 + length :]


async def showing(viewer, mac, **description):
    await connected(mac)
    description = {**screen_description((320, 180)), **description}
    mac.send_control("ready", description)
    mac.send_stream(VideoStream("hevc").picture(0, key=True))
    await until(lambda: middle(viewer) == pytest.approx(bars(0)[2], abs=12), "the picture")
    return description


PASSWORD_EDIT, UNLOCK, SETTINGS, KOREAN_ENGLISH, BITRATE = 117, 116, 105, 114, 213


async def test_a_locked_mac_hears_only_heartbeats_until_it_is_unlocked(viewer, service, mac):
    await showing(viewer, mac)
    status = {
        "sessionID": mac.viewer["sessionID"],
        "epoch": str(uuid.uuid4()),
        "capture": "locked",
        "screenLocked": True,
        "unlockAllowed": True,
        "unlockNotice": "Touch ID",
    }
    mac.send_control("sessionStatus", status)
    window = viewer.viewer_window()
    text = english("Mac이 잠겨 있어요.") + "\nTouch ID"
    await until(lambda: window.child(id=Id.VIEWER_STATUS).read_text() == text, "the lock")
    before = len(mac.controls())
    await asyncio.sleep(3)
    later = mac.controls()[before:]
    assert later and all(
        list(c) == ["input"] and c["input"]["_0"]["kind"] == "heartbeat" for c in later
    )
    assert {c["input"]["_0"]["epoch"] for c in later} == {status["epoch"].upper()}

    # The password typed into the window's row goes to the Mac, and nowhere else.
    edit = await until(lambda: window.child(id=PASSWORD_EDIT, visible=True), "the password row")

    async def type_password(password):
        for _ in range(3):
            # A loaded machine may lose a typed key; then the row is typed again.
            edit.set_text("")
            viewer.pc.click(edit)
            viewer.pc.type(password)
            try:
                await asyncio.wait_for(until(lambda: edit.read_text() == password, "password"), 5)
                break
            except (TimeoutError, asyncio.TimeoutError):
                continue
        assert edit.read_text() == password

    # The button sends what was typed; so does Enter in the row, as a user would try first.
    await type_password(wrong := "wrong horse 6")
    viewer.pc.click(window.child(id=UNLOCK, visible=True))
    await until(lambda: {"unlock": {"_0": wrong}} in mac.controls(), "the button's unlock")
    assert edit.read_text() == ""
    password = "correct horse 7"
    await type_password(password)
    viewer.pc.press("Return")
    await until(lambda: {"unlock": {"_0": password}} in mac.controls(), "Enter's unlock")
    assert edit.read_text() == ""
    assert [c for c in mac.controls() if "unlock" in c] == [
        {"unlock": {"_0": wrong}},
        {"unlock": {"_0": password}},
    ]
    sent = mac.controls()[before:]
    assert all(list(c) in (["input"], ["unlock"]) for c in sent)
    assert all(c["input"]["_0"]["kind"] == "heartbeat" for c in sent if "input" in c)
    files = [viewer.pc.folder / "output.log", *viewer.pc.app_data.glob("*")]
    for file in files:
        if file.is_file():
            assert password.encode() not in file.read_bytes(), file.name
            assert wrong.encode() not in file.read_bytes(), file.name
    assert password not in viewer.pc.trace() and wrong not in viewer.pc.trace()

    # Once the Mac says it is unlocked, the row goes.
    mac.send_control("sessionStatus", {**status, "screenLocked": False, "capture": "preparing"})
    await until(lambda: not window.child(id=PASSWORD_EDIT, visible=True), "the row to go")
    # A lock state that is not a yes or a no cannot be read, and ends the connection.
    mac.send_control("lockState", "no")
    await gone(viewer, service)


@pytest.mark.parametrize("says", [True, None], ids=["saying-so", "silent"])
async def test_a_locked_mac_that_describes_its_screen_still_shows_none(viewer, service, mac, says):
    await connected(mac)
    window = viewer.viewer_window()
    status = {
        "sessionID": mac.viewer["sessionID"],
        "epoch": str(uuid.uuid4()),
        "capture": "locked",
        "screenLocked": True,
        "unlockAllowed": True,
    }
    mac.send_control("sessionStatus", status)
    locked = english("Mac이 잠겨 있어요.")
    await until(lambda: window.child(id=Id.VIEWER_STATUS).read_text() == locked, "the lock")
    # A description that says the screen is locked, or one that does not say: the Mac stays
    # locked, so the window has no screen and offers nothing that the Mac would not take.
    description = {**screen_description((320, 180)), "supportsInputSourceToggle": True}
    mac.send_control("ready", {**description, "screenLocked": says} if says else description)
    mac.send_stream(VideoStream("hevc").picture(0, key=True))
    before = len(mac.controls())
    await asyncio.sleep(3)
    later = mac.controls()[before:]
    assert later and all(
        list(c) == ["input"] and c["input"]["_0"]["kind"] == "heartbeat" for c in later
    ), later
    assert {c["input"]["_0"]["epoch"] for c in later} == {status["epoch"].upper()}
    switch = lambda: window.child(id=KOREAN_ENGLISH, enabled=True)
    assert not switch()
    assert window.child(id=Id.VIEWER_STATUS).read_text() == locked
    assert "macViewerConfig" not in viewer.pc.trace(), "a first picture during the lock"

    # Unlocked, the screen is there, and so is the first picture.
    mac.send_control("sessionStatus", {**status, "screenLocked": False, "capture": "preparing"})
    if says:
        mac.send_control("ready", description)
    mac.send_stream(VideoStream("hevc").picture(1, key=True))
    await until(switch, "the switch")
    await until(lambda: "macViewerConfig value=265\n" in viewer.pc.trace(), "the first picture")
    epoch = description["geometry"]["epoch"]
    await until(
        lambda: mac.controls()[-1].get("input", {}).get("_0", {}).get("epoch") == epoch,
        "a heartbeat of the screen's epoch",
    )


async def test_what_was_held_when_a_send_failed_is_let_go_once_the_mac_takes_input(
    viewer, service, mac
):
    description = await showing(viewer, mac)
    surface = viewer.viewer_window().child(id=Id.VIEWER_SURFACE)
    left, top, right, bottom = surface.rect
    inputs = lambda: [
        c["input"]["_0"]["kind"]
        for c in mac.controls()
        if "input" in c and c["input"]["_0"]["kind"] not in ("heartbeat", "mouseMove")
    ]
    viewer.pc.xdotool("mousemove", (left + right) // 2, (top + bottom) // 2, "mousedown", 1)
    await until(lambda: "mouseDown" in inputs(), "the button held")
    viewer.pc.xdotool("keydown", "a")
    await until(lambda: "keyDown" in inputs(), "the key held")
    # A locked Mac takes nothing but heartbeats, so the viewer cannot let go of them yet.
    status = {
        "sessionID": mac.viewer["sessionID"],
        "epoch": str(uuid.uuid4()),
        "capture": "locked",
        "screenLocked": True,
        "unlockAllowed": True,
    }
    mac.send_control("sessionStatus", status)
    window = viewer.viewer_window()
    locked = english("Mac이 잠겨 있어요.")
    await until(lambda: window.child(id=Id.VIEWER_STATUS).read_text().startswith(locked), "lock")
    viewer.pc.xdotool("keyup", "a", "mouseup", 1)
    held = len(inputs())
    assert inputs()[-1] == "keyDown"
    # Unlocked, with its screen again: the first thing the Mac hears is to let go of everything.
    mac.send_control("sessionStatus", {**status, "screenLocked": False, "capture": "preparing"})
    mac.send_control("ready", description)
    mac.send_stream(VideoStream("hevc").picture(1, key=True))
    await until(lambda: len(inputs()) > held, "the release")
    assert inputs()[held] == "releaseAll"
    assert "keyUp" not in inputs() and "mouseUp" not in inputs()


async def test_the_panel_and_the_input_source_button_reach_the_mac(viewer, service, mac):
    await showing(viewer, mac, supportsInputSourceToggle=True)
    window = viewer.viewer_window()
    # The Korean and English switch asks the Mac to toggle its input source.
    button = await until(lambda: window.child(id=KOREAN_ENGLISH, enabled=True), "the switch")
    viewer.pc.click(button)
    toggles = lambda: [
        c["input"]["_0"]
        for c in mac.controls()
        if "input" in c and c["input"]["_0"]["kind"] == "inputSourceToggle"
    ]
    toggle = (await until(toggles, "the toggle request"))[0]
    assert toggle["sessionID"].lower() == mac.viewer["sessionID"].lower()
    assert toggle["sequence"] >= 1 and toggle["epoch"]

    # A lower bitrate in the panel reaches the Mac as quality settings.
    viewer.pc.click(window.child(id=SETTINGS))
    panel = viewer.pc.wait_for_window(
        class_name="PelmarRemoteWorkspace", text=english("화면·화질 설정")
    )
    slider = await until(lambda: panel.child(id=BITRATE, enabled=True), "the bitrate slider")
    viewer.pc.click(slider)
    viewer.pc.press("Home")
    quality = lambda: [s["qualitySettings"]["_0"] for s in mac.signals.get("brim-quality", [])]
    settings = (await until(quality, "the quality change"))[-1]
    assert settings["bitrate"] == 5_000_000 and settings["brimMode"] is True


FIT_NORMAL, FIT_FILL, FIT_STATUS = 260, 262, 209
WHEEL_UP, WHEEL_DOWN = 4, 5


async def in_view(viewer, panel, id):
    """A control of the panel, scrolled into its view with the wheel over the panel's title."""
    left, top, _, bottom = panel.rect
    for _ in range(20):
        control = await until(lambda: panel.child(id=id, enabled=True), f"control {id}")
        if control.rect[1] >= top and control.rect[3] <= bottom:
            return control
        viewer.pc.click((left + 10, top + 10), WHEEL_UP if control.rect[1] < top else WHEEL_DOWN)
        await asyncio.sleep(0.3)
    raise AssertionError(f"control {id} stays out of view")


async def test_display_fit_reaches_the_mac_and_a_late_reply_ends_it(viewer, service, mac):
    description = await showing(viewer, mac, supportsDisplayFit=True)
    window = viewer.viewer_window()
    viewer.pc.click(window.child(id=SETTINGS))
    panel = viewer.pc.wait_for_window(
        class_name="PelmarRemoteWorkspace", text=english("화면·화질 설정")
    )
    status = lambda: panel.child(id=FIT_STATUS).read_text()
    fits = lambda: [c["displayFit"]["_0"] for c in mac.controls() if "displayFit" in c]

    viewer.pc.click(await in_view(viewer, panel, FIT_FILL))
    request = (await until(fits, "the display fit"))[0]
    # The Mac's own form: its epoch, the window's shape, and no session or request identity.
    assert set(request) == {"epoch", "width", "height", "enabled"}, request
    assert request["enabled"] is True and request["width"] > request["height"] >= 32
    assert request["epoch"] == description["geometry"]["epoch"]
    mac.send_control("displayFitResult", "busy")
    await asyncio.sleep(1)
    assert not panel.child(id=FIT_NORMAL, enabled=True), "a busy reply settles nothing"
    mac.send_control("displayFitResult", "matched")
    await until(lambda: status() == english("화면 비율을 맞췄어요."), "the matched fit")

    # A Mac that does not answer within 25 s is asked no more in this session.
    viewer.pc.click(await in_view(viewer, panel, FIT_NORMAL))
    await until(lambda: len(fits()) == 2, "the second request")
    assert fits()[1]["enabled"] is False
    late = english("화면 설정 응답이 늦어요. 다시 연결한 뒤 시도해 주세요.")
    await asyncio.wait_for(until(lambda: status() == late, "the late notice"), 40)
    viewer.pc.click(await in_view(viewer, panel, FIT_FILL))
    await asyncio.sleep(2)
    assert len(fits()) == 2


MAC_VIEWER = r"HKCU\Software\PelmarWindows\Viewer\Mac"
SIZE_PRESETS, SCALE_SLIDER = 263, 264


async def test_a_remembered_mac_fit_is_applied_once_and_the_scale_slider_remembers_anew(
    viewer, service, mac
):
    # Filling the window without a margin, at 150 %, as a session before left it: stored as mode
    # times ten plus the scale's step.
    viewer.pc.registry.set(MAC_VIEWER, DisplayFitV1=2 * 10 + 3)
    # The panel, open before the Mac describes its screen, offers the scale slider once it does.
    await connected(mac)
    window = viewer.viewer_window()
    viewer.pc.click(window.child(id=SETTINGS))
    panel = viewer.pc.wait_for_window(
        class_name="PelmarRemoteWorkspace", text=english("화면·화질 설정")
    )
    assert panel.child(id=SIZE_PRESETS, visible=True)
    description = {**screen_description((320, 180)), **DESKTOP_SCALE}
    mac.send_control("ready", description)
    mac.send_stream(VideoStream("hevc").picture(0, key=True))
    await until(lambda: panel.child(id=SCALE_SLIDER, visible=True), "the scale slider")
    assert not panel.child(id=SIZE_PRESETS, visible=True)
    fits = lambda: [c["displayFit"]["_0"] for c in mac.controls() if "displayFit" in c]
    (request,) = await until(fits, "the remembered fit")
    assert request["epoch"] == description["geometry"]["epoch"]
    assert request["enabled"] is True and request["fitsAspectWithScale"] is True
    assert request["uiScalePercent"] == 150 and request["tabletViewportScaleVersion"] == 1
    surface = window.child(id=Id.VIEWER_SURFACE)
    left, top, right, bottom = surface.rect
    assert (request["width"], request["height"]) == (right - left, bottom - top)
    mac.send_control("displayFitResult", "matched")
    matched = english("화면 비율을 맞췄어요.")
    await until(lambda: panel.child(id=FIT_STATUS).read_text() == matched, "the matched fit")
    assert panel.child(id=FIT_FILL).is_checked()
    await asyncio.sleep(1)
    assert len(fits()) == 1, "a remembered fit is applied once in a window"

    # The scale slider at its end asks for 200 %, and what the Mac matched is remembered. A click
    # beside the slider's channel gives it the keyboard without moving it.
    slider = await in_view(viewer, panel, SCALE_SLIDER)
    _, top, right, bottom = slider.rect
    viewer.pc.click((right - 3, (top + bottom) // 2))
    viewer.pc.press("End")
    await until(lambda: len(fits()) == 2, "the slider's fit")
    assert fits()[1]["uiScalePercent"] == 200 and fits()[1]["fitsAspectWithScale"] is True
    assert viewer.pc.registry.get(MAC_VIEWER, "DisplayFitV1") == 23
    mac.send_control("displayFitResult", "matched")
    await until(lambda: viewer.pc.registry.get(MAC_VIEWER, "DisplayFitV1") == 25, "the new fit")


async def test_pointer_keys_and_shortcuts_reach_the_mac_in_its_forms(viewer, service, mac):
    description = await showing(viewer, mac)
    surface = viewer.viewer_window().child(id=Id.VIEWER_SURFACE)
    left, top, right, bottom = surface.rect
    middle = ((left + right) // 2, (top + bottom) // 2)
    sent = lambda: [
        c["input"]["_0"]
        for c in mac.controls()
        if "input" in c and c["input"]["_0"]["kind"] not in ("heartbeat", "mouseMove")
    ]
    form = lambda e: (e["kind"], e.get("keyCode"), e["modifiers"])

    viewer.pc.click(middle)
    clicks = await until(lambda: [e for e in sent() if e["kind"] == "mouseUp"], "the click")
    assert [e["kind"] for e in sent()] == ["mouseDown", "mouseUp"]
    assert clicks[0]["point"] == {
        "x": pytest.approx(0.5, abs=0.02),
        "y": pytest.approx(0.5, abs=0.02),
    }
    # Mac key codes: A is 0; each input names the session and the screen's epoch.
    viewer.pc.type("a")
    await until(lambda: ("keyUp", 0, 0) in map(form, sent()), "the key")
    assert ("keyDown", 0, 0) in map(form, sent())
    assert {(e["sessionID"], e["epoch"]) for e in sent()} == {
        (mac.viewer["sessionID"], description["geometry"]["epoch"])
    }
    # A Mac scrolls in whole lines.
    viewer.pc.click(middle, button=WHEEL_DOWN)
    scrolls = await until(lambda: [e for e in sent() if e["kind"] == "scroll"], "the scroll")
    assert scrolls[0]["deltaY"] < 0 and scrolls[0]["deltaY"] == int(scrolls[0]["deltaY"])
    # This PC's copy shortcut is the Mac's: Command and C (8), with the Command modifier (1).
    viewer.pc.press("ctrl+c")
    await until(lambda: ("keyDown", 8, 1) in map(form, sent()), "Command-C")
    keys = [form(e) for e in sent() if e["kind"] == "keyDown"]
    assert keys.index(("keyDown", 55, 1)) < keys.index(("keyDown", 8, 1))


FETCH, SEND, CLIPBOARD_NOTICE = 111, 112, 113


async def test_clipboard_text_goes_to_and_from_the_mac(viewer, service, mac):
    capabilities = {**screen_description((320, 180))["capabilities"], "clipboard": True}
    await showing(viewer, mac, capabilities=capabilities)
    window = viewer.viewer_window()
    viewer.pc.click(window.child(id=SETTINGS))
    panel = viewer.pc.wait_for_window(
        class_name="PelmarRemoteWorkspace", text=english("화면·화질 설정")
    )
    notice = lambda: window.child(id=CLIPBOARD_NOTICE).read_text()
    sent = lambda kind: [c[kind]["_0"] for c in mac.controls() if kind in c]

    # Brought in: the Mac answers the request on its control route with the text alone.
    viewer.pc.click(await in_view(viewer, panel, FETCH))
    (request,) = await until(lambda: sent("clipboardRequest"), "the clipboard request")
    text = "맥의 텍스트 🍎 and English"
    mac.send_control("clipboardText", request, text)
    await until(lambda: notice() == english("이 PC의 클립보드로 가져왔어요."), "the text here")
    assert viewer.pc.agent.call("clipboard_text") == text

    # Sent: a Mac gives no result, so the text's leaving is the end of it.
    local = "이 PC의 텍스트 😀"
    assert viewer.pc.agent.call("set_clipboard_text", text=local)
    viewer.pc.click(await in_view(viewer, panel, SEND))
    texts = lambda: [c["clipboardText"] for c in mac.controls() if "clipboardText" in c]
    (message,) = await until(texts, "the text at the Mac")
    assert message["_1"] == local and message["_0"] != request
    await until(lambda: notice() == english("Mac으로 클립보드를 전송했어요."), "the sent notice")


async def test_files_go_to_and_from_the_mac_on_its_own_channel(viewer, service, mac):
    capabilities = screen_description((320, 180))["capabilities"]
    capabilities.update(clipboard=True, fileRead=True, fileWrite=True)
    await showing(viewer, mac, capabilities=capabilities)
    # What comes on the library's channel is not read, and ends nothing.
    mac.extra["media-library"].send(compact({"id": str(uuid.uuid4()), "items": []}))
    report = os.urandom(100_000)
    mac.files.folder["맥의 보고서 🍎.bin"] = report
    panel = await asyncio.to_thread(open_panel, viewer, viewer.viewer_window())
    press = lambda id: asyncio.to_thread(panel.press, id)
    status = lambda key: until(lambda: panel.file_status() == english(key), f"the status {key!r}")

    # The Mac lists its folder and sends the chosen file, one acknowledged chunk at a time.
    await press(LABS)
    await press(LIST)
    names = await asyncio.to_thread(panel.control, NAMES, enabled=True)
    await until(lambda: names.send(CB_GETCOUNT) == 1, "the Mac's file in the list")
    assert names.read_text() == "맥의 보고서 🍎.bin"
    await press(RECEIVE)
    await status("파일 전송 완료")
    await until(lambda: "complete" in mac.files.kinds("in"), "the viewer's last word")
    assert mac.files.kinds("in") == ["list", "get", "ready", *["ack"] * 13, "complete"]
    await press(COPY_RECEIVED)
    (path,) = await until(lambda: viewer.pc.agent.call("clipboard_files"), "the file drop")
    folder, name = path.rsplit("\\", 1)
    assert name == "맥의 보고서 🍎.bin" and folder.rsplit("\\", 1)[0] == DOWNLOADS
    assert viewer.pc.path(path).read_bytes() == report

    # A file copied here goes to the Mac.
    notes = os.urandom(50_000)
    outgoing = r"C:\users\user\맥에 보낼 메모.bin"
    viewer.pc.path(outgoing).write_bytes(notes)
    assert viewer.pc.agent.call("set_clipboard_files", paths=[outgoing])
    sent = len(mac.files.log)
    await press(SEND_COPIED)
    await until(
        lambda: mac.files.received.get("맥에 보낼 메모.bin") == notes, "the file at the Mac"
    )
    await status("파일 전송 완료")
    chunks = [f for way, kind, f in mac.files.log[sent:] if way == "in" and kind == "chunk"]
    assert [f["_1"] for f in chunks] == list(range(0, 50_000, 8192))

    # A Mac that refuses the file ends the transfer with the failure status.
    mac.files.refusal = "No space"
    await press(SEND_COPIED)
    await status("파일 전송 실패")
    assert not mac.files.errors
    # None of it took the video route.
    assert not [c for c in mac.controls() if set(c) & {"list", "get", "offer", "chunk"}]


@pytest.mark.parametrize("live", [False, True], ids=["attempt", "session"])
async def test_another_viewer_taking_the_room_ends_an_attempt_but_not_a_session(
    viewer, service, mac, live
):
    posts = lambda: [at for side, at, _ in service.state.room_posts if side == "viewer"]
    if not live:
        mac.room.taken = True
        before = len(posts())
        # The main window says it as its account side does before the viewer's window is up, and
        # as the viewer's window does once it is.
        ended = [
            english("원격 컴퓨터 연결이 종료됐어요. 이 PC의 공유 대기는 유지돼요."),
            english("원격 연결을 유지하지 못했어요. 이 PC의 공유 대기는 유지돼요."),
        ]
        shown = lambda: [t for t in viewer.texts() if any(e in t for e in ended)]
        await asyncio.to_thread(wait_for, shown, "the attempt's end")
        await gone(viewer, service)
        # The attempt ended at once, not at its time-out with its unanswered document posted on.
        assert len(posts()) <= before + 1
        return

    await showing(viewer, mac)
    mac.room.taken = True
    # The session stays, with its picture, and says why its quality can no longer change.
    window = viewer.viewer_window()
    text = english(
        "다른 기기가 연결을 요청했어요. 현재 화면과 조작은 유지되며 화질 변경은 다시 연결한 뒤 "
        "사용할 수 있어요."
    )
    await until(lambda: window.child(id=Id.VIEWER_STATUS).read_text() == text, "the notice")
    mac.send_stream(VideoStream("hevc").picture(2, key=True))
    await until(lambda: middle(viewer) == pytest.approx(bars(2)[2], abs=12), "a new picture")
    # The room is left alone from then on.
    before = len(posts())
    await asyncio.sleep(2)
    assert len(posts()) == before
    assert viewer.pc.windows(class_name="PelmarRemoteWorkspace")
