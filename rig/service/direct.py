"""Connection codes and their rooms. These routes know tokens, not accounts."""

import secrets
import time

from aiohttp import web

from rig.service.sockets import accept, push_feed, relay_signals, ticks
from rig.service.state import STATE, CodeHost, Room, bearer, demand

routes = web.RouteTableDef()
ROOM_LIFE = 120
# The close status of a room's document socket when another viewer asked the Mac for it.
TAKEN_BY_ANOTHER_VIEWER = 4001


@routes.put("/direct/code-hosts/{id}")
async def register(request):
    body, host_id = await request.json(), request.match_info["id"]
    code = f"{secrets.randbelow(10**10):010}"
    new = CodeHost(host_id, bearer(request), body["hostKey"], body["platform"], code)
    host = request.app[STATE].code_hosts.setdefault(host_id, new)
    demand((host.token, host.key) == (new.token, new.key), 403, "wrong_code_host")
    return {"code": host.code, "purpose": "permanent-code", "platform": host.platform}


@routes.get("/direct/code-hosts/{id}/requests")
async def requests(request):
    state = request.app[STATE]
    host = state.code_hosts.get(request.match_info["id"])
    demand(host and host.token == bearer(request), 403, "wrong_code_host")

    def pending():
        return [
            {
                "id": r.id,
                "token": r.host_token,
                "viewerKey": r.viewer_key,
                "expiresAt": r.expires_at,
            }
            for r in state.live(state.rooms)
            if r.host is host and r.state == "pending"
        ][:3]

    return await push_feed(request, pending, lambda rooms, _: [{"requests": rooms}])


@routes.post("/direct/codes/connect")
async def connect(request):
    state, body = request.app[STATE], await request.json()
    hosts = (host for host in state.code_hosts.values() if host.code == body["code"])
    host = demand(next(hosts, None), 404, "unknown_code")
    room = Room(
        host.id[:2] + secrets.token_hex(15),
        body["viewerKey"],
        state.now() + state.code_room_life,
        host=host,
        host_token=secrets.token_hex(32),
        viewer_token=secrets.token_hex(32),
    )
    state.rooms[room.id] = room
    return {
        "purpose": "code-session",
        "id": room.id,
        "token": room.viewer_token,
        "hostID": host.id,
        "hostKey": host.key,
        "platform": host.platform,
        "expiresAt": room.expires_at,
    }


def _room(request):
    room = demand(request.app[STATE].rooms.get(request.match_info["id"]), 404, "unknown_room")
    side = {room.host_token: "host", room.viewer_token: "viewer"}.get(bearer(request))
    return room, demand(side, 403, "wrong_room_token")


@routes.post("/direct/rooms/{id}/approved")
async def approve(request):
    room, side = _room(request)
    demand(side == "host", 403, "host_required")
    room.state = "accepted"
    return {}


@routes.get("/direct/rooms/{id}/state")
async def room_state(request):
    return {"state": _room(request)[0].state}


@routes.delete("/direct/rooms/{id}")
async def delete(request):
    del request.app[STATE].rooms[_room(request)[0].id]
    return {}


@routes.get("/v1/direct/hosts/{id}")
async def mac_room(request):
    """A room for one session with a Mac of the caller's account."""
    state = request.app[STATE]
    caller = await state.authorize(request)
    host = state.devices.get(request.match_info["id"])
    demand(host and host.user == caller.user and host.platform == "macOS", 404, "host_not_found")
    room = Room(
        host.id[:2] + secrets.token_hex(15),
        caller.public_key,
        state.now() + ROOM_LIFE,
        state="accepted",
        host=host,
        host_token=secrets.token_hex(32),
        viewer_token=secrets.token_hex(32),
    )
    state.rooms[room.id] = room
    return {"room": room.id, "token": room.viewer_token, "hostKey": host.public_key}


@routes.post("/direct/rooms/{id}/signal")
async def post_document(request):
    state = request.app[STATE]
    room, side = _room(request)
    body = await request.json()
    demand(isinstance(body.get("packet"), str), 400, "invalid_request")
    status = state.room_refusals.pop(0) if state.room_refusals else 200
    state.room_posts.append((side, time.monotonic(), status))
    demand(status == 200, status, "room_refused")
    room.packets.append((side, body["packet"]))
    return {}


async def _documents(request, room, side):
    """Pushes the other side's documents after the cursor, each with the position after it."""
    state = request.app[STATE]
    socket = await accept(request)
    position = int(request.query["after"])
    async for _ in ticks(socket):
        if room.id not in state.rooms:
            break
        if room.taken and side == "viewer":
            await socket.close(code=TAKEN_BY_ANOTHER_VIEWER)
            return socket
        while position < len(room.packets):
            sender, packet = room.packets[position]
            position += 1
            if sender != side:
                await socket.send_json({"cursor": position, "packet": packet})
    await socket.close()
    return socket


@routes.get("/direct/rooms/{id}/signal")
async def signal(request):
    room, side = _room(request)
    if "after" in request.query:
        return await _documents(request, room, side)
    demand(request.query.get("transport") == "windows-v1", 400, "invalid_request")
    demand(room.state == "accepted", 403, "room_not_approved")
    return await relay_signals(request, request.app[STATE].rooms, room, side)
