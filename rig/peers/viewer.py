"""A viewer that speaks to a host as a phone would, and that a scenario can make misbehave."""

import asyncio
import contextlib
import json
import time
from collections import defaultdict

import aiohttp
import numpy
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import MediaStreamError
from aiortc.sdp import SessionDescription, candidate_from_sdp

from rig.pc.waiting import PATIENCE
from rig.peers.sctp import mend_forward_tsn
from rig.peers.signalling import compact, encode, key_id
from rig.peers.sound import mu_law

mend_forward_tsn()

CONTROL, POINTER = "control-reliable", "pointer-fast"
MICROPHONE, MICROPHONE_DEMAND = "pelmar-mic-v1", "pelmar-mic-demand-v1"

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


def stereo_opus(sdp):
    """Asks for the host's sound in stereo, as a viewer with two speakers does: WebRTC encodes
    mono unless the answer says otherwise."""
    lines = sdp.split("\r\n")
    opus = [line.split()[0].split(":")[1] for line in lines if "opus/48000/2" in line]
    for number in opus:
        formats = [i for i, line in enumerate(lines) if line.startswith(f"a=fmtp:{number} ")]
        if formats:
            lines[formats[0]] += ";stereo=1;sprop-stereo=1"
        else:
            rtpmap = next(
                i for i, line in enumerate(lines) if line.startswith(f"a=rtpmap:{number} ")
            )
            lines.insert(rtpmap + 1, f"a=fmtp:{number} stereo=1;sprop-stereo=1")
    return "\r\n".join(lines)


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
        # The host's sound as it was heard: int16 arrays of interleaved stereo at 48 kHz.
        self.heard = []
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
        return self.edit_answer(stereo_opus(self._connection.localDescription.sdp))

    # Channels

    def _adopt(self, channel):
        self.channels[channel.label] = channel
        self._receive(channel)

    def _receive(self, channel):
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
        elif track.kind == "audio":
            self._tasks.append(asyncio.create_task(self._hear(track)))

    async def _hear(self, track):
        with contextlib.suppress(MediaStreamError):
            while True:
                frame = await track.recv()
                self.heard.append(frame.to_ndarray().reshape(-1, 2))

    async def listen(self, seconds):
        """What the host sent in the next seconds, as (frames, 2) samples; none when it sent
        nothing."""
        self.heard.clear()
        await asyncio.sleep(seconds)
        return numpy.concatenate(self.heard) if self.heard else numpy.zeros((0, 2), "int16")

    def audio_heartbeat(self, created_at_ms=None, **wishes):
        """Tells the host what the viewer wants to hear, in an input heartbeat."""
        payload = self.stamp("heartbeat", **wishes)
        if created_at_ms is not None:
            payload["createdAtMS"] = created_at_ms
        self.send("input", payload)

    def open_channel(self, label, **options):
        channel = self._connection.createDataChannel(label, **options)
        self._receive(channel)
        return channel

    # Microphone

    async def open_microphone(self):
        """Opens both microphone channels and starts; returns the audio channel once the host
        is ready for frames."""
        self.open_channel(MICROPHONE_DEMAND)
        microphone = self.open_channel(MICROPHONE)
        await until(lambda: microphone.readyState == "open", "the microphone channel")
        microphone.send(b"\x01")
        await until(lambda: b"\x01" in self.packets[MICROPHONE], "the host to take the microphone")
        return microphone

    async def speak(self, microphone, hz, seconds):
        """Sends a tone as the viewer's microphone: 20 ms frames of 16 kHz mu-law."""
        times = numpy.arange(int(seconds * 16_000)) / 16_000
        voice = mu_law((0.5 * 32767 * numpy.sin(2 * numpy.pi * hz * times)).astype(int))
        started = time.monotonic()
        for number, start in enumerate(range(0, len(voice) - 319, 320)):
            microphone.send(voice[start : start + 320])
            await asyncio.sleep(max(0, started + (number + 1) * 0.02 - time.monotonic()))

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
