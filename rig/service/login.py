"""Browser sign-in and tokens."""

import html
import secrets

from aiohttp import web

from rig.service.state import STATE, Login, demand, verify

routes = web.RouteTableDef()
LOGIN_LIFE = 600
PAGE = """<!doctype html><title>Pelmar development service</title>
<h1>Sign in {name}?</h1><p>Its code is {code}. This service is for development: be anybody.</p>
<form method="post"><input name="user" value="developer"> <button>Approve</button></form>"""


@routes.post("/v1/login/challenge")
async def challenge(request):
    reply = {"id": secrets.token_hex(8), "nonce": secrets.token_hex(16)}
    request.app[STATE].challenges[reply["id"]] = reply["nonce"]
    return reply


@routes.post("/v1/login/browser/start")
async def start(request):
    state, body = request.app[STATE], await request.json()
    nonce = demand(state.challenges.pop(body["challengeId"], None), 400, "challenge_expired")
    verify(body["publicKey"], body["proof"], nonce)
    login = Login(
        id=secrets.token_hex(16),
        public_key=body["publicKey"],
        name=body["name"],
        platform=body["platform"],
        code=secrets.token_hex(3).upper(),
        expires_at=state.now() + LOGIN_LIFE,
    )
    state.logins[login.id] = login
    return {
        "id": login.id,
        "authorizationURL": f"https://{request.host}/login/browser?id={login.id}",
        "verificationCode": login.code,
        "expiresAt": login.expires_at,
    }


def _find(state, login_id):
    login = state.logins.get(login_id)
    demand(login and state.now() < login.expires_at, 404, "browser_login_expired")
    return login


@routes.get("/login/browser")
async def page(request):
    login = _find(request.app[STATE], request.query["id"])
    text = PAGE.format(name=html.escape(login.name), code=login.code)
    return web.Response(text=text, content_type="text/html")


@routes.post("/login/browser")
async def approve(request):
    login = _find(request.app[STATE], request.query["id"])
    demand(login.state == "waiting", 409, f"browser_login_{login.state}")
    login.user, login.state = (await request.post())["user"], "approved"
    return web.Response(text="Approved. You can go back to Pelmar.")


async def _proven_login(request):
    state = request.app[STATE]
    login = _find(state, (await request.json())["id"])
    await state.check_proof(request, login.public_key)
    return login


@routes.post("/v1/login/browser/status")
async def status(request):
    login = await _proven_login(request)
    scoped = login.state == "approved" and (await request.json()).get("windowsAccountKeys")
    return {"state": login.state, **({"windowsAccountScope": login.user} if scoped else {})}


@routes.post("/v1/login/browser/complete")
async def complete(request):
    login, body = await _proven_login(request), await request.json()
    demand(login.state == "approved", 409, "browser_login_not_approved")
    key = login.public_key
    if body.get("windowsAccountKeys"):
        key = body["accountPublicKey"]
        verify(key, body["accountProof"], "pelmar-windows-browser-complete:" + login.id)
    login.state = "consumed"
    return request.app[STATE].register(login.user, key, login.name, login.platform)


@routes.post("/v1/login/browser/cancel")
async def cancel(request):
    (await _proven_login(request)).state = "cancelled"
    return {}


@routes.post("/v1/refresh")
async def refresh(request):
    state, body = request.app[STATE], await request.json()
    device = await state.authorize(request, allow_expired=True)
    current = {"deviceId": device.id, "refreshToken": device.refresh_token}
    demand(body == current, 401, "refresh_expired_or_reused")
    return state.issue_tokens(device)
