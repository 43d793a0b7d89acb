import asyncio
import hashlib
import uuid

import aiohttp

from rig.pc.waiting import PATIENCE
from rig.peers.signalling import Identity, Signalling, compact


class Phone:
    """Another device of an account, or a stranger with a code, as the service sees it."""

    def __init__(self, service, user="owner", name="Phone", platform="iOS"):
        self.identity = Identity()
        self._service = service
        self._tokens = service.state.register(user, self.identity.public_key, name, platform)

    async def __aenter__(self):
        connector = aiohttp.TCPConnector(ssl=self._service.client_tls(), force_close=True)
        self._http = aiohttp.ClientSession(f"https://{self._service.address}", connector=connector)
        return self

    async def __aexit__(self, *exception):
        await self._http.close()

    def _headers(self, method, path, body, token):
        if path.startswith("/direct/"):
            return {"Authorization": f"Bearer {token}"} if token else {}
        now, nonce = str(self._service.state.now()), str(uuid.uuid4())
        text = "\n".join([method, path, hashlib.sha256(body).hexdigest(), now, nonce])
        return {
            "Authorization": f"Bearer {self._tokens['accessToken']}",
            "X-Device-Time": now,
            "X-Device-Nonce": nonce,
            "X-Device-Proof": self.identity.sign(text.encode()),
        }

    async def request(self, method, path, body=None, token=None):
        data = b"" if body is None else compact(body)
        headers = self._headers(method, path, data, token)
        async with self._http.request(method, path, data=data, headers=headers) as response:
            assert response.ok, await response.text()
            return await response.json()

    async def request_session(self, host_id):
        body = {"hostId": host_id, "requestId": str(uuid.uuid4())}
        return await self.request("POST", "/v1/windows/sessions", body)

    async def request_room(self, code):
        body = {"code": code, "viewerKey": self.identity.public_key}
        return await self.request("POST", "/direct/codes/connect", body)

    async def join(self, route):
        """Waits for the host to accept a session or a room, and opens its signal socket."""
        token = route.get("token")
        if token:
            state = f"/direct/rooms/{route['id']}/state"
            signal = f"/direct/rooms/{route['id']}/signal?transport=windows-v1"
        else:
            state = f"/v1/windows/sessions/{route['id']}"
            signal = f"/v1/signal?sessionId={route['id']}"
        async with asyncio.timeout(PATIENCE):
            while (await self.request("GET", state, token=token))["state"] != "accepted":
                await asyncio.sleep(0.05)
        socket = await self.signal_socket(signal, token)
        return SignalLine(socket, Signalling(self.identity, str(uuid.UUID(route["id"]))))

    async def signal_socket(self, path, token=None):
        return await self._http.ws_connect(path, headers=self._headers("GET", path, b"", token))


class SignalLine:
    def __init__(self, socket, signalling):
        self.socket, self.signalling = socket, signalling

    async def receive(self):
        return await self.socket.receive_json(timeout=PATIENCE)

    async def greet(self, **options):
        """Repeats the hello until the host is there, and returns the host's."""
        async with asyncio.timeout(PATIENCE):
            while True:
                await self.socket.send_json(self.signalling.hello(**options))
                if (reply := await self.receive()) != {"error": "peer_not_connected"}:
                    self.signalling.take_host_hello(reply)
                    return self.signalling.host
                await asyncio.sleep(0.05)

    async def send(self, kind, payload=None):
        await self.socket.send_json(self.signalling.seal(kind, payload))
