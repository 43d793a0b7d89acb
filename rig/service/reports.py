"""The version and diagnostics reports and the wallpaper thumbnails of signed-in PCs."""

import base64
import hashlib

from aiohttp import web

from rig.service.state import STATE, demand

routes = web.RouteTableDef()


@routes.post("/v1/device-version")
async def device_version(request):
    state = request.app[STATE]
    device, body = await state.authorize(request), await request.json()
    version = body.get("version")
    demand(isinstance(version, str) and version, 400, "invalid_version")
    demand(body == {"version": version, "build": version.rsplit(".", 1)[-1]}, 400, "invalid_build")
    state.reports.append({"kind": "version", "device": device.id, **body})
    return body


@routes.post("/v1/windows/diagnostics")
async def diagnostics(request):
    state = request.app[STATE]
    device, body = await state.authorize(request), await request.json()
    demand(body.get("schema") == 1 and isinstance(body.get("events"), list), 400, "invalid_report")
    demand(set(body) == {"build", "events", "id", "occurredAt", "schema"}, 400, "invalid_report")
    state.reports.append({"kind": "diagnostics", "device": device.id, **body})
    return web.Response(status=204)


@routes.put("/v1/device-wallpapers")
async def wallpaper(request):
    state = request.app[STATE]
    device, body = await state.authorize(request), await request.json()
    demand(set(body) == {"jpeg"}, 400, "invalid_wallpaper")
    image = base64.b64decode(body["jpeg"], validate=True)
    demand(0 < len(image) <= 32768 and image.startswith(b"\xff\xd8"), 400, "invalid_wallpaper")
    state.wallpapers[device.id] = image
    return {"digest": hashlib.sha256(image).hexdigest()}


@routes.post("/v1/device-wallpapers")
async def known_wallpaper(request):
    state = request.app[STATE]
    device, body = await state.authorize(request), await request.json()
    demand(body.get("deviceId") == device.id and body.get("metadataOnly") is True, 400, "invalid")
    held = state.wallpapers.get(device.id)
    if held and hashlib.sha256(held).hexdigest() == body.get("known"):
        return {"digest": body["known"]}
    return {}
