"""A Mac host as a viewer meets it, written from the wire format.

It is a device of the account. It takes the viewer's signed documents from the room, answers with
its own, offers a WebRTC connection with an RTP video section that is never used, and sends its
screen as records of its video route on the "brim-hevc" channel."""

import asyncio
import base64
import json
import secrets
import struct
import time
import uuid

import aiohttp
from aiortc import RTCConfiguration, RTCPeerConnection
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from rig.peers.host import follow_signal, screen_description
from rig.peers.mac_files import MacFiles
from rig.peers.signalling import Identity, compact, encode, key_id, open_signal, sign_signal
from rig.peers.viewer import until

VIDEO = "brim-hevc"
PART = 16384 - 36
HEADER = ">BdBI"
# What a Mac adds to its screen description when it fits its screen to the viewer and scales its
# interface by percent.
DESKTOP_SCALE = {
    "supportsDisplayFit": True,
    "supportsDesktopScale": True,
    "tabletViewportScaleVersion": 1,
}


def mac_record(kind, payload=b"", seconds=0.0):
    return struct.pack(HEADER, kind, seconds, 0, len(payload)) + payload


def opened(text, key=None):
    """The body of a document, once its signature holds: with `key`, or the hello's own."""
    assert text.startswith("PSM1:"), text[:5]
    envelope = json.loads(base64.b64decode(text[5:]))
    data, signature = (base64.b64decode(envelope[k]) for k in ("body", "signature"))
    body = json.loads(data)
    signer = key or body["hello"]["publicKey"]
    Ed25519PublicKey.from_public_bytes(base64.b64decode(signer)).verify(signature, data)
    return body


class ScriptedMac:
    """Takes one session of the account's viewer through a room."""

    def __init__(self, service, name="MAC"):
        self._service = service
        self.identity = Identity()
        service.state.register("owner", self.identity.public_key, name, "macOS")
        self.id = self.identity.id
        service.state.devices[self.id].hosting = True
        self.nonce = str(uuid.uuid4()).upper()
        self.room = None
        self.viewer = None
        self.documents = []
        self.expires_at = None
        # By kind, the payloads of the viewer's signals; and the records of its video route.
        self.signals = {}
        self.records = []
        self.route = None
        self.rejection = None
        self._seen = 0
        self._messages = []
        self._stream = b""
        self._connection = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.channel = None
        # The record stream sent so far.
        self.sent = b""

    async def __aenter__(self):
        connector = aiohttp.TCPConnector(ssl=self._service.client_tls(), force_close=True)
        self._http = aiohttp.ClientSession(f"https://{self._service.address}", connector=connector)
        return self

    async def __aexit__(self, *exception):
        if self.room:
            self._listening.cancel()
            await self._socket.close()
        await self._connection.close()
        await self._http.close()

    def _headers(self):
        return {"Authorization": f"Bearer {self.room.host_token}"}

    async def share_code(self):
        """Takes connections by code, and returns the code."""
        self.code_host = self.id[:32]
        self.code_token = secrets.token_hex(32)
        path = f"/direct/code-hosts/{self.code_host}"
        body = compact({"hostKey": self.identity.public_key, "platform": ""})
        headers = {"Authorization": f"Bearer {self.code_token}"}
        async with self._http.put(path, data=body, headers=headers) as response:
            assert response.ok, await response.text()
            return (await response.json())["code"]

    async def take_room(self):
        """Waits for the viewer's room, and listens to it."""
        rooms = self._service.state.rooms
        ids = {self.id, getattr(self, "code_host", None)}
        mine = lambda: [r for r in list(rooms.values()) if r.host.id in ids]
        (self.room,) = await until(mine, "the viewer's room")
        path = f"/direct/rooms/{self.room.id}/signal?after=0"
        self._socket = await self._http.ws_connect(path, headers=self._headers())
        self._listening = asyncio.create_task(self._listen())
        await until(lambda: self.viewer, "the viewer's document")

    async def _listen(self):
        async for frame in self._socket:
            message = json.loads(frame.data)
            if message.get("packet"):
                await self._take(message["packet"])

    async def _take(self, text):
        body = opened(text)
        assert body["host"] is False and body["version"] == 1
        hello = body["hello"]
        # Only a device of the account may view this Mac.
        device = self._service.state.devices[key_id(hello["publicKey"])]
        assert device.user == "owner" and not device.revoked
        assert self.viewer in (None, hello), "the viewer's hello changed"
        self.viewer, self.expires_at = hello, body["expiresAt"]
        self.documents.append(body)
        address = self.viewer["sessionID"], self.nonce, self.id
        for signed in body["messages"]:
            sequence, kind, payload = open_signal(signed, self.viewer, address)
            if sequence <= self._seen:
                continue
            self._seen = sequence
            self.signals.setdefault(kind, []).append(payload)
            await follow_signal(self._connection, kind, payload)

    def quality(self):
        """The quality settings of the viewer's first video request."""
        signed = self.viewer["initialBrim"]
        body = json.loads(base64.b64decode(signed["body"]))
        assert body["kind"] == "brim-start" and body["sequence"] == 0
        return json.loads(base64.b64decode(body["payload"]))

    def hello(self):
        return {
            "sessionID": self.viewer["sessionID"],
            "publicKey": self.identity.public_key,
            "nonce": self.nonce,
            "name": "Scripted Mac",
            "supportsBrimTransports": True,
        }

    def document(self, **changes):
        body = {
            "version": 1,
            "host": True,
            "hello": self.hello(),
            "expiresAt": self.expires_at,
            "messages": self._messages,
        }
        if "codeRequestID" in self.documents[-1]:
            body["codeRequestID"] = self.documents[-1]["codeRequestID"]
        body.update(changes)
        return self.seal(body)

    def seal(self, body, signer=None):
        text = compact(body)
        signature = (signer or self.identity).sign(text)
        envelope = compact({"body": encode(text), "signature": signature})
        return "PSM1:" + encode(envelope)

    async def post(self, document=None):
        data = compact({"packet": document or self.document()})
        path = f"/direct/rooms/{self.room.id}/signal"
        async with self._http.post(path, data=data, headers=self._headers()) as response:
            assert response.ok, await response.text()

    def signed(self, kind, payload, sequence=None):
        sequence = sequence or len(self._messages) + 1
        session_id = self.viewer["sessionID"]
        return sign_signal(self.identity, session_id, self.viewer, sequence, kind, payload)

    async def signal(self, kind, payload):
        self._messages.append(self.signed(kind, payload))
        await self.post()

    async def offer(self, relay=False):
        """Opens the route's channel, and offers it with a video section; a relay candidate
        besides when asked."""
        self.channel = self._connection.createDataChannel(VIDEO)
        self.channel.on("message", self._take_route)
        # A Mac's files and library, and a Windows host's files, which a viewer of a Mac refuses.
        self.extra = {
            label: self._connection.createDataChannel(label)
            for label in ("file-transfer", "media-library", "files")
        }
        self.files = MacFiles(self.extra["file-transfer"])
        self._connection.addTransceiver("video", direction="sendrecv")
        await self._connection.setLocalDescription(await self._connection.createOffer())
        sdp = self._connection.localDescription.sdp
        if relay:
            line = "a=candidate:9 1 udp 100 192.0.2.1 3478 typ relay raddr 0.0.0.0 rport 0\r\n"
            sdp = sdp.replace("a=end-of-candidates", line + "a=end-of-candidates", 1)
            assert line in sdp
        await self.signal("offer", {"type": "offer", "sdp": sdp})

    async def trickle(self):
        """Sends again, one by one, the candidates its offer holds, and a relay one besides."""
        sdp = self._connection.localDescription.sdp
        lines = [line[2:] for line in sdp.splitlines() if line.startswith("a=candidate:")]
        relay = "candidate:9 1 udp 100 192.0.2.1 3478 typ relay raddr 0.0.0.0 rport 0"
        for line in [*lines[:1], relay]:
            await self.signal("ice", {"mid": "0", "line": 0, "sdp": line})

    async def offer_video(self, codec=None, feedback=True, **changes):
        """Binds the route to the viewer, and returns its identity."""
        self.route = str(uuid.uuid4())
        offer = {
            "transport": "webRTC",
            "directOnly": True,
            "port": 1,
            "addresses": [],
            "serverFingerprint": self.quality()["brimClientFingerprint"],
            "trackID": "screen",
            "id": self.route.upper(),
            "deliveryFeedback": feedback,
        }
        if codec:
            offer["codec"] = codec
        offer.update(changes)
        await self.signal("brim-offer", offer)
        return self.route

    def _take_route(self, data):
        assert isinstance(data, bytes) and 37 <= len(data) <= 16384, len(data)
        if data[:36] != self.route.encode():
            return
        self._stream += data[36:]
        while len(self._stream) >= 14:
            kind, seconds, flag, length = struct.unpack(HEADER, self._stream[:14])
            if len(self._stream) < 14 + length:
                break
            payload = self._stream[14 : 14 + length]
            self._stream = self._stream[14 + length :]
            self.records.append((kind, seconds, payload, time.monotonic()))

    def records_of(self, kind):
        return [(seconds, payload) for k, seconds, payload, _ in self.records if k == kind]

    def controls(self):
        return [json.loads(payload) for _, payload in self.records_of(250)]

    def send_stream(self, data, identity=None, pieces=PART):
        self.sent += data
        for start in range(0, len(data), pieces):
            self.channel.send((identity or self.route).encode() + data[start : start + pieces])

    def send_control(self, kind, *fields):
        message = {kind: {f"_{n}": field for n, field in enumerate(fields)}}
        self.send_stream(mac_record(250, compact(message)))

    def send_ready(self, size=(320, 180), desktop_scale=False):
        description = screen_description(size)
        if desktop_scale:
            description.update(DESKTOP_SCALE)
        self.send_control("ready", description)

    async def admitted(self):
        await until(lambda: self.records_of(248), "the viewer's admission")
        await until(lambda: self.channel.readyState == "open", "the route to open")

    async def dropped(self):
        await until(
            lambda: self.channel.readyState == "closed"
            or self._connection.connectionState in ("failed", "closed"),
            "the viewer to close the connection",
        )
