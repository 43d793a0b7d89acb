"""Reads the host's reliable video channel as a viewer would, and decodes it with libavcodec."""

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


class VideoStream:
    """The stream of one offer."""

    def __init__(self, viewer, offer):
        self.offer = offer
        # For each picture so far, whether it was a key frame.
        self.keys = []
        self.frame = None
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
            assert 37 <= len(packet) <= 16384
            if packet.startswith(self.offer["id"].encode()):
                self._bytes += packet[36:]
        while len(self._bytes) >= HEADER.size:
            kind, _, key, length = HEADER.unpack_from(self._bytes)
            end = HEADER.size + length
            if len(self._bytes) < end:
                break
            self._take(kind, bool(key), self._bytes[HEADER.size : end])
            self._bytes = self._bytes[end:]
        return self.frame is not None

    def _take(self, kind, key, payload):
        if kind == 0:
            assert key and tuple(payload[:2]) == (4, 3 if self.offer["codec"] == "hevc" else 2)
            self._parameter_sets = annex_b(payload[2:], 2)
            return
        assert kind == 1 and key == bool(self._parameter_sets)
        assert key or self.keys, "A stream begins with a key frame"
        self.keys.append(key)
        for frame in self._decoder.decode(av.Packet(self._parameter_sets + annex_b(payload, 4))):
            assert frame.key_frame == key
            self.frame = frame
        self._parameter_sets = b""
