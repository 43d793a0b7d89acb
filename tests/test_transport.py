"""The transport library on real WinHTTP and DPAPI, against the rig's service."""

import base64
import json
import os
import time

import pytest
from aiohttp import web

from rig.pc import GATEWAY, SERVICE_HOST, wait_for
from rig.pc.pc import APP_DATA
from rig.pc.app import App, Id, english
from rig.peers.signalling import Identity, Signalling, key_id
from rig.service import Service

SESSION = "0f8fad5b-d9cb-469f-a165-70867728950e"
NEEDS_ADMINISTRATOR = (
    "이 PC의 계정은 관리자 권한으로 보호돼 있어요. 펠마르 설치파일로 다시 설치한 뒤 펠마르를 열어 주세요."
    " 계정 정보는 그대로 유지돼요."
)


class Client:
    def __init__(self, pc, service):
        self.call = pc.start_probe("transport_probe").call
        self.key = self.call("open")
        self.id = key_id(self.key)
        self.call("adopt", tokens=service.state.register("owner", self.key, "PC", "Windows"))

    def get(self, path="/v1/devices"):
        return self.call("request", method="GET", path=path)

    def announce(self):
        body = {"enabled": True, "unattended": True}
        self.call("request", method="PUT", path="/v1/windows/host", body=body)


@pytest.fixture
def client(pc, service):
    return Client(pc, service)


def fails_with(text):
    return pytest.raises(RuntimeError, match=text)


def test_requests_carry_proofs_and_follow_the_service_clock(service, client):
    assert [device["id"] for device in client.get()["devices"]] == [client.id]

    service.state.devices[client.id].token_expires_at += 7200
    service.state.clock_skew = -3600
    client.get()
    client.get()
    assert service.statuses("GET /v1/devices") == [200, 401, 200, 200]

    # A refusal that does not move the clock is not retried, and is no reason to sign out.
    service.fail("GET /v1/devices", 401, "stale_request", times=1)
    with fails_with("stale_request"):
        client.get()
    client.get()

    service.state.devices[client.id].revoked = True
    with fails_with("device_revoked"):
        client.get()
    sent = len(service.requests())
    with fails_with("Account login required again"):
        client.get()
    assert len(service.requests()) == sent


def test_a_token_near_its_end_is_refreshed_first(pc, service):
    service.state.token_life = 100
    client = Client(pc, service)
    service.state.token_life = 3600
    client.get()
    client.get()
    assert [r.line for r in service.requests()] == ["POST /v1/refresh"] + ["GET /v1/devices"] * 2


def test_a_token_that_the_corrected_clock_finds_expired_is_not_sent_again(service, client):
    service.state.clock_skew = 7200
    client.get()
    assert [(r.line, r.status) for r in service.requests()] == [
        ("GET /v1/devices", 401),
        ("POST /v1/refresh", 200),
        ("GET /v1/devices", 200),
    ]


def test_tokens_that_could_not_be_loaded_again_are_not_saved(pc, service, client):
    file = pc.app_data / "account.dpapi"
    saved = file.read_bytes()
    tokens = {"deviceId": client.id, "userId": "owner", "expiresAt": 1}
    tokens |= {"accessToken": "other", "refreshToken": "other"}
    with fails_with("login_storage_failed"):
        client.call("adopt", tokens=tokens | {"extra": "x" * 65_536})
    assert file.read_bytes() == saved
    client.get()


def test_an_untrusted_certificate_is_refused(world):
    with Service(SERVICE_HOST, GATEWAY) as impostor:
        with fails_with("Account server connection failed"):
            Client(world.add_pc(), impostor).get()
        assert impostor.requests() == []


def test_bad_replies_are_errors(service, client):
    for response, error in [
        ({"status": 502, "text": "<html>"}, r"Account request failed \(502\)"),
        ({"status": 302, "headers": {"Location": "/v1/account/capabilities"}}, r"\(302\)"),
        ({"text": "[" * 50_000 + "]" * 50_000}, "nested too deeply"),
        ({"text": " " * 1_048_575 + "{}"}, "Server response too large"),
    ]:
        service.rewrite("GET /v1/devices", lambda _: web.Response(**response), times=1)
        with fails_with(error):
            client.get()
    service.rewrite("GET /v1/devices", lambda _: web.Response(status=204), times=1)
    assert client.get() == {}
    for path in ("/v2/x", "/v1/a#b", "/v1/a\r\nHost: b"):
        with fails_with("Invalid account path"):
            client.get(path)


@pytest.mark.parametrize("version, route", [(0, "poll"), (1, "updates"), (2, "events")])
async def test_offers_arrive_on_each_feed_form(service, client, phone, version, route):
    service.state.host_feed_version = version
    client.announce()
    assert client.call("poll") == {"sessions": []}
    session = await phone.request_session(client.id)
    offers = wait_for(lambda: (client.call("poll") or {}).get("sessions"), "the offer")
    assert [(o["id"], o["viewerKey"]) for o in offers] == [
        (session["id"], phone.identity.public_key)
    ]
    assert {r.line.split("/")[-1] for r in service.requests("* /v1/windows/host/*")} == {route}
    if version == 2:
        (feed,) = service.requests("GET */events")
        (reply,) = wait_for(lambda: (client.call("poll"), feed.messages)[1], "the probe's answer")
        assert reply["type"] == "presence-reply"


@pytest.mark.parametrize("version", [1, 2])
def test_a_silent_feed_is_noticed_and_reopened(service, client, version):
    service.state.host_feed_version = version
    service.state.silent_feeds = True
    client.announce()
    with fails_with("timed out"):
        client.call("poll")
    service.state.silent_feeds = False
    assert client.call("poll") == {"sessions": []}
    assert len(service.requests("GET /v1/windows/host/*")) == 2


def test_refused_upgrades_are_told_apart(service, client):
    client.announce()
    service.fail("GET */events", 400, times=3)
    service.fail("GET */events", 503, retry_after=30, times=1)
    service.fail("GET */events", 401, times=1)
    interrupted, refused = "handshake interrupted", "upgrade refused"
    for error in (
        interrupted,
        interrupted,
        refused,
        "capacity_exhausted",
        refused,
        "login required",
    ):
        with fails_with(error):
            client.call("poll")


def test_the_directory_feed_pushes_changes(service, client):
    assert client.call("start_directory")
    for status, change in (("offline", lambda: None), ("online", client.announce)):
        change()
        (device,) = wait_for(lambda: client.call("read_directory"), "a snapshot")["devices"]
        assert (device["public_key"], device["connectionStatus"]) == (client.key, status)


async def test_signals_cross_the_relay_and_outlive_a_socket(pc, service, client, phone):
    client.announce()
    session = await phone.request_session(client.id)
    path = f"/v1/windows/sessions/{session['id']}/accept"
    client.call("request", method="POST", path=path, body={})
    line = await phone.join(session)
    viewer = line.signalling
    hello = {"id": session["id"], "key": phone.identity.public_key, "message": viewer.hello()}
    viewer.take_host_hello(client.call("hello", **hello))

    # Signed while there is no socket, and longer than one read.
    payload = {"sdp": "화면" * 10_000}
    client.call("signal", kind="offer", payload=payload)
    client.call("connect", id=session["id"])
    assert viewer.open(await line.receive()) == (1, "offer", payload)
    await line.send("answer", payload)
    (message,) = wait_for(lambda: client.call("take"), "the answer")
    assert client.call("accept", message=message) == [["answer", payload]]

    # Closing waits for nobody, not even when the service has gone quiet.
    pc.block("meta l4proto tcp")
    start = time.monotonic()
    client.call("disconnect")
    assert time.monotonic() - start < 4
    pc.unblock()

    client.call("connect", id=session["id"])
    service.cut_connections()
    with fails_with("Account signaling disconnected"):
        wait_for(lambda: client.call("take"), "the failure")


def test_envelopes_are_ordered_and_forgeries_rejected(pc, client):
    viewer = Signalling(Identity(), SESSION)
    hello = {"id": SESSION, "key": viewer.identity.public_key, "message": viewer.hello()}
    viewer.take_host_hello(client.call("hello", **hello))

    def accept(message, at=0):
        return [payload for _, payload in client.call("accept", message=message, at=at)]

    first, second, third = (viewer.seal("ice", number) for number in (1, 2, 3))
    assert [accept(first), accept(third), accept(second)] == [[1], [], [2, 3]]
    assert "signalReordered value=2" in pc.trace() and "signalOrderReleased value=2" in pc.trace()

    flipped = viewer.seal("ice", sequence=4)
    body = bytearray(base64.b64decode(flipped["signed"]["_0"]["body"]))
    body[10] ^= 1
    flipped["signed"]["_0"]["body"] = base64.b64encode(body).decode()
    nested = json.loads("[" * 25 + "]" * 25)
    for message, error in [
        (second, "Signal replay rejected"),
        (flipped, "Invalid signal signature"),
        (viewer.seal("ice", sequence=4, nonce=viewer.nonce), "Signal session identity rejected"),
        (viewer.seal("ice", sequence=4, recipient="0" * 64), "Signal session identity rejected"),
        (viewer.seal("ice", nested, sequence=4), "nested too deeply"),
        (viewer.seal("ice", sequence=4.0), "Invalid signal sequence"),
        (viewer.seal("ice", sequence=3 + 65), "Account signal reorder limit exceeded"),
        (viewer.seal("ice", "x" * 145_000, sequence=4), "Invalid signal signature"),
    ]:
        with fails_with(error):
            accept(message)

    assert accept(viewer.seal("ice", sequence=3 + 64), at=100) == []
    assert accept(viewer.seal("ice", 4, sequence=4), at=110) == [4]
    with fails_with("Account signal sequence gap timed out"):
        accept(viewer.seal("ice", sequence=5), at=111)


def test_the_code_host_keeps_its_code(client):
    assert client.call("register_code") == client.call("register_code")


def test_deleting_a_room_that_is_gone_succeeds(service, client):
    async def error_page(request, handler):
        return web.Response(status=404, text="<html>")

    room = {"id": "a" * 32, "token": "b" * 64}
    service.intercept("DELETE /direct/rooms/*", error_page, times=1)
    client.call("delete_room", **room)
    service.fail("DELETE /direct/rooms/*", 403)
    with fails_with("Code request refused"):
        client.call("delete_room", **room)


def open_store(pc, *, logon_screen=False):
    """The device key that a new process finds."""
    probe = pc.start_probe("transport_probe")
    try:
        if logon_screen:
            probe.call("enter_machine_mode")
        return probe.call("open")
    finally:
        probe.close()


def test_the_store_is_exclusive_and_never_harms_a_file_it_cannot_read(pc):
    holder = pc.start_probe("transport_probe")
    key = holder.call("open")
    with fails_with("already open in another Pelmar process"):
        open_store(pc)
    holder.close()

    file = pc.app_data / "account.dpapi"
    good = file.read_bytes()
    for contents, error in [
        (b"", "Cannot read saved account"),
        (good[:-9] + bytes(9), "Cannot unlock saved Windows account"),
        (good.ljust(65_537), "Saved account is too large"),
    ]:
        file.write_bytes(contents)
        with fails_with(error):
            open_store(pc)
        assert file.read_bytes() == contents
    file.write_bytes(good)
    assert open_store(pc) == key

    # In a sealed profile only a label that was read, and found wanting, costs the file.
    pc.stand_in.set("elevated", True)
    pc.stand_in.set("key-label", "high")
    pc.stand_in.set("file-label", "unreadable")
    with fails_with("Cannot read saved account"):
        open_store(pc)
    pc.stand_in.set("file-label", "high")
    assert open_store(pc) == key
    pc.stand_in.set("file-label", "none")
    assert open_store(pc) != key


def test_a_store_that_the_high_host_saved_is_kept_from_a_medium_instance_which_says_why(pc):
    pc.stand_in.set("elevated", True)
    key = open_store(pc)
    file = pc.app_data / "account.dpapi"
    saved = file.read_bytes()
    # The host at High labelled it: below High it cannot be read, so nothing is replaced.
    pc.stand_in.set("elevated", False)
    with fails_with("needs administrator rights"):
        open_store(pc)
    app = App(pc)
    app.press(Id.ACCOUNT)
    app.wait_for_text(english(NEEDS_ADMINISTRATOR))
    assert app.quit() == 0
    assert file.read_bytes() == saved
    pc.stand_in.set("elevated", True)
    assert open_store(pc) == key


def test_a_medium_program_may_remove_the_high_hosts_store_which_costs_only_the_sign_in(pc, service):
    pc.stand_in.set("elevated", True)
    pc.stand_in.set("key-label", "high")
    host = pc.start_probe("transport_probe")
    key = host.call("open")
    tokens = service.state.register("owner", key, "PC", "Windows")
    host.call("adopt", tokens=tokens)
    file, store = pc.app_data / "account.dpapi", rf"{APP_DATA}\account.dpapi"
    approvals = r"HKCU\Software\PelmarWindows\Protected\ApprovedViewers"
    pc.registry.set(approvals, viewers=b"sealed")

    # Delete permission on the user's own folder takes the name away, though the label still
    # keeps the file from being read below High.
    pc.stand_in.set("elevated", False)
    other = pc.start_probe("transport_probe")
    assert other.call("rename", **{"from": store, "to": store + ".old"}) == 0
    assert other.call("remove", path=store + ".old") == 0
    assert not file.exists()

    # The running host keeps its sign-in, and its next save puts the file back with its label.
    pc.stand_in.set("elevated", True)
    host.call("adopt", tokens=tokens)
    host.call("request", method="GET", path="/v1/devices")
    host.close()
    assert open_store(pc) == key

    # Removed while no host runs, the store is gone with its identity: the next host starts
    # signed out under a new one, and the approvals and the seal stay as they were.
    pc.stand_in.set("elevated", False)
    assert other.call("remove", path=store) == 0
    pc.stand_in.set("elevated", True)
    assert open_store(pc) not in (key, None)
    assert pc.registry.values(approvals) == {"viewers": b"sealed"}
    assert pc.registry.values(approvals.removesuffix(r"\ApprovedViewers"))["Sealed"] == 1
    other.close()


def test_the_machine_store_serves_the_logon_screen_and_yields_to_a_newer_trusted_file(pc):
    # The machine store is the High host's: its label keeps lower processes out.
    pc.stand_in.set("elevated", True)
    user_file = pc.app_data / "account.dpapi"
    other_key = open_store(pc)
    other_account = user_file.read_bytes()
    user_file.unlink()

    probe = pc.start_probe("transport_probe")
    key = probe.call("open")
    pc.stand_in.set("file-owner", "BU")
    with fails_with("Cannot prepare the machine account store"):
        probe.call("move_to_machine_store")
    assert user_file.exists()
    pc.stand_in.set("file-owner", "BA")
    probe.call("move_to_machine_store")
    probe.close()
    assert not user_file.exists() and open_store(pc) == key

    (moved,) = pc.path(r"C:\ProgramData\Pelmar\Accounts").glob("*.dpapi")
    # Below High neither the file nor its folder lets a program take the name away.
    machine_file = rf"C:\ProgramData\Pelmar\Accounts\{moved.name}"
    pc.stand_in.set("elevated", False)
    other = pc.start_probe("transport_probe")
    assert other.call("remove", path=machine_file) == 5
    assert other.call("rename", **{"from": machine_file, "to": machine_file + ".old"}) == 5
    other.close()
    pc.stand_in.set("elevated", True)
    relay = r"HKLM\SOFTWARE\Pelmar\LockScreenRelay"
    for owner in ("S-1-5-18", rf"..\Accounts\{moved.stem}"):
        pc.registry.set(relay, OwnerSid=owner)
        with fails_with("No account is available"):
            open_store(pc, logon_screen=True)
    pc.registry.set(relay, OwnerSid=moved.stem)
    assert open_store(pc, logon_screen=True) == key

    user_file.write_bytes(other_account)
    pc.registry.set(r"HKCU\Software\PelmarWindows\Protected", Sealed=1)
    pc.stand_in.set("elevated", True)
    pc.stand_in.set("key-label", "high")
    for seconds_newer, label, expected in [
        (60, None, key),
        (-60, "high", key),
        (60, "high", other_key),
    ]:
        os.utime(user_file, (0, moved.stat().st_mtime + seconds_newer))
        pc.stand_in.set("file-label", label)
        assert open_store(pc) == expected, (seconds_newer, label)


def test_approvals_move_only_when_the_label_sticks(pc):
    legacy = r"HKCU\Software\PelmarWindows\ApprovedViewers"
    protected = r"HKCU\Software\PelmarWindows\Protected\ApprovedViewers"
    pc.registry.set(legacy, list=b"sealed")
    pc.stand_in.set("elevated", True)
    for label, left in ((None, {"list": b"sealed"}), ("high", {})):
        pc.registry.delete(protected.removesuffix(r"\ApprovedViewers"))
        pc.stand_in.set("key-label", label)
        pc.stand_in.set("file-label", label)
        probe = pc.start_probe("transport_probe")
        probe.call("open")
        probe.close()
        assert pc.registry.values(legacy) == left
    assert pc.registry.values(protected) == {"list": b"sealed"}

    # A label that cannot be read leaves them where they are.
    pc.stand_in.set("key-label", "unreadable")
    pc.start_probe("transport_probe").call("open")
    assert pc.registry.values(protected) == {"list": b"sealed"}
