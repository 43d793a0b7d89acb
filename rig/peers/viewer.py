"""A viewer that speaks to a host as a phone would, and that a scenario can make misbehave."""

import asyncio
import contextlib
import json
import time
from collections import defaultdict

import aiohttp
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import SessionDescription, candidate_from_sdp

from rig.pc.waiting import PATIENCE
from rig.peers.signalling import compact, encode, key_id

CONTROL, POINTER = "control-reliable", "pointer-fast"

SCREEN_HELLO = {
    "windowsVideoMode": "brimWebRTC",
    "windowsKeyboardVersion": 2,
    "windowsKeyboardExtensionVersion": 1,
    "windowsConfigurationVersion": 2,
    "windowsViewerActivityVersion": 1,
    "windowsInteractionVersion": 1,
    "windowsMediaVersion": 1,
    "windowsFileTransferVersion": 1,
    "windowsSessionModesVersion": 1,
    "supportsFileSessions": True,
    "supportsSessionModes": True,
}
FILES_HELLO = {**SCREEN_HELLO, "filesOnly": True}


async def until(condition, what="a condition"):
    """wait_for that keeps the viewer running meanwhile."""
    deadline = time.monotonic() + PATIENCE
    while not (result := condition()):
        if time.monotonic() > deadline:
            raise TimeoutError(f"Waited {PATIENCE} s for {what}")
        await asyncio.sleep(0.02)
    return result


class Viewer:
    """One session, on a SignalLine whose hello has been answered."""

    def __init__(self, line):
        self.line = line
        self.session_id = line.signalling.session_id
        self.channels = {}
        # By kind, the payloads of the host's signals and of its channel messages.
        self.signals = defaultdict(list)
        self.messages = defaultdict(list)
        # What arrived on channels that do not carry JSON, by label.
        self.packets = defaultdict(list)
        self.video_tracks = []
        # Changes the answer's text before it is sent.
        self.edit_answer = lambda sdp: sdp
        self._sequence = 0
        self._faults = []
        self._connection = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self._connection.on("datachannel", self._adopt)
        self._connection.on("track", self._adopt_track)

    async def __aenter__(self):
        self._tasks = [asyncio.create_task(job) for job in (self._listen(), self._stay_present())]
        return self

    async def __aexit__(self, *exception):
        await self.vanish()
        assert not self._faults

    async def vanish(self):
        """Hangs up without the message that a viewer should end with."""
        for task in self._tasks:
            task.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await task
        await self._connection.close()
        await self.line.socket.close()

    # Signalling

    async def _listen(self):
        async for frame in self.line.socket:
            if frame.type == aiohttp.WSMsgType.ERROR or "signed" not in (message := frame.json()):
                continue
            _, kind, payload = self.line.signalling.open(message)
            self.signals[kind].append(payload)
            if kind == "offer":
                await self.line.send(
                    "answer", {"type": "answer", "sdp": await self._answer(payload)}
                )
            elif kind == "ice" and self._connection.connectionState != "connected":
                candidate = candidate_from_sdp(payload["sdp"].removeprefix("candidate:"))
                candidate.sdpMid, candidate.sdpMLineIndex = payload["mid"], payload["line"]
                await self._connection.addIceCandidate(candidate)

    async def _answer(self, offer):
        if self._connection.localDescription is None:
            await self._connection.setRemoteDescription(RTCSessionDescription(**offer))
            await self._connection.setLocalDescription(await self._connection.createAnswer())
        else:
            # aiortc cannot restart ICE. With the host's new credentials it answers the new checks
            # on its old sockets, and moves to the pair that the host nominates.
            credentials = SessionDescription.parse(offer["sdp"]).media[0].ice
            agent = self._connection.sctp.transport.transport._connection
            agent.remote_username = credentials.usernameFragment
            agent.remote_password = credentials.password
        return self.edit_answer(self._connection.localDescription.sdp)

    # Channels

    def _adopt(self, channel):
        self.channels[channel.label] = channel

        @channel.on("message")
        def receive(data):
            if not isinstance(data, bytes) and "videoTiming" not in data:
                self._faults.append(f"a text message on {channel.label}")
            elif channel.label in (CONTROL, POINTER, "clipboard"):
                ((kind, fields),) = json.loads(data).items()
                self.messages[kind].append(fields["_0"])
                if channel.label == "clipboard":
                    self.packets["clipboard"].append(data)
            else:
                self.packets[channel.label].append(data)

    def _adopt_track(self, track):
        if track.kind == "video":
            self.video_tracks.append(track)

    def open_channel(self, label, **options):
        return self._connection.createDataChannel(label, **options)

    async def _stay_present(self):
        while True:
            await asyncio.sleep(1)
            if CONTROL in self.channels and self.channels[CONTROL].readyState == "open":
                self.send("fileHeartbeat", self.session_id)

    async def message(self, kind, wanted=lambda payload: True):
        """Waits for the newest message of that kind to be a wanted one."""
        received = self.messages[kind]
        await until(lambda: received and wanted(received[-1]), f"the message {kind}")
        return received[-1]

    def send_raw(self, data, label=CONTROL):
        self.channels[label].send(data if isinstance(data, bytes) else compact(data))

    def send(self, kind, payload, label=CONTROL):
        self.send_raw({kind: {"_0": payload}}, label)

    async def end(self):
        self.send("endSession", self.session_id)
        assert await self.message("sessionEnded") == self.session_id

    # Input

    def stamp(self, kind, at=None, **members):
        """An input payload. `at` is a pixel of the host's display."""
        geometry = self.messages["ready"][-1]["geometry"] if self.messages["ready"] else {}
        if at:
            width, height = geometry["logicalWidth"], geometry["logicalHeight"]
            members["point"] = {"x": at[0] / (width - 1), "y": at[1] / (height - 1)}
        self._sequence += 1
        return {
            "sessionID": self.session_id,
            "epoch": geometry.get("epoch", ""),
            "sequence": self._sequence,
            "createdAtMS": int(time.time() * 1000),
            "kind": kind,
            **members,
        }

    def input(self, kind, label=CONTROL, **members):
        self.send("input", self.stamp(kind, **members), label)

    def tap(self, key_code):
        for kind in ("keyDown", "keyUp"):
            self.input(kind, windowsKeyCode=key_code)

    def signed_button(self, kind, signer=None, **members):
        """The message for a button, to be given to send_raw."""
        signalling, payload = self.line.signalling, self.stamp(kind, **members)
        body = {
            "sessionID": self.session_id,
            "recipient": key_id(signalling.host["publicKey"]),
            "nonce": signalling.host["windowsButtonChallenge"],
            "sequence": payload["sequence"],
            "kind": "windows-viewer-button/v1",
            "payload": encode(compact(payload)),
        }
        signature = (signer or signalling.identity).sign(compact(body))
        return {"windowsSignedButton": {"body": encode(compact(body)), "signature": signature}}

    def gamepad(self, output, keys=(), **state):
        neutral = dict.fromkeys(["buttons", "lx", "ly", "rx", "ry", "lt", "rt"], 0)
        sticks = {"up": "w", "down": "s", "left": "a", "right": "d"}
        mapping = {"keys": [*keys, *["none"] * (16 - len(keys))], **sticks}
        report = {"version": 1, "output": output, "state": {**neutral, **state}, "mapping": mapping}
        self.input("gamepad", gamepad=report)
