"""Reads the host's reliable video channel as a viewer would, and decodes it with libavcodec."""

import json
import struct

import av

from rig.peers.viewer import until

VIDEO = "brim-hevc"
START_CODE = b"\0\0\0\1"
HEADER = struct.Struct(">BdBI")


def annex_b(payload, prefix_bytes):
    stream = b""
    while payload:
        end = prefix_bytes + int.from_bytes(payload[:prefix_bytes])
        assert prefix_bytes + 2 <= end <= len(payload)
        stream += START_CODE + payload[prefix_bytes:end]
        payload = payload[end:]
    return stream


def idr_picture(codec, payload):
    """Whether every coded slice of a length-prefixed picture belongs to an IDR picture."""
    slices = []
    while payload:
        end = 4 + int.from_bytes(payload[:4])
        header = payload[4]
        if codec == "hevc":
            kind = (header >> 1) & 0x3F
            if kind < 32:
                slices.append(kind in (19, 20))
        else:
            kind = header & 0x1F
            if 1 <= kind <= 5:
                slices.append(kind == 5)
        payload = payload[end:]
    return bool(slices) and all(slices)


class VideoStream:
    """The stream of one offer."""

    def __init__(self, viewer, offer):
        self.offer = offer
        # For each picture so far, whether it was a key frame, and whether an IDR picture.
        self.keys = []
        self.idrs = []
        self.frame = None
        # Called with each decoded picture, when set.
        self.on_frame = None
        self._packets = viewer.packets[VIDEO]
        self._read = 0
        self._bytes = b""
        self._parameter_sets = b""
        self._decoder = av.CodecContext.create(offer["codec"], "r")
        self._decoder.thread_count = 1

    async def until(self, wanted, what):
        """Waits for the newest decoded frame to be a wanted one."""
        await until(lambda: self.catch_up() and wanted(self.frame), what)

    def catch_up(self):
        packets, self._read = self._packets[self._read :], len(self._packets)
        for packet in packets:
            self._receive(packet)
        while len(self._bytes) >= HEADER.size:
            kind, _, key, length = HEADER.unpack_from(self._bytes)
            end = HEADER.size + length
            if len(self._bytes) < end:
                break
            self._take(kind, bool(key), self._bytes[HEADER.size : end])
            self._bytes = self._bytes[end:]
        return self.frame is not None

    def _receive(self, packet):
        assert 37 <= len(packet) <= 16384
        if packet.startswith(self.offer["id"].encode()):
            self._bytes += packet[36:]

    def _take(self, kind, key, payload):
        if kind == 0:
            assert key and tuple(payload[:2]) == (4, 3 if self.offer["codec"] == "hevc" else 2)
            self._parameter_sets = annex_b(payload[2:], 2)
            return
        assert kind == 1 and key == bool(self._parameter_sets)
        assert key or self.keys, "A stream begins with a key frame"
        self.keys.append(key)
        self.idrs.append(idr_picture(self.offer["codec"], payload))
        for frame in self._decoder.decode(av.Packet(self._parameter_sets + annex_b(payload, 4))):
            assert frame.key_frame == key
            self.frame = frame
            if self.on_frame:
                self.on_frame(frame)
        self._parameter_sets = b""


REALTIME = "brim-realtime-v1"
CHUNK = struct.Struct(">2sBBQII")
CHUNK_BYTES = 1100


class RealtimeStream(VideoStream):
    """The stream of one offer on the realtime channel: numbered frames in chunks, any of which may
    be lost. A frame counts once all its bytes are there; after a lost one the viewer waits for a key
    frame, and says so in its reports."""

    def __init__(self, viewer, offer):
        super().__init__(viewer, offer)
        self._viewer = viewer
        self._packets = viewer.packets[REALTIME]
        self._frames = {}
        self._next = 1
        self.waiting = True
        self.lost = 0
        self.probes = 0
        self.serial = 0

    def _receive(self, packet):
        offer = self.offer["id"].encode()
        assert len(packet) <= 1156
        if not packet.startswith(offer):
            return
        body = packet[36:]
        if body[:4] == b"PPB1":
            assert len(packet) == 1156 and not body[4:].strip(b"\0")
            self.probes += 1
            return
        magic, version, key, sequence, length, offset = CHUNK.unpack_from(body)
        assert magic == b"RV" and version == 1 and key in (0, 1)
        assert 1 <= length <= 4 << 20 and offset % CHUNK_BYTES == 0 and offset < length
        payload = body[CHUNK.size :]
        assert len(payload) == min(CHUNK_BYTES, length - offset)
        if sequence < self._next:
            return
        frame = self._frames.setdefault(sequence, {"key": bool(key), "length": length, "parts": {}})
        assert frame["length"] == length and frame["key"] == bool(key)
        frame["parts"][offset] = payload
        if sum(map(len, frame["parts"].values())) == length:
            self._complete(sequence)

    def _complete(self, sequence):
        frame = self._frames.pop(sequence)
        if sequence != self._next:
            # Those before it will not come whole.
            self.lost += sequence - self._next
            for older in [number for number in self._frames if number < sequence]:
                del self._frames[older]
            self.waiting = True
        self._next = sequence + 1
        if self.waiting and not frame["key"]:
            return
        self.waiting = False
        self._bytes = b"".join(frame["parts"][offset] for offset in sorted(frame["parts"]))
        while self._bytes:
            kind, _, key, length = HEADER.unpack_from(self._bytes)
            end = HEADER.size + length
            self._take(kind, bool(key), self._bytes[HEADER.size : end])
            self._bytes = self._bytes[end:]

    def report(self):
        """The viewer's feedback: what it has lost so far and whether it waits for a key frame."""
        self.serial += 1
        message = {
            "id": self.offer["id"],
            "version": 1,
            "serial": self.serial,
            "loss": self.lost,
            "waiting": self.waiting,
        }
        self._viewer.channels[REALTIME].send(json.dumps(message).encode())


S2 = "brim-hevc-s2-v2"
S2_CHUNK = struct.Struct(">4sQQIHHHBB")
S2_BYTES = 1024
S2_GROUP = 8


def xor(blocks):
    result = bytearray(S2_BYTES)
    for block in blocks:
        for index, byte in enumerate(block):
            result[index] ^= byte
    return bytes(result)


class S2Stream(VideoStream):
    """The stream of one offer on the S2 channel: units in chunks of 1024 bytes with one parity
    chunk for each eight, by which one lost chunk of a group is rebuilt. With `lose_one_per_group`
    the viewer throws away one data chunk of every group as a lossy link would.

    With the stream's `epoch` it can also answer the host's pings and report, as "retired", the
    bytes of the stream up to the last unit that it has finished with, whole or not, and as
    "received" those of the units that it could use."""

    def __init__(self, viewer, offer, lose_one_per_group=False, epoch=None):
        super().__init__(viewer, offer)
        self._viewer = viewer
        self._packets = viewer.packets[S2]
        self._lose = lose_one_per_group
        self._units = {}
        self._next = 1
        self._epoch = epoch
        self._controls_read = 0
        self.waiting = True
        self.rebuilt = 0
        self.whole = 0
        self.retired = 0
        self.received = 0
        self.pongs = 0

    def _names(self):
        return {
            "sessionID": self._viewer.session_id,
            "epoch": self._epoch,
            "offerID": self.offer["id"],
        }

    def answer_pings(self):
        controls = self._viewer.messages["windowsS2Control"]
        fresh, self._controls_read = controls[self._controls_read :], len(controls)
        for message in fresh:
            if message["kind"] == "ping" and message["offerID"] == self.offer["id"]:
                assert message["sequence"] > 0 and message["epoch"] == self._epoch
                self._viewer.send(
                    "windowsS2Control",
                    {**self._names(), "kind": "pong", "sequence": message["sequence"]},
                )
                self.pongs += 1

    def report(self, recovery=False):
        self._viewer.send(
            "windowsS2Control",
            {
                **self._names(),
                "kind": "feedback",
                "retired": self.retired,
                "received": self.received,
                "waiting": self.waiting,
                "recovery": recovery,
            },
        )

    def _receive(self, packet):
        if not packet.startswith(self.offer["id"].encode()):
            return
        body = packet[36:]
        magic, unit_id, end, length, index, count, deadline, flags, reserved = S2_CHUNK.unpack_from(
            body
        )
        payload = body[S2_CHUNK.size :]
        assert magic == b"S2V1" and reserved == 0 and flags & ~3 == 0
        assert 1 <= length <= 8 << 20 and count == -(-length // S2_BYTES)
        assert 250 <= deadline <= 2000 if flags & 2 else deadline == 250
        parity = bool(flags & 1)
        if parity:
            assert index % S2_GROUP == 0 and len(payload) == S2_BYTES
        else:
            assert len(payload) == min(S2_BYTES, length - index * S2_BYTES)
            if self._lose and index % S2_GROUP == unit_id % min(S2_GROUP, count - index // 8 * 8):
                return
        assert end >= length
        if unit_id < self._next:
            return
        unit = self._units.setdefault(
            unit_id,
            {
                "key": bool(flags & 2),
                "length": length,
                "end": end,
                "count": count,
                "data": {},
                "parity": {},
            },
        )
        assert unit["end"] == end
        (unit["parity"] if parity else unit["data"])[index] = payload
        self._complete_what_can_be()

    def _rebuild(self, unit):
        """Fills in the one missing data chunk of each group from its parity. False when it cannot."""
        count = unit["count"]
        for first in range(0, count, S2_GROUP):
            members = range(first, min(first + S2_GROUP, count))
            missing = [index for index in members if index not in unit["data"]]
            if not missing:
                continue
            if len(missing) > 1 or first not in unit["parity"]:
                return False
            (index,) = missing
            present = [unit["data"][other] for other in members if other != index]
            size = min(S2_BYTES, unit["length"] - index * S2_BYTES)
            unit["data"][index] = xor(present + [unit["parity"][first]])[:size]
        return True

    @staticmethod
    def _ready(unit):
        """Every group is whole or lacks at most one chunk, which its parity gives back."""
        count = unit["count"]
        for first in range(0, count, S2_GROUP):
            members = range(first, min(first + S2_GROUP, count))
            missing = sum(1 for index in members if index not in unit["data"])
            if missing > 1 or (missing == 1 and first not in unit["parity"]):
                return False
        return True

    def _give_up_before(self, unit_id):
        """A newer unit is whole: an older one that is not, or that never came, will not be. The
        host may have dropped it, and then the stream waits for a key unit."""
        for older in [number for number in self._units if number < unit_id]:
            self.retired = max(self.retired, self._units.pop(older)["end"])
        self._next = unit_id
        self.waiting = True

    def _complete_what_can_be(self):
        newest = max(self._units)
        if newest > self._next and self._ready(self._units[newest]):
            self._give_up_before(newest)
        while self._next in self._units:
            unit = self._units[self._next]
            if not self._ready(unit):
                return
            whole = len(unit["data"]) == unit["count"]
            if not self._rebuild(unit):
                return
            self.retired = max(self.retired, unit["end"])
            self.received += unit["length"]
            if whole:
                self.whole += 1
            else:
                self.rebuilt += 1
            del self._units[self._next]
            self._next += 1
            if self.waiting and not unit["key"]:
                continue
            self.waiting = False
            data = b"".join(unit["data"][index] for index in range(unit["count"]))
            assert len(data) == unit["length"]
            while data:
                kind, _, key, length = HEADER.unpack_from(data)
                end = HEADER.size + length
                self._take(kind, bool(key), data[HEADER.size : end])
                data = data[end:]
