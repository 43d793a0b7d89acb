"""A viewer enrolls for the lock screen of a PC whose Windows password it proves, and then reaches
the locked PC through the desktop agent of the real control service."""

import asyncio
import base64
import hashlib
import os
import struct
import time
import uuid
import zlib

import numpy
import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from rig.pc import wait_for
from rig.pc.app import PREFERENCES, App, english
from rig.pc.pc import BUILD
from rig.peers.video import VideoStream
from rig.peers.viewer import POINTER, SCREEN_HELLO, Viewer, until
from test_control import RELAY, agent_status, probe, processes, running_service
from test_displays import (
    FITTED,
    FULL_HD,
    VirtualDisplayService,
    settings_listing,
    take_rebuilt_screen,
)
from test_host_session import Host, Witness

PASSWORD = "pelmar-rig"
ENROLLING = {**SCREEN_HELLO, "windowsLockEnrollmentVersion": 1}
LABEL = b"pelmar-windows-lock-enroll-v1"
RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw


def seal(state, viewer_id, password, tamper=False):
    """The "windows-lock-enroll" payload for a host's "password" or "rejected" state."""
    host_key = base64.b64decode(state["key"])
    ephemeral = X25519PrivateKey.generate()
    own_key = ephemeral.public_key().public_bytes(*RAW)
    shared = ephemeral.exchange(X25519PublicKey.from_public_bytes(host_key))
    salt = hashlib.sha256(LABEL + viewer_id.encode() + host_key + own_key).digest()
    key = HKDF(hashes.SHA256(), 32, salt, LABEL).derive(shared)
    nonce = os.urandom(12)
    box = bytearray(nonce + AESGCM(key).encrypt(nonce, password.encode(), viewer_id.encode()))
    if tamper:
        box[-1] ^= 1
    return {"key": base64.b64encode(own_key).decode(), "box": base64.b64encode(box).decode()}


class EnrollingHost(Host):
    """The signed-in application, and the Windows logons that it asked for."""

    def __init__(self, pc, service, phone):
        super().__init__(pc, service, phone)
        self.phone = phone

    def logons(self):
        return [event["result"] for event in self.pc.stand_in.events("logon")]

    async def enrolling(self, hello=ENROLLING):
        line = await self.phone.join(await self.phone.request_session(self.id))
        reply = await line.greet(**hello)
        return reply, Viewer(line)


@pytest.fixture
def locked(pc, service, phone):
    """Signed in, with the control service and its agent, and then locked."""
    host = EnrollingHost(pc, service, phone)
    with running_service(pc):
        wait_for(lambda: agent_status(pc)[0] == 1, "the agent to answer")
        pc.stand_in.set("locked", True)
        yield host


async def state(viewer, seen):
    """The host's next enrollment state after `seen` of them."""
    states = viewer.signals["windows-lock-enrollment"]
    await until(lambda: len(states) > seen, "the host's enrollment state")
    return states[seen]


def outcomes(pc):
    """The lock-enrollment outcomes that the application traced, in order."""
    return [
        int(line.split("=")[-1]) for line in pc.trace().splitlines() if "lockEnrollOutcome" in line
    ]


async def clicked(witness):
    """A click reached the witness. Wine sometimes puts its pointer back where the X server has it
    between an injected move and the press, so the click is taken wherever it landed."""

    def kinds():
        return [event[0] for event in witness.events()]

    await until(lambda: "left down" in kinds() and "left up" in kinds(), "a click")


def offered(pc):
    return outcomes(pc).count(1)


async def test_a_sealed_password_enrolls_the_viewer_which_then_reaches_the_locked_pc(locked):
    host, pc = locked, locked.pc
    viewer_id = host.phone.identity.id
    witness = Witness(pc)
    reply, viewer = await host.enrolling()
    assert reply["windowsLockEnrollment"] == "required"
    assert reply["windowsLockEnrollmentVersion"] == 1
    async with viewer:
        asked = await state(viewer, 0)
        assert asked["state"] == "password" and asked["version"] == 1
        assert asked["attemptsLeft"] == 5 and asked["account"]
        logons = len(host.logons())

        await viewer.line.send("windows-lock-enroll", seal(asked, viewer_id, "wrong"))
        rejected = await state(viewer, 1)
        assert rejected["state"] == "rejected" and rejected["attemptsLeft"] == 4
        assert rejected["key"] != asked["key"]
        # Nothing reaches the viewer before it is enrolled.
        assert not viewer.signals["offer"]

        await viewer.line.send("windows-lock-enroll", seal(rejected, viewer_id, PASSWORD))
        assert (await state(viewer, 2))["state"] == "enrolled"
        assert host.logons()[logons:] == [1326, 0]
        assert viewer_id in pc.registry.get(RELAY, "ViewerKeyIDs")
        assert pc.registry.get(RELAY, f"EnrolledAt.{viewer_id}") > 0
        # Nobody need be at the PC, so its owner is told in the notification area.
        told = english(
            "기기가 원격 잠금 해제에 등록됐어요. 원하지 않으면 승인된 기기에서 승인을 해제하세요."
        )
        balloons = lambda: pc.stand_in.events("balloon")
        (balloon,) = await until(balloons, "the balloon")
        assert balloon["title"] == english("원격 잠금 해제 등록")
        assert balloon["text"].endswith("\n" + told) and len(balloon["text"]) > len(told) + 1

        # Now the agent serves the locked desktop to this viewer: the picture keeps coming.
        await viewer.message("ready")
        await until(lambda: viewer.packets, "the first picture")
        sent = sum(map(len, viewer.packets.values()))
        await until(lambda: sum(map(len, viewer.packets.values())) > sent + 5, "more pictures")
        # And its input: the application cannot reach the lock screen, the agent can. The
        # pointer is not reported from there, so the click waits for Wine's pointer a little.
        viewer.input("mouseMove", label=POINTER, at=(100, 200))
        await witness.sees("move", 100, 200)
        viewer.input("leftClick", at=(100, 200))
        await clicked(witness)
        # Sharing would end after 5 s without a new picture of the lock screen.
        sent = sum(map(len, viewer.packets.values()))
        await asyncio.sleep(6)
        assert sum(map(len, viewer.packets.values())) > sent
        assert not host.ends()
    # The password is in no log and no report.
    logs = [pc.folder / "output.log", *pc.app_data.rglob("*")]
    logs += pc.path(r"C:\ProgramData\Pelmar").rglob("*")
    kept = [p.read_bytes() for p in logs if p.is_file()]
    kept += [str(report).encode() for report in list(host._service.state.reports)]
    for encoded in (PASSWORD.encode(), PASSWORD.encode("utf-16-le")):
        assert not [k for k in kept if encoded in k]


def png(path, pixels):
    """Writes top-down BGRA rows as a PNG, to look at."""
    height, width = pixels.shape[:2]
    rows = b"".join(b"\0" + pixels[y, :, [2, 1, 0]].T.tobytes() for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    path.write_bytes(
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(rows))
        + chunk(b"IEND", b"")
    )


@pytest.mark.parametrize(
    "name, request_, regions",
    [
        ("offer", {"choice": True}, [5, 2, 6]),
        ("windows-hello", {"choice": True, "method": 1, "screen": 1}, [7, 8, 2]),
        ("no-password", {"choice": True, "method": 2, "screen": 2}, [1, 2]),
        ("password", {"type": ""}, [1, 3]),
        ("typed", {"choice": True, "method": 0, "screen": 3, "type": "abc"}, [1, 2, 3]),
        ("wrong", {"wrong": 2}, [1, 3]),
        ("failed", {"choice": True, "error": "Could not enroll."}, [4]),
        ("final", {"error": "Could not enroll."}, []),
        ("offer-ar", {"choice": True}, [5, 2, 6]),
        ("password-he", {"type": "abc"}, [1, 3]),
    ],
)
def test_the_prompt_draws_each_step_with_its_controls(pc, name, request_, regions):
    right_to_left = name.endswith(("-ar", "-he"))
    if right_to_left:
        pc.registry.set(PREFERENCES, UILanguage=name.split("-")[-1])
    drawn = pc.start_probe("capture_probe").call("prompt", **request_)
    assert [region[0] for region in drawn] == regions
    pixels = numpy.frombuffer(pc.path(r"C:\prompt").read_bytes(), "uint8").reshape(720, 1280, 4)
    png(BUILD / f"prompt-{name}.png", pixels)
    assert (pixels[..., 3] == 255).all()
    # The register button is dark only once there is something to register with.
    for id, left, top, right, bottom in drawn:
        if id == 1:
            blue, green, red, _ = pixels[top + 4, (left + right) // 2]
            assert (red < 0x40) == (name in ("typed", "no-password", "password-he")), (name, red)
    # The don't-ask-again label stands at the right in a right-to-left language, and at the left
    # in the others.
    for id, left, top, right, bottom in drawn:
        if id == 6:
            ink = numpy.nonzero((pixels[top:bottom, left:right, :3] < 0x60).all(axis=2))[1]
            assert (numpy.median(ink) > (right - left) / 2) == right_to_left, name


async def test_an_older_viewer_enrolls_on_the_drawn_prompt_and_only_then_gets_files(locked):
    host, pc = locked, locked.pc
    viewer_id = host.phone.identity.id
    reply, viewer = await host.enrolling(hello=SCREEN_HELLO)
    assert "windowsLockEnrollment" not in reply
    async with viewer:
        # The peer starts at once, and the viewer sees the prompt in place of the lock screen.
        await viewer.message("ready")
        capabilities = (await viewer.message("windowsPermissions"))["capabilities"]
        assert capabilities["control"]
        assert not any(capabilities[c] for c in ("fileRead", "fileWrite", "clipboard"))
        await until(lambda: viewer.packets, "the prompt's picture")

        viewer.input("textInput", text="wrong")
        viewer.tap(0x0D)
        await until(lambda: 2 in outcomes(pc), "the wrong password")
        assert host.logons()[-1] == 1326
        viewer.input("textInput", text=PASSWORD)
        viewer.tap(0x0D)
        await until(lambda: 3 in outcomes(pc), "the enrollment")
        assert viewer_id in pc.registry.get(RELAY, "ViewerKeyIDs")
        await viewer.message("windowsPermissions", lambda p: p["capabilities"]["fileRead"])
        # The agent now serves the lock screen itself.
        sent = sum(map(len, viewer.packets.values()))
        await until(lambda: sum(map(len, viewer.packets.values())) > sent + 5, "more pictures")
        assert not host.ends()


async def test_wrong_passwords_keep_within_the_lockout_policy_and_a_tampered_box_is_never_tried(
    locked,
):
    host, pc = locked, locked.pc
    viewer_id = host.phone.identity.id
    # Six wrong passwords would lock the account: this process may cause three.
    pc.stand_in.set("lockout-threshold", 6)
    _, viewer = await host.enrolling()
    async with viewer:
        states = viewer.signals["windows-lock-enrollment"]

        async def answer(password=None):
            if password is None:
                await viewer.line.send("windows-lock-enroll-begin")
            else:
                await viewer.line.send("windows-lock-enroll", seal(states[-1], viewer_id, password))
            seen = len(states)
            await until(lambda: len(states) > seen, "the host's answer")
            last = states[-1]
            return last["state"], last.get("reason", last.get("attemptsLeft"))

        assert (await state(viewer, 0))["attemptsLeft"] == 3
        # The probe for an empty password was the first wrong one, so the third is not tried.
        assert await answer("wrong") == ("rejected", 2)
        assert await answer("wrong") == ("rejected", 1)
        assert await answer("wrong") == ("unavailable", "cooldown")
        assert await answer() == ("password", 1)
        assert await answer(PASSWORD) == ("unavailable", "cooldown")
        assert host.logons().count(1326) == 3
        assert not pc.stand_in.events("account-locked")
        assert await answer() == ("password", 1)

        # A box that does not open ends the session, and Windows is not asked.
        logons = len(host.logons())
        await viewer.line.send("windows-lock-enroll", seal(states[-1], viewer_id, PASSWORD, True))
        await until(lambda: "signalFailure" in pc.trace(), "the session's end")
        assert len(host.logons()) == logons
        assert not pc.registry.get(RELAY, "ViewerKeyIDs")


def now_ms():
    """Windows' clock: milliseconds since 1601."""
    return time.time_ns() // 1_000_000 + 11_644_473_600_000


async def test_the_lockout_forgets_old_failures_and_ends_after_its_duration(locked):
    host, pc = locked, locked.pc
    viewer_id = host.phone.identity.id
    pc.stand_in.set("lockout-threshold", 10)
    pc.stand_in.set("lockout-duration", 3)
    # Nine wrong passwords, but longer ago than the observation window: they no longer count.
    pc.stand_in.set("logon-failures", {"count": 9, "last": now_ms() - 1801_000})
    _, viewer = await host.enrolling()
    async with viewer:
        asked = await state(viewer, 0)
        await viewer.line.send("windows-lock-enroll", seal(asked, viewer_id, "wrong"))
        rejected = await state(viewer, 1)
        assert rejected["state"] == "rejected"
        assert not pc.stand_in.events("account-locked")

        # Another program has just spent the account's wrong passwords: the right one is refused.
        ms = now_ms()
        pc.stand_in.set("logon-failures", {"count": 10, "last": ms, "lockedAt": ms})
        unlocked_at = time.monotonic() + 3
        await viewer.line.send("windows-lock-enroll", seal(rejected, viewer_id, PASSWORD))
        refused = await state(viewer, 2)
        assert (refused["state"], refused["reason"]) == ("unavailable", "lockedOut")
        assert host.logons()[-1] == 1909

        # Once the lockout has passed, the same password enrolls.
        await until(lambda: time.monotonic() > unlocked_at, "the lockout's end")
        await viewer.line.send("windows-lock-enroll-begin")
        asked = await state(viewer, 3)
        assert asked["state"] == "password"
        await viewer.line.send("windows-lock-enroll", seal(asked, viewer_id, PASSWORD))
        assert (await state(viewer, 4))["state"] == "enrolled"
        assert host.logons()[-1] == 0


async def test_an_account_without_a_password_enrolls_at_the_pc_without_one(at_the_pc):
    host, pc = at_the_pc, at_the_pc.pc
    pc.stand_in.set("windows-password", "")
    _, viewer = await host.enrolling(hello=SCREEN_HELLO)
    async with viewer:
        await viewer.message("ready")
        await until(lambda: offered(pc) == 1, "the offer")
        # Windows refuses a blank password to any logon but the console's, which tells the probe
        # that the account has none; the prompt offers to go on without one.
        assert host.logons() == [1327]
        viewer.tap(0x0D)
        viewer.tap(0x0D)
        await until(lambda: 3 in outcomes(pc), "the enrollment")
        assert host.phone.identity.id in pc.registry.get(RELAY, "ViewerKeyIDs")


@pytest.fixture
def at_the_pc(pc, service, phone):
    """Signed in and unlocked, with the control service and its agent."""
    host = EnrollingHost(pc, service, phone)
    with running_service(pc):
        wait_for(lambda: agent_status(pc)[0] == 1, "the agent to answer")
        yield host


# The first build whose consent verifier can own its dialog by a window.
WINDOWS_11 = 22000


async def test_at_the_pc_the_viewer_enrolls_through_windows_hello(at_the_pc):
    host, pc = at_the_pc, at_the_pc.pc
    pc.stand_in.set("windows-build", WINDOWS_11)
    pc.stand_in.set("windows-hello", {"available": True, "answer": "wait"})
    _, viewer = await host.enrolling(hello=SCREEN_HELLO)
    async with viewer:
        await viewer.message("ready")
        await until(lambda: offered(pc) == 1, "the offer")
        # Yes, and then the PIN: Windows asks on the PC, in front of everything else.
        viewer.tap(0x0D)
        viewer.tap(0x0D)
        dialog = await asyncio.to_thread(pc.stand_in.wait_for_event, "windows-hello-dialog")
        assert dialog["message"] == english("Windows 컴퓨터 등록") and dialog["foreground"]
        assert 3 not in outcomes(pc)
        pc.stand_in.set("windows-hello", {"available": True, "answer": "verified"})
        await until(lambda: 3 in outcomes(pc), "the enrollment")
        assert host.phone.identity.id in pc.registry.get(RELAY, "ViewerKeyIDs")
        assert not host.logons()


async def test_before_windows_11_the_pc_asks_for_the_password_and_not_windows_hello(at_the_pc):
    host, pc = at_the_pc, at_the_pc.pc
    # Windows Hello is set up, but Windows 10 cannot show its dialog for a desktop program.
    pc.stand_in.set("windows-hello", {"available": True, "answer": "verified"})
    _, viewer = await host.enrolling(hello=SCREEN_HELLO)
    async with viewer:
        await viewer.message("ready")
        await until(lambda: offered(pc) == 1, "the offer")
        # Continue leads to the password, which enrolls.
        viewer.tap(0x0D)
        viewer.input("textInput", text=PASSWORD)
        viewer.tap(0x0D)
        await until(lambda: 3 in outcomes(pc), "the enrollment")
        # After the probe for an empty password, which was not offered Windows Hello either.
        assert host.logons() == [1326, 0]
        assert not pc.stand_in.events("windows-hello-dialog")


async def test_a_declined_windows_hello_enrolls_nothing_and_may_be_tried_again(at_the_pc):
    host, pc = at_the_pc, at_the_pc.pc
    pc.stand_in.set("windows-build", WINDOWS_11)
    pc.stand_in.set("windows-hello", {"available": True, "answer": "canceled"})
    _, viewer = await host.enrolling(hello=SCREEN_HELLO)

    async def ask(count):
        """Enter on the prompt until Windows has shown its PIN dialog `count` times: keys are
        ignored while a dialog is being answered."""
        deadline = time.monotonic() + 30
        while len(pc.stand_in.events("windows-hello-dialog")) < count:
            assert time.monotonic() < deadline, f"PIN dialog {count}"
            viewer.tap(0x0D)
            await asyncio.sleep(0.5)

    async with viewer:
        await viewer.message("ready")
        await until(lambda: offered(pc) == 1, "the offer")
        viewer.tap(0x0D)
        await ask(1)
        # A second dialog comes only once the first refusal has brought the prompt back.
        await ask(2)
        assert [r["verified"] for r in pc.stand_in.events("windows-hello-result")][0] is False
        assert outcomes(pc) == [1]
        assert not pc.registry.get(RELAY, "ViewerKeyIDs")
        await until(lambda: len(pc.stand_in.events("windows-hello-result")) == 2, "the answer")
        pc.stand_in.set("windows-hello", {"available": True, "answer": "verified"})
        await ask(3)
        await until(lambda: 3 in outcomes(pc), "the enrollment")
        assert host.phone.identity.id in pc.registry.get(RELAY, "ViewerKeyIDs")
        assert not host.logons() and not host.ends()


async def test_a_prompt_closed_with_dont_show_again_is_not_offered_to_that_viewer_again(at_the_pc):
    host, pc = at_the_pc, at_the_pc.pc
    regions = {r[0]: r[1:] for r in pc.start_probe("capture_probe").call("prompt", choice=True)}

    def middle(id):
        left, top, right, bottom = regions[id]
        return (left + right) // 2, (top + bottom) // 2

    _, viewer = await host.enrolling(hello=SCREEN_HELLO)
    async with viewer:
        await viewer.message("ready")
        await until(lambda: offered(pc) == 1, "the offer")
        # Its controls are where it was drawn.
        await until(lambda: viewer.packets, "the prompt's picture")
        for region in (6, 2):
            viewer.input("mouseMove", at=middle(region))
            viewer.input("leftClick", at=middle(region))
        await until(lambda: 10 in outcomes(pc), "the prompt to close")
        hidden = pc.registry.get(
            r"HKCU\Software\PelmarWindows\Preferences\LockEnrollHidden", host.phone.identity.id
        )
        assert hidden == 1
        await viewer.end()
    await host.next_end()
    _, viewer = await host.enrolling(hello=SCREEN_HELLO)
    async with viewer:
        await viewer.message("ready")
        await until(lambda: viewer.packets, "the desktop")
        assert offered(pc) == 1


async def test_keys_and_clicks_on_the_prompt_stay_there_and_only_moves_reach_windows(at_the_pc):
    host, pc = at_the_pc, at_the_pc.pc
    regions = {r[0]: r[1:] for r in pc.start_probe("capture_probe").call("prompt", choice=True)}
    left, top, right, bottom = regions[2]
    witness = Witness(pc)
    _, viewer = await host.enrolling(hello=SCREEN_HELLO)
    async with viewer:
        await viewer.message("ready")
        await until(lambda: offered(pc) == 1, "the offer")
        await until(lambda: viewer.packets, "the prompt's picture")
        viewer.input("textInput", text="abc")
        viewer.tap(0x41)
        viewer.input("leftClick", at=(10, 10))
        clicks = lambda: pc.trace().count("pointerClickDelivered")
        await until(lambda: clicks() == 1, "the click on the prompt")
        # A move that follows the delivered click, in the order of Windows' input queue, shows
        # that neither the click nor the keys went ahead of it.
        viewer.input("mouseMove", label=POINTER, at=(100, 200))
        await witness.sees("move", 100, 200)
        assert witness.events() == []
        # Closed with its own button, the prompt lets the viewer's clicks reach Windows again.
        viewer.input("leftClick", at=((left + right) // 2, (top + bottom) // 2))
        await until(lambda: 10 in outcomes(pc), "the prompt to close")
        viewer.input("leftClick", at=(100, 200))
        await clicked(witness)


async def test_on_a_secure_desktop_the_viewer_keeps_the_picture_and_the_pointer_through_the_agent(
    at_the_pc,
):
    host, pc = at_the_pc, at_the_pc.pc
    # The owner closed the enrollment prompt for this viewer for good: what the viewer sees and
    # clicks is the secure desktop itself, not the prompt drawn in its place.
    pc.registry.set(
        r"HKCU\Software\PelmarWindows\Preferences\LockEnrollHidden",
        **{host.phone.identity.id: 1},
    )
    witness = Witness(pc)
    _, viewer = await host.enrolling(hello=SCREEN_HELLO)
    async with viewer:
        await viewer.message("ready")
        await until(lambda: viewer.packets, "the desktop")
        assert not offered(pc)
        # A consent prompt takes the input desktop, which the application cannot capture.
        pc.stand_in.set("secure-desktop", True)
        await asyncio.sleep(6)
        sent = sum(map(len, viewer.packets.values()))
        await asyncio.sleep(1)
        assert sum(map(len, viewer.packets.values())) > sent
        # The application cannot inject there; the agent can.
        viewer.input("mouseMove", label=POINTER, at=(300, 400))
        await witness.sees("move", 300, 400)
        viewer.input("leftClick", at=(300, 400))
        await clicked(witness)
        assert not host.ends()


async def test_a_secure_desktop_that_comes_just_after_a_look_at_the_desktop_loses_no_display(
    at_the_pc,
):
    host, pc = at_the_pc, at_the_pc.pc
    pc.registry.set(
        r"HKCU\Software\PelmarWindows\Preferences\LockEnrollHidden",
        **{host.phone.identity.id: 1},
    )
    witness = Witness(pc)
    _, viewer = await host.enrolling(hello=SCREEN_HELLO)
    async with viewer:
        await viewer.message("ready")
        await until(lambda: viewer.packets, "the desktop")
        # The application finds its own desktop, and Windows hides the displays from its next call.
        pc.stand_in.fail("secure-desktop-after-check")
        wait_for(lambda: pc.stand_in.get("secure-desktop"), "the secure desktop")
        denied = lambda: [e["pid"] for e in pc.stand_in.events("display-config-denied")]
        wait_for(lambda: host.app.pid in denied(), "a refused display query")
        await asyncio.sleep(6)
        sent = sum(map(len, viewer.packets.values()))
        await until(lambda: sum(map(len, viewer.packets.values())) > sent, "the agent's picture")
        viewer.input("mouseMove", label=POINTER, at=(300, 400))
        await witness.sees("move", 300, 400)

        pc.stand_in.set("secure-desktop", False)
        viewer.input("mouseMove", label=POINTER, at=(500, 200))
        await witness.sees("move", 500, 200)
        # The same screen goes on: nothing was rebuilt for a display taken to be gone.
        assert not [s for s in viewer.messages["fileStatus"] if s.get("windowsScreenRecoveryID")]
        assert not host.ends()


async def test_a_secure_desktop_while_streaming_leaves_the_monitor_known_for_its_return(
    at_the_pc,
):
    host, pc = at_the_pc, at_the_pc.pc
    pc.registry.set(
        r"HKCU\Software\PelmarWindows\Preferences\LockEnrollHidden",
        **{host.phone.identity.id: 1},
    )
    virtual_display = VirtualDisplayService(pc, settings_listing((1280, 720), tuple(FITTED)))
    virtual_display.start()
    _, viewer = await host.enrolling(hello=SCREEN_HELLO)
    async with viewer:
        await viewer.message("ready")
        await until(lambda: viewer.packets, "the desktop")
        # A consent prompt hides the display configuration from the application for a few of its
        # looks at the captured display.
        pc.stand_in.set("secure-desktop", True)
        denied = lambda: [e["pid"] for e in pc.stand_in.events("display-config-denied")]
        wait_for(lambda: host.app.pid in denied(), "a refused display query")
        await asyncio.sleep(3)
        pc.stand_in.set("secure-desktop", False)
        await asyncio.sleep(2)

        # The monitor goes, and the virtual display stands in for it.
        statuses = viewer.messages["fileStatus"]
        pc.stand_in.set("display", {"virtualDevice": True})
        first = await until(
            lambda: statuses and statuses[-1].get("windowsScreenRecoveryID"), "the virtual display"
        )
        assert await take_rebuilt_screen(viewer) == "applied"
        # When it comes back, the screen goes back to it.
        pc.stand_in.set("display", {})
        await until(
            lambda: statuses[-1].get("windowsScreenRecoveryID") not in (None, first), "the monitor"
        )
        assert "displayRecoveryTarget value=3" in pc.trace()
        assert await take_rebuilt_screen(viewer) == "applied"
        assert not host.ends()


@pytest.mark.parametrize("pc", [FULL_HD], indirect=True)
async def test_after_a_fit_and_a_secure_desktop_a_refused_duplication_goes_to_graphics_capture(
    at_the_pc,
):
    host, pc = at_the_pc, at_the_pc.pc
    pc.registry.set(
        r"HKCU\Software\PelmarWindows\Preferences\LockEnrollHidden",
        **{host.phone.identity.id: 1},
    )
    _, viewer = await host.enrolling(hello=SCREEN_HELLO)
    async with viewer:
        ready = await viewer.message("ready")
        request = {
            "sessionID": viewer.session_id,
            "requestID": str(uuid.uuid4()).upper(),
            "epoch": ready["geometry"]["epoch"],
            "width": 1280,
            "height": 800,
            "enabled": True,
        }
        viewer.send("displayFit", request)
        reply = await viewer.message(
            "windowsDisplayConfiguration", lambda reply: reply["requestID"] == request["requestID"]
        )
        assert reply["result"] == "matched"
        stream = VideoStream(viewer, reply["offer"])
        await stream.until(lambda frame: [frame.width, frame.height] == FITTED, "the fit")

        # Windows now refuses to duplicate this desktop for good, and a consent prompt comes.
        pc.stand_in.set("duplication", "unsupported")
        pc.stand_in.set("secure-desktop", True)
        denied = lambda: [e["pid"] for e in pc.stand_in.events("display-config-denied")]
        wait_for(lambda: host.app.pid in denied(), "the host on the secure desktop")
        sent = sum(map(len, viewer.packets.values()))
        await until(lambda: sum(map(len, viewer.packets.values())) > sent, "the agent's picture")
        pc.stand_in.set("secure-desktop", False)
        # Graphics Capture within seconds: the fit is long past, and no mode changed since.
        await asyncio.to_thread(pc.stand_in.wait_for_event, "graphics-capture", timeout=10)
        assert "windowsScreenRecoveryID" not in viewer.messages["fileStatus"][-1]
        assert not host.ends()


async def enroll(host, viewer):
    """Enrolls the viewer with the right password, as the first exchange of its session."""
    asked = await state(viewer, 0)
    await viewer.line.send("windows-lock-enroll", seal(asked, host.phone.identity.id, PASSWORD))
    assert (await state(viewer, 1))["state"] == "enrolled"


async def test_with_nobody_signed_in_an_enrolled_viewer_reaches_the_logon_screen_until_revoked(
    locked,
):
    host, pc = locked, locked.pc
    _, viewer = await host.enrolling()
    async with viewer:
        await enroll(host, viewer)
        await viewer.message("ready")
        await viewer.end()
    await host.next_end()
    owner = pc.registry.get(RELAY, "OwnerSid")
    assert pc.path(rf"C:\ProgramData\Pelmar\Accounts\{owner}.dpapi").exists()

    # The user signs out: the service puts the logon-screen instance in the application's place.
    assert host.app.quit() == 0
    pc.stand_in.set("signed-in-sessions", [])
    wait_for(lambda: pc.stand_in.events("winlogon-process"), "the logon-screen instance")
    devices = host._service.state.devices
    wait_for(lambda: devices[host.id].hosting, "the instance to announce the PC")
    reply, viewer = await host.enrolling(hello=SCREEN_HELLO)
    async with viewer:
        await viewer.message("ready")
        await until(lambda: viewer.packets, "the logon screen")
        sent = sum(map(len, viewer.packets.values()))
        await asyncio.sleep(6)
        assert sum(map(len, viewer.packets.values())) > sent

        await viewer.end()

    # Back at the PC, the owner revokes the viewer; signed out again, nobody serves the logon
    # screen any more.
    pc.stand_in.set("signed-in-sessions", [1])
    wait_for(lambda: not processes(pc, "PelmarWindows.exe"), "the instance to leave")
    wait_for(lambda: agent_status(pc)[0] == 1, "the agent")
    assert probe(pc, "relay", "remove", pc.registry.get(RELAY, "HostKeyID")) == ["0"]
    pc.stand_in.set("signed-in-sessions", [])
    wait_for(lambda: agent_status(pc)[0] == 0, "the agent to be ended")
    assert not processes(pc, "PelmarWindows.exe")
    assert len(pc.stand_in.events("winlogon-process")) == 1


async def test_at_the_sign_in_screen_a_viewer_waits_out_a_passing_screen_saver(locked):
    host, pc = locked, locked.pc
    _, viewer = await host.enrolling()
    async with viewer:
        await enroll(host, viewer)
        await viewer.message("ready")
        await viewer.end()
    await host.next_end()
    assert host.app.quit() == 0
    pc.stand_in.set("signed-in-sessions", [])
    wait_for(lambda: pc.stand_in.events("winlogon-process"), "the logon-screen instance")
    devices = host._service.state.devices
    wait_for(lambda: devices[host.id].hosting, "the instance to announce the PC")

    # A screen saver comes and goes as the instance reads the hello, which it puts off.
    pc.stand_in.set("screen-saver-flicker", True)
    _, viewer = await host.enrolling(hello={**SCREEN_HELLO, "windowsDesktopWaitVersion": 1})
    async with viewer:
        await until(lambda: viewer.signals["windows-desktop-wait"], "the viewer told to wait")
        pc.stand_in.set("screen-saver-flicker", False)
        # The sign-in screen is back, and so is the session, well within the wait's 30 s.
        await viewer.message("ready")
        await until(lambda: viewer.packets, "the sign-in screen")
        await viewer.end()
    await host.next_end()


async def test_unlocking_the_pc_during_the_prompt_lets_the_session_go_on(locked):
    host, pc = locked, locked.pc
    _, viewer = await host.enrolling(hello=SCREEN_HELLO)
    async with viewer:
        await viewer.message("ready")
        await viewer.message("windowsPermissions", lambda p: not p["capabilities"]["fileRead"])
        # Somebody unlocks the PC at its keyboard: no enrollment is needed any more.
        pc.stand_in.set("locked", False)
        await viewer.message("windowsPermissions", lambda p: p["capabilities"]["fileRead"])
        assert 3 not in outcomes(pc) and not pc.registry.get(RELAY, "ViewerKeyIDs")
        sent = sum(map(len, viewer.packets.values()))
        await asyncio.sleep(6)
        assert sum(map(len, viewer.packets.values())) > sent
        assert not host.ends()


async def test_a_viewer_that_came_by_code_cannot_enroll(pc, service, phone):
    app = App(pc)
    room = await phone.request_room(app.share_by_code())
    app.answer(english("이번만 허용"))
    line = await phone.join(room)
    reply = await line.greet(**ENROLLING)
    assert "windowsLockEnrollment" not in reply
    async with Viewer(line) as viewer:
        await viewer.message("ready")
        assert "signalFailure" not in pc.trace()
        await viewer.line.send("windows-lock-enroll-begin")
        # The session's signalling refuses it, before the peer sees it.
        await until(lambda: "signalFailure" in pc.trace(), "the session's end")
        assert not viewer.signals["windows-lock-enrollment"]
