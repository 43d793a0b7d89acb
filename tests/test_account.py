"""Sign-in, presence, sessions, codes and devices: the application against the rig's service."""

import itertools

import pytest
from aiohttp import web

from rig.pc import GATEWAY, SERVICE_HOST, wait_for
from rig.pc.app import PREFERENCES, App, Event, Id, Process, english
from rig.peers.viewer import FILES_HELLO, Viewer, until
from rig.service import Service

ANNOUNCE = "PUT /v1/windows/host"
RELEASE = "DELETE /v1/windows/sessions/*"
SIGN_IN = "Apple 또는 Google로 로그인"
READY = "연결할 준비가 됐어요"
RELAY = r"HKLM\SOFTWARE\Pelmar\LockScreenRelay"
ENABLE_REMOTE_UNLOCK = 217


def announced(service):
    return [device for device in list(service.state.devices.values()) if device.hosting]


def wait_until_present(service):
    return wait_for(lambda: announced(service), "the PC to be announced")[0]


def start_signing_in(app):
    """Returns the address that the browser is sent to."""
    opened = len(app.pc.stand_in.events("shell-open"))
    app.press(Id.ACCOUNT)
    app.press(Id.SIGN_IN)
    return wait_for(lambda: app.pc.stand_in.events("shell-open")[opened:], "a page")[0]["target"]


def sign_out(app):
    app.press(Id.ACCOUNT)
    app.press(Id.SIGN_IN)
    app.control(Id.SIGN_IN, text=english(SIGN_IN))


def gaps(records):
    return [later.time - earlier.time for earlier, later in itertools.pairwise(records)]


@pytest.fixture
def app(pc, service):
    """Signed in, with remote access on."""
    app = App(pc)
    app.sign_in(service)
    app.press(Id.HOME)
    app.wait_for_text(english(READY))
    return app


def test_a_sign_in_can_be_cancelled_and_survives_a_restart(pc, service):
    app = App(pc)
    start_signing_in(app)
    app.press(Id.CANCEL_SIGN_IN)
    (cancelled,) = service.state.logins.values()
    wait_for(lambda: cancelled.state == "cancelled", "the cancellation")

    page = start_signing_in(app)
    pc.kill(app.pid)
    app.wait()
    service.approve_in_browser(page)
    App(pc)
    assert wait_until_present(service).user == "owner"


def test_a_sign_in_page_on_another_host_is_not_opened(pc, service):
    elsewhere = f"https://{service.host}.example/login/browser?id=1"
    service.rewrite("POST /v1/login/browser/start", lambda r: {**r, "authorizationURL": elsewhere})
    app = App(pc)
    app.press(Id.ACCOUNT)
    app.press(Id.SIGN_IN)
    app.wait_for_text(
        english("서버가 이 PC의 로그인 요청을 확인하지 못했어요. 다시 로그인해 주세요.")
    )
    assert not pc.stand_in.events("shell-open")


def test_each_user_gets_a_device_id_of_its_own_and_the_same_one_again(app, service):
    ids = [wait_until_present(service).id]
    for user in ("guest", "owner"):
        sign_out(app)
        assert service.state.devices[ids[-1]].revoked and not announced(service)
        app.sign_in(service, user)
        ids.append(wait_until_present(service).id)
    assert ids[0] == ids[2] != ids[1]


def test_a_revoked_device_is_signed_out(app, service):
    wait_until_present(service).revoked = True
    app.press(Id.ACCOUNT)
    app.control(Id.SIGN_IN, text=english(SIGN_IN))


def test_a_refused_token_is_noticed_while_remote_access_is_off(app, service):
    device = wait_until_present(service)
    app.press(Id.SHARING)
    wait_for(lambda: not announced(service), "the withdrawal")
    app.press(Id.ACCOUNT)
    app.press(Id.REGISTERED_DEVICES)
    device.access_token = "withdrawn"
    app.press(Id.REFRESH_DEVICES)
    app.press(Id.ACCOUNT)
    app.control(Id.SIGN_IN, text=english(SIGN_IN))


def test_presence_is_withdrawn_on_quit_and_backs_off_while_refused(app, pc, service):
    assert app.quit() == 0
    assert not announced(service)

    # The first request of a run withdraws whatever a crashed one left.
    service.intercept(ANNOUNCE, lambda request, handler: handler(request), times=1)
    service.fail(ANNOUNCE, 503, times=2)
    service.fail(ANNOUNCE, 503, "service_capacity_exhausted", retry_after=5, times=1)
    earlier = len(service.requests(ANNOUNCE))
    App(pc)
    wait_until_present(service)
    # The service's clock has whole seconds.
    assert gaps(service.requests(ANNOUNCE)[earlier + 1 :]) == pytest.approx([3, 6, 5], abs=1.5)


def test_presence_returns_after_an_outage(app, service):
    feed = "GET /v1/windows/host/events"
    service.stop()
    wait_for(lambda: english(READY) not in app.texts(), "the outage to be shown")
    before = len(service.requests(feed))
    service.start()
    app.wait_for_text(english(READY))
    assert len(service.requests(feed)) > before


@pytest.mark.parametrize(
    "sessions",
    [[7], [{"id": "../devices/x", "state": "pending", "expiresAt": 2**40}]],
    ids=["no entry", "no uuid"],
)
def test_nonsense_from_the_service_stops_sharing_and_nothing_else(pc, service, sessions):
    service.state.host_feed_version = 0
    service.rewrite("POST /v1/windows/host/poll", lambda _: {"sessions": sessions}, times=1)
    app = App(pc)
    app.sign_in(service)
    wait_for(lambda: service.requests("POST /v1/windows/host/poll"), "the first poll")
    app.press(Id.HOME)
    app.control(Id.SHARING, text=english("원격 접속 켜기"))
    assert not announced(service) and not service.requests("POST */accept")
    app.press(Id.SHARING)
    app.wait_for_text(english(READY))


@pytest.mark.parametrize("answer", ["", '{"sessions":"none"}'], ids=["empty", "no list"])
async def test_a_poll_answered_without_a_list_is_tried_again_and_sharing_goes_on(
    pc, service, phone, answer
):
    async def without_list(request, handler):
        await handler(request)
        return web.Response(status=200, text=answer, content_type="application/json")

    service.state.host_feed_version = 0
    service.intercept("POST /v1/windows/host/poll", without_list, times=2)
    app = App(pc)
    app.sign_in(service)
    host = wait_until_present(service)

    def polls():
        return service.requests("POST /v1/windows/host/poll")

    wait_for(lambda: len(polls()) > 3, "the polls after the answers without a list", timeout=30)
    # Waited out as a lost connection is: 3 s, then 6 s.
    first, second = gaps(polls()[:3])
    assert 2.5 < first < 5 and 5.5 < second < 8, (first, second)
    assert "accountPollAnswer invalid" in pc.trace()
    # The presence itself never lapsed: nothing was announced again.
    assert all(r.time < polls()[0].time for r in service.requests(ANNOUNCE)) and host.hosting
    app.press(Id.HOME)
    app.wait_for_text(english(READY))
    line = await phone.join(await phone.request_session(host.id))
    assert await line.greet(**FILES_HELLO)


async def test_an_offer_is_accepted_renewed_and_released(app, service, phone):
    service.state.session_life = 10
    service.fail(RELEASE, 503, times=1)
    line = await phone.join(await phone.request_session(wait_until_present(service).id))
    await line.greet(**FILES_HELLO)
    async with Viewer(line) as viewer:
        await viewer.message("windowsPermissions")
        await until(lambda: service.statuses("POST */renew").count(200) >= 2, "two renewals")
        await viewer.end()
    await until(lambda: not service.state.sessions, "the release")
    assert service.statuses(RELEASE)[0] == 503


async def test_a_code_request_is_denied_then_remembered(pc, service, phone):
    app = App(pc)
    code = app.share_by_code()
    denied = await phone.request_room(code)
    app.answer(english("거절"))
    await until(lambda: denied["id"] not in service.state.rooms, "the room to be deleted")

    for asked in (True, False):
        room = await phone.request_room(code)
        if asked:
            app.answer(english("내 컴퓨터로 등록"))
        line = await phone.join(room)
        await line.greet(**FILES_HELLO)
        async with Viewer(line) as viewer:
            await viewer.message("windowsPermissions")
            await viewer.end()
        await until(lambda: not service.state.rooms, "the room to be deleted")
        if asked:
            app.quit()
            app = App(pc)
            assert app.share_by_code() == code


async def test_the_device_list_and_permissions_survive_a_restart(phone, app, pc, service):
    def open_devices(app):
        app.press(Id.ACCOUNT)
        app.press(Id.REGISTERED_DEVICES)
        app.select(Id.DEVICE_LIST, "Phone")

    open_devices(app)
    app.press(Id.PERMISSIONS)
    app.press(Id.PERMIT_CONTROL)
    app.press(Id.SAVE_PERMISSIONS)
    app.wait_for_text(english("허용 범위를 저장했어요. 현재 연결과 다음 접속에 적용해요."))
    app.quit()

    service.fail("GET /v1/account/*", 503)
    service.fail("GET /v1/devices", 503)
    service.state.devices[phone.identity.id].name = "Renamed"
    app = App(pc)
    open_devices(app)
    service.repair()
    app.press(Id.REFRESH_DEVICES)
    app.select(Id.DEVICE_LIST, "Renamed")
    app.press(Id.PERMISSIONS)
    assert not app.control(Id.PERMIT_CONTROL).is_checked()


@pytest.mark.parametrize("feed_version", [0, 1, 2])
async def test_an_offer_gets_through_an_awkward_service(pc, service, phone, feed_version):
    """Its clock jumps, its tokens are short-lived and its feed is silent at first."""
    state = service.state
    state.host_feed_version, state.silent_feeds, state.token_life = feed_version, True, 100
    app = App(pc)
    app.sign_in(service)
    host = wait_until_present(service)
    wait_for(lambda: service.requests("POST /v1/refresh"), "the token to be refreshed")
    wait_for(lambda: len(service.requests("* /v1/windows/host/*")) > 1, "the feed to be reopened")
    state.silent_feeds, state.token_life = False, 7200
    app.press(Id.HOME)
    app.wait_for_text(english(READY))

    app.press(Id.SHARING)
    wait_for(lambda: not host.hosting, "the withdrawal")
    state.clock_skew = 3600
    for device in host, state.devices[phone.identity.id]:
        device.token_expires_at += 3600
    app.press(Id.SHARING, text=english("원격 접속 켜기"))
    line = await phone.join(await phone.request_session(wait_until_present(service).id))
    assert await line.greet(**FILES_HELLO)
    assert 401 in service.statuses("*")


async def test_signals_out_of_order_are_sorted_and_other_faults_end_the_session(
    app, pc, service, phone
):
    def flipped(seal):
        message = seal("ping")
        message["signed"]["_0"]["signature"] = seal("pong")["signed"]["_0"]["signature"]
        return message

    faults = [
        lambda seal: seal("ping", sequence=1),
        lambda seal: seal("ping", nonce="another"),
        flipped,
        lambda seal: seal("ping", sequence=1000),
        lambda seal: seal("ping", sequence=20),
    ]
    for fault in faults:
        line = await phone.join(await phone.request_session(wait_until_present(service).id))
        await line.greet(**FILES_HELLO)
        async with Viewer(line) as viewer:
            await viewer.message("windowsPermissions")
            first, second, third = (line.signalling.seal("ping") for _ in range(3))
            for message in first, third, second:
                await line.socket.send_json(message)
            await until(lambda: len(viewer.signals["pong"]) == 3, "three pongs")
            await line.socket.send_json(fault(line.signalling.seal))
            await until(lambda: not service.state.sessions, "the session's end")
    reasons = [rest.split()[0] for rest in pc.trace().split("signalRejected value=")[1:]]
    assert reasons == ["8", "2", "32", "64"]


def test_a_service_with_an_untrusted_certificate_is_told_nothing(world):
    with Service(SERVICE_HOST, GATEWAY) as impostor:
        app = App(world.add_pc())
        app.press(Id.ACCOUNT)
        app.press(Id.SIGN_IN)
        app.wait_for_text(
            english(
                "Windows 계정 서버에 연결하지 못했어요. 네트워크 연결을 확인한 뒤 다시 시도해 주세요."
            )
        )
        assert impostor.requests() == []


def test_the_logon_screen_instance_runs_the_runtime_alone_until_asked_to_quit(pc):
    pc.stand_in.set("elevated", True)
    pc.stand_in.set("local-system", True)
    quit = Event(pc)
    assert Process(pc, "--logon-screen", quit).wait() == 0
    assert "accountStarted" not in pc.trace()

    pc.registry.set(RELAY, Enabled=1, OwnerSid="S-1-5-21-1-2-3-1001")
    instance = Process(pc, "--logon-screen", quit)
    wait_for(lambda: "accountStarted" in pc.trace(), "the account runtime")
    assert instance.exit_code() is None and not pc.windows(pid=instance.pid, visible=True)
    quit.set()
    assert instance.wait() == 0


def test_remote_unlock_is_turned_on_from_the_approved_list_only_while_control_is_allowed(
    app, pc, service
):
    viewer = "ab" * 32
    remember = pc.start_probe("viewer_approval").call
    remember(
        "remember", host=wait_until_present(service).id, user="owner", viewer=viewer, name="Tab"
    )
    app.press(Id.ACCOUNT)
    app.press(Id.APPROVED_DEVICES)
    # With remote control not allowed on this PC, nothing is enrolled.
    pc.registry.set(PREFERENCES, AllowControl=0)
    app.select(Id.APPROVED_LIST, "Tab")
    app.press(ENABLE_REMOTE_UNLOCK)
    app.wait_for_text(english("Windows 잠금 해제 설정을 완료하지 못했어요."))
    assert not pc.registry.get(RELAY, "ViewerKeyIDs")

    # Allowed, the viewer is enrolled for the lock screen, here without the control service.
    pc.registry.set(PREFERENCES, AllowControl=1)
    app.select(Id.APPROVED_LIST, "Tab")
    app.press(ENABLE_REMOTE_UNLOCK)
    app.wait_for_text(english("이 기기에서 Windows 잠금 해제를 사용할 수 있어요."))
    assert pc.registry.get(RELAY, "ViewerKeyIDs") == [viewer]
    assert pc.registry.get(RELAY, "Enabled") == 1
