"""The viewer's side of the file channel, written from the wire format: one JSON object a message,
{kind: {"_0": ..., "_1": ..., "_2": ...}}, and one 8,192-byte chunk per acknowledgement."""

import asyncio
import base64
import contextlib
import hashlib
import json
import uuid

from rig.pc.waiting import PATIENCE
from rig.peers.signalling import compact
from rig.peers.viewer import until

CHUNK = 8192
FAILED = "파일 전송을 완료하지 못했어요. 파일 이름·권한·남은 공간을 확인한 뒤 다시 시도해 주세요."
NOTHING_TO_RESUME = "이어받을 전송이 없어요. 파일을 다시 선택해 주세요."
NO_WORKER = "Windows의 파일 공유 폴더와 접근 권한을 확인해 주세요."


def manifest(name, data, **changes):
    return {
        "id": str(uuid.uuid4()).upper(),
        "name": name,
        "size": len(data),
        "sha256": hashlib.sha256(data).hexdigest(),
        **changes,
    }


def chunk(transfer, offset, data):
    encoded = base64.b64encode(data[offset : offset + CHUNK]).decode()
    return {"chunk": {"_0": transfer, "_1": offset, "_2": encoded}}


class FileChannel:
    """The "files" channel of a Viewer, with the messages that the host sent on it in order."""

    LABEL = "files"

    def __init__(self, viewer):
        self._viewer = viewer
        self._read = 0

    async def opened(self):
        channels = self._viewer.channels
        await until(
            lambda: self.LABEL in channels and channels[self.LABEL].readyState == "open",
            "the file channel",
        )
        # Woken by each message rather than polling, so that a benchmark sees the host's pace.
        self._arrived = asyncio.Event()
        channels[self.LABEL].on("message", lambda _: self._arrived.set())
        return self

    def send(self, message):
        self._viewer.channels[self.LABEL].send(
            message if isinstance(message, bytes) else compact(message)
        )

    def received(self):
        return [json.loads(packet) for packet in self._viewer.packets[self.LABEL]]

    async def next(self):
        """The host's next message, as (kind, fields)."""
        packets = self._viewer.packets[self.LABEL]
        async with asyncio.timeout(PATIENCE):
            while len(packets) <= self._read:
                self._arrived.clear()
                await self._arrived.wait()
        ((kind, fields),) = json.loads(packets[self._read]).items()
        self._read += 1
        return kind, fields

    async def upload(self, name, data, stop_after=None, offer=None):
        """Sends the whole file; returns the host's last word: ("complete", id) or ("failure", text).
        With `stop_after`, returns ("stopped", offset) once that many bytes were acknowledged."""
        offer = offer or manifest(name, data)
        self.send({"offer": {"_0": offer}})
        return await self.follow(offer, data, stop_after)

    async def follow(self, offer, data, stop_after=None):
        transfer = offer["id"]
        while True:
            kind, fields = await self.next()
            if kind == "failure":
                return kind, fields["_0"]
            assert fields["_0"] == transfer, (kind, fields)
            if kind == "complete":
                return kind, transfer
            assert kind in ("ready", "ack"), kind
            offset = fields["_1"]
            if stop_after is not None and offset >= stop_after:
                return "stopped", offset
            if offset == len(data):
                self.send({"finish": {"_0": transfer}})
            else:
                self.send(chunk(transfer, offset, data))

    async def download(self, name):
        """Returns the bytes of the host's file, or the text of its failure."""
        self.send({"get": {"_0": name}})
        kind, fields = await self.next()
        if kind == "failure":
            return fields["_0"]
        assert kind == "offer", kind
        offer = fields["_0"]
        assert offer["name"] == name
        self.send({"ready": {"_0": offer["id"], "_1": 0}})
        data = b""
        while True:
            kind, fields = await self.next()
            if kind == "failure":
                return fields["_0"]
            assert fields["_0"] == offer["id"]
            if kind == "finish":
                break
            assert kind == "chunk" and fields["_1"] == len(data), (kind, fields["_1"])
            piece = base64.b64decode(fields["_2"], validate=True)
            assert 1 <= len(piece) <= CHUNK
            data += piece
            self.send({"ack": {"_0": offer["id"], "_1": len(data)}})
        assert len(data) == offer["size"] and hashlib.sha256(data).hexdigest() == offer["sha256"]
        self.send({"complete": {"_0": offer["id"]}})
        return data


class MediaChannel:
    """The "media-library" channel: JSON requests with an "id", replies in JSON or, for byte
    ranges, "PSM" version 1 packets (16-byte id, 8-byte big-endian offset, finished flag)."""

    LABEL = "media-library"

    def __init__(self, viewer):
        self._viewer = viewer

    async def opened(self):
        channels = self._viewer.channels
        await until(
            lambda: self.LABEL in channels and channels[self.LABEL].readyState == "open",
            "the media channel",
        )
        return self

    @staticmethod
    def parse(packet):
        if packet[:4] == b"PSM\x01":
            request = str(uuid.UUID(bytes=packet[4:20])).upper()
            offset = int.from_bytes(packet[20:28], "big")
            assert packet[28] in (0, 1)
            return {
                "id": request,
                "offset": offset,
                "data": packet[29:],
                "finished": packet[28] == 1,
            }
        return json.loads(packet)

    def replies(self, request):
        packets = self._viewer.packets[self.LABEL]
        parsed = [self.parse(packet) for packet in packets]
        return [reply for reply in parsed if reply["id"].upper() == request.upper()]

    async def ask(self, **members):
        """Sends one request; returns all its replies once the last has come."""
        request = str(uuid.uuid4()).upper()
        self._viewer.channels[self.LABEL].send(compact({"id": request, **members}))
        await until(lambda: any(r["finished"] for r in self.replies(request)), "the last reply")
        return self.replies(request)

    def send(self, **members):
        """Sends one request without waiting; returns its id."""
        request = str(uuid.uuid4()).upper()
        self._viewer.channels[self.LABEL].send(compact({"id": request, **members}))
        return request

    @contextlib.contextmanager
    def reader_stopped(self):
        """Takes nothing more from the host, as a viewer that stopped reading: the connection's
        receive window reads as closed, and what the host sends anyway is refused unread, so it
        waits on the host's side."""
        sctp = self._viewer.channels[self.LABEL].transport
        kept, window = sctp.__class__, sctp._advertised_rwnd

        class Stopped(kept):
            async def _receive_data_chunk(self, chunk):
                # Acknowledged as not taken: the host probes again later.
                self._sack_needed = True

        sctp.__class__, sctp._advertised_rwnd = Stopped, 0
        try:
            yield
        finally:
            sctp.__class__, sctp._advertised_rwnd = kept, window

    async def read(self, path, revision, offset, count, binary):
        members = {"binaryReplyVersion": 1} if binary else {}
        replies = await self.ask(
            path=path, revision=revision, offset=offset, count=count, **members
        )
        if "error" in replies[0]:
            return replies[0]["error"]
        data, at = b"", offset
        for reply in replies:
            assert reply["offset"] == at
            piece = reply["data"] if binary else base64.b64decode(reply["bytes"], validate=True)
            data, at = data + piece, at + len(piece)
        assert [reply["finished"] for reply in replies] == [False] * (len(replies) - 1) + [True]
        return data


class ClipboardChannel:
    """The "clipboard" channel: a request id per operation, the host's text first and then its
    "windowsClipboardResult"."""

    LABEL = "clipboard"

    def __init__(self, viewer):
        self._viewer = viewer

    async def opened(self):
        channels = self._viewer.channels
        await until(
            lambda: self.LABEL in channels and channels[self.LABEL].readyState == "open",
            "the clipboard channel",
        )
        return self

    def _replies(self, request):
        found = []
        for packet in self._viewer.packets[self.LABEL]:
            ((kind, fields),) = json.loads(packet).items()
            if kind == "clipboardText" and fields["_0"] == request:
                found.append((kind, fields["_1"]))
            elif kind == "windowsClipboardResult" and fields["_0"]["id"] == request:
                found.append((kind, fields["_0"]["status"]))
        return found

    async def _ask(self, message, request):
        self._viewer.channels[self.LABEL].send(compact(message))
        await until(
            lambda: any(k == "windowsClipboardResult" for k, _ in self._replies(request)),
            "the clipboard result",
        )
        return self._replies(request)

    async def read(self):
        """(text or None, status)."""
        request = str(uuid.uuid4()).upper()
        replies = await self._ask({"clipboardRequest": {"_0": request}}, request)
        texts = [value for kind, value in replies if kind == "clipboardText"]
        assert replies[-1][0] == "windowsClipboardResult" and len(texts) <= 1
        return (texts[0] if texts else None), replies[-1][1]

    async def write(self, text, request=None):
        request = request or str(uuid.uuid4()).upper()
        replies = await self._ask({"clipboardText": {"_0": request, "_1": text}}, request)
        return replies[-1][1]
