"""The version and diagnostics reports of signed-in PCs."""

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
