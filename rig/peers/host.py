"""A Windows host as a viewer meets it, that a scenario can make misbehave.

It is a device of the account, announced as hosting. It offers its own WebRTC connection with the
host's three channels, and sends a screen description and video records as the host would."""

import asyncio
import json
import time
import uuid

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

from rig.peers.phone import Phone
from rig.peers.sctp import mend_forward_tsn
from rig.peers.signalling import compact, open_signal, sign_signal
from rig.peers.viewer import until

mend_forward_tsn()

CONTROL, POINTER, VIDEO = "control-reliable", "pointer-fast", "brim-hevc"
CLIPBOARD = "clipboard"
FRAGMENT = 16348
TRACK = "screen"


async def follow_signal(connection, kind, payload):
    """Applies the viewer's answer or candidate to the peer connection; other kinds are not its."""
    if kind == "answer":
        await connection.setRemoteDescription(RTCSessionDescription(**payload))
    elif kind == "ice":
        candidate = candidate_from_sdp(payload["sdp"].removeprefix("candidate:"))
        candidate.sdpMid, candidate.sdpMLineIndex = payload["mid"], payload["line"]
        await connection.addIceCandidate(candidate)


def screen_description(size, epoch=None, displays=1, display=1):
    """What a host says of its screen: `displays` of them, all of one size, showing `display`."""
    width, height = size
    return {
        "videoTrackID": TRACK,
        "hostTimestampMS": int(time.time() * 1000),
        "geometry": {
            "epoch": epoch or str(uuid.uuid4()).upper(),
            "displayID": display,
            "originX": 0,
            "originY": 0,
            "logicalWidth": width,
            "logicalHeight": height,
            "pixelWidth": width,
            "pixelHeight": height,
        },
        "displays": [
            {
                "id": n,
                "name": "Screen" if n == 1 else f"Screen {n}",
                "width": width,
                "height": height,
            }
            for n in range(1, displays + 1)
        ],
        "capabilities": {
            "view": True,
            "control": True,
            "audio": False,
            "clipboard": False,
            "fileRead": False,
            "fileWrite": False,
        },
        "windowsConfigurationVersion": 2,
    }


def stream_offer(codec="hevc"):
    return {
        "version": 1,
        "codec": codec,
        "transport": "webRTC",
        "presentation": "pacedBacklog",
        "id": str(uuid.uuid4()),
        "trackID": TRACK,
        "fps": 60,
    }


class ScriptedHost:
    """Takes one session of the account's viewer."""

    def __init__(self, service, name="HOST"):
        self._service = service
        self._phone = Phone(service, name=name, platform="Windows")
        self.id = self._phone.identity.id
        service.state.devices[self.id].hosting = True
        self.nonce = str(uuid.uuid4()).upper()
        self.viewer = None
        self.session_id = None
        self.channels = {}
        # By kind, the payloads of the viewer's signals and of its channel messages.
        self.signals = {}
        self.messages = {}
        # The viewer's messages on "clipboard", whole and in order.
        self.clipboard = []
        self._permissions = 0
        self._sent = 0
        self._connection = RTCPeerConnection(RTCConfiguration(iceServers=[]))

    async def __aenter__(self):
        await self._phone.__aenter__()
        return self

    async def __aexit__(self, *exception):
        if self.session_id:
            self._listening.cancel()
            await self._socket.close()
        await self._connection.close()
        await self._phone.__aexit__(*exception)

    async def take_session(self, answer_hello=True):
        """Accepts the viewer's session and opens its signal socket."""
        sessions = self._service.state.sessions
        mine = lambda: [s for s in list(sessions.values()) if s.host.id == self.id]
        (session,) = await until(mine, "the viewer's session request")
        await self._phone.request("POST", f"/v1/windows/sessions/{session.id}/accept")
        self.session_id = session.id.upper()
        self._socket = await self._phone.signal_socket(f"/v1/signal?sessionId={session.id}")
        self._listening = asyncio.create_task(self._listen(answer_hello))

    async def _listen(self, answer_hello):
        async for frame in self._socket:
            message = json.loads(frame.data)
            if "hello" in message:
                if answer_hello and self.viewer is None:
                    self.viewer = message["hello"]["_0"]
                    await self._socket.send_json({"hello": {"_0": self._hello()}})
            elif "signed" in message:
                address = self.session_id, self.nonce, self._phone.identity.id
                _, kind, payload = open_signal(message["signed"]["_0"], self.viewer, address)
                self.signals.setdefault(kind, []).append(payload)
                await follow_signal(self._connection, kind, payload)

    def _hello(self):
        return {
            "sessionID": self.session_id,
            "publicKey": self._phone.identity.public_key,
            "nonce": self.nonce,
            "name": "Scripted host",
            "windowsH264FallbackVersion": 1,
            "windowsDesktopNoticeVersion": 1,
        }

    async def signal(self, kind, payload=None):
        self._sent += 1
        identity = self._phone.identity
        signed = sign_signal(identity, self.session_id, self.viewer, self._sent, kind, payload)
        await self._socket.send_json({"signed": {"_0": signed}})

    async def offer(self, edit=lambda sdp: sdp, clipboard=False, ordered_pointer=False):
        """Opens the host's channels and offers them; `edit` changes the offer's text. With
        `clipboard`, the "clipboard" channel too, as for a viewer whose hello asks for it. With
        `ordered_pointer`, the pointer channel is ordered, which no host's is."""
        await until(lambda: self.viewer, "the viewer's hello")
        self.channels[CONTROL] = self._connection.createDataChannel(CONTROL)
        self.channels[POINTER] = self._connection.createDataChannel(
            POINTER, ordered=ordered_pointer
        )
        self.channels[VIDEO] = self._connection.createDataChannel(VIDEO)
        for channel in (self.channels[CONTROL], self.channels[POINTER]):
            channel.on("message", self._take_message)
        if clipboard:
            self.channels[CLIPBOARD] = self._connection.createDataChannel(CLIPBOARD)
            self.channels[CLIPBOARD].on(
                "message", lambda data: self.clipboard.append(json.loads(data))
            )
        await self._connection.setLocalDescription(await self._connection.createOffer())
        sdp = edit(self._connection.localDescription.sdp)
        await self.signal("offer", {"type": "offer", "sdp": sdp})

    def open_another(self, label):
        """A further channel on the connection that is up, which the host does not open."""
        return self._connection.createDataChannel(label)

    def _take_message(self, data):
        ((kind, fields),) = json.loads(data).items()
        self.messages.setdefault(kind, []).append(fields["_0"])

    async def open_channels(self):
        await until(
            lambda: all(channel.readyState == "open" for channel in self.channels.values()),
            "the channels to open",
        )

    def send(self, kind, payload, label=CONTROL):
        self.channels[label].send(compact({kind: {"_0": payload}}))

    def grant(self, **capabilities):
        """Reports the viewer's permissions, as a host does whenever they change."""
        self._permissions += 1
        granted = {name: False for name in screen_description((1, 1))["capabilities"]}
        granted.update(view=True, **capabilities)
        report = {"sessionID": self.session_id, "sequence": self._permissions}
        self.send("windowsPermissions", {**report, "capabilities": granted})

    def clipboard_text(self, request, text):
        self.channels[CLIPBOARD].send(compact({"clipboardText": {"_0": request, "_1": text}}))

    def clipboard_result(self, request, status):
        result = {"id": request, "status": status}
        self.channels[CLIPBOARD].send(compact({"windowsClipboardResult": {"_0": result}}))

    async def stream(self, codec="hevc"):
        """Describes a new video stream and returns its identity."""
        offer = stream_offer(codec)
        await self.signal("windows-brim-offer", offer)
        return offer["id"]

    def send_video(self, identity, data, pieces=FRAGMENT):
        """Sends bytes of the stream in fragments of at most `pieces` bytes each."""
        for start in range(0, len(data), pieces):
            self.channels[VIDEO].send(identity.encode() + data[start : start + pieces])

    async def dropped(self):
        """Waits for the viewer to close the channels."""
        await until(
            lambda: self.channels[CONTROL].readyState == "closed"
            or self._connection.connectionState in ("failed", "closed"),
            "the viewer to close the connection",
        )
