"""The devices of an account."""

import uuid

from aiohttp import web

from rig.service.sockets import push_feed
from rig.service.state import STATE, demand

routes = web.RouteTableDef()


def _listing(state, user, key_member):
    return [
        {
            "id": device.id,
            "name": device.name,
            "platform": device.platform,
            key_member: device.public_key,
            "connectionStatus": "online" if device.hosting else "offline",
            "unattended": int(device.unattended),
        }
        for device in list(state.devices.values())
        if device.user == user and not device.revoked
    ]


@routes.get("/v1/devices")
async def devices(request):
    state = request.app[STATE]
    return {"devices": _listing(state, (await state.authorize(request)).user, "public_key")}


@routes.delete("/v1/devices/{id}")
async def remove(request):
    state = request.app[STATE]
    caller, device = await state.authorize(request), state.devices.get(request.match_info["id"])
    demand(device and device.user == caller.user, 404, "device_not_found")
    device.revoked, device.hosting = True, False
    for session in state.live(state.sessions):
        if device in (session.host, session.viewer):
            del state.sessions[session.id]
    return {}


@routes.get("/v1/account/capabilities")
async def capabilities(request):
    demand(request.app[STATE].directory_feed, 404, "not_found")
    return {"accountDirectoryEventsVersion": 1}


@routes.get("/v1/account/events")
async def events(request):
    state = request.app[STATE]
    device = await state.authorize(request)
    fixed = {
        "version": 1,
        "type": "snapshot",
        "expiresAt": state.now() + 86_400,
        "subscriptionId": str(uuid.uuid4()),
    }
    return await push_feed(
        request,
        lambda: _listing(state, device.user, "publicKey"),
        lambda devices, sequence: [{**fixed, "sequence": sequence, "devices": devices}],
        heartbeat=1,
        end=lambda: device.revoked and "device_revoked",
    )
