"""Presence, the three forms of the host feed, and account sessions."""

import uuid

from aiohttp import web

from rig.service.sockets import accept, push_feed, relay_signals, ticks
from rig.service.state import STATE, Session, demand

routes = web.RouteTableDef()
UPDATES_LEASE = 60


@routes.get("/v1/windows/capabilities")
async def capabilities(request):
    version = request.app[STATE].host_feed_version
    return {
        "accountVersion": 1,
        "windowsCodeVersion": 1,
        **({"windowsHostUpdatesVersion": 1} if version >= 1 else {}),
        **({"windowsHostEventsVersion": 2} if version >= 2 else {}),
    }


@routes.put("/v1/windows/host")
async def announce(request):
    device, body = await request.app[STATE].authorize(request), await request.json()
    device.hosting, device.unattended = body["enabled"], body["unattended"]
    return {}


def _describe(session):
    return {
        "id": session.id,
        "state": session.state,
        "viewerKey": session.viewer_key,
        "viewerName": session.viewer.name,
        "hostKey": session.host.public_key,
        "expiresAt": session.expires_at,
    }


def _offers(state, host):
    return [_describe(session) for session in state.live(state.sessions) if session.host is host]


async def _host(request):
    device = await request.app[STATE].authorize(request)
    demand(device.hosting, 403, "windows_host_unavailable")
    return device


@routes.post("/v1/windows/host/poll")
async def poll(request):
    return {"sessions": _offers(request.app[STATE], await _host(request))}


@routes.get("/v1/windows/host/updates")
async def updates(request):
    state, host = request.app[STATE], await _host(request)
    silent, expires_at = state.silent_feeds, state.now() + UPDATES_LEASE
    socket = await accept(request)
    async for message in ticks(socket):
        if message and not silent:
            reply = {**message, "expiresAt": expires_at, "sessions": _offers(state, host)}
            await socket.send_json(
                {"error": "refresh_expired_or_reused"} if host.revoked else reply
            )
    return socket


@routes.get("/v1/windows/host/events")
async def events(request):
    state, host = request.app[STATE], await _host(request)
    expires_at = state.now() + 86_400

    def frames(sessions, sequence):
        yield {"version": 2, "sequence": sequence, "expiresAt": expires_at, "sessions": sessions}
        if sequence == 1 and request.query.get("presenceProbe") == "1":
            yield {"presenceProbe": str(uuid.uuid4())}

    return await push_feed(
        request,
        lambda: _offers(state, host),
        frames,
        heartbeat=2,
        end=lambda: host.revoked and "refresh_expired_or_reused",
    )


@routes.post("/v1/windows/sessions")
async def request_session(request):
    state, body = request.app[STATE], await request.json()
    viewer, host = await state.authorize(request), state.devices.get(body["hostId"])
    demand(host and host.user == viewer.user and host is not viewer, 404, "host_required")
    demand(host.hosting, 503, "windows_host_offline")
    demand(not _offers(state, host), 409, "windows_host_busy")
    demand(body["requestId"] == str(uuid.UUID(body["requestId"])), 400, "invalid_request")
    session = Session(
        body["requestId"],
        viewer.public_key,
        state.now() + state.session_life,
        host=host,
        viewer=viewer,
    )
    state.sessions[session.id] = session
    return _describe(session)


async def _session(request, session_id=None):
    """The session, and which side of it the caller is."""
    state = request.app[STATE]
    device = await state.authorize(request)
    session = state.sessions.get(session_id or request.match_info["id"])
    demand(session and state.now() < session.expires_at, 404, "session_not_found")
    demand(device in (session.host, session.viewer), 403, "session_not_authorized")
    side = "host" if device is session.host else "viewer"
    request["record"].side = side
    return session, side


@routes.get("/v1/windows/sessions/{id}")
async def show(request):
    return _describe((await _session(request))[0])


@routes.post("/v1/windows/sessions/{id}/accept")
async def accept_session(request):
    session, side = await _session(request)
    demand(side == "host", 403, "host_required")
    session.state = "accepted"
    return _describe(session)


@routes.post("/v1/windows/sessions/{id}/renew")
async def renew(request):
    state, (session, _) = request.app[STATE], await _session(request)
    demand(session.state == "accepted", 403, "session_not_authorized")
    session.expires_at = state.now() + state.session_life
    return {"expiresAt": session.expires_at}


@routes.delete("/v1/windows/sessions/{id}")
async def release(request):
    session, _ = await _session(request)
    del request.app[STATE].sessions[session.id]
    return {}


@routes.get("/v1/signal")
async def signal(request):
    session, side = await _session(request, request.query["sessionId"])
    demand(session.state == "accepted", 403, "session_not_authorized")
    return await relay_signals(request, request.app[STATE].sessions, session, side)
