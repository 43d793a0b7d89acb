"""The video hardware of a simulated PC: libavcodec behind a loopback port, for the stand-in's
encoders and decoders. Each connection is one of them, and each message has its length before it.

An encoder's first message is the format in JSON, answered with the parameter sets. Each later one
is a frame (bitrate, GOP length, whether to force a key frame, pixels), answered with a key-frame
flag and the access unit in Annex B form.

A decoder's first message is {"decode": codec}, answered with nothing. Each later one is an access
unit, answered with PICTURE_HEAD and the visible pixels as NV12, or with nothing if it was broken.
"""

import concurrent.futures
import json
import re
import socketserver
import struct
from fractions import Fraction

PORT = 7264
FRAME_HEAD = struct.Struct(">II?")
# Visible size, coded size, matrix coefficients, full range, bits to a sample.
PICTURE_HEAD = struct.Struct("<7I")
PIXEL_FORMATS = {"nv12": "yuv420p", "p010": "yuv420p10le", "ayuv": "yuv444p"}


class Encoder:
    """A hardware encoder answers within a frame's time, so whatever libavcodec is slow at happens
    beside the frames: opening the codec, its first picture, and the codec for a new bitrate."""

    def __init__(self, format):
        self._format = format
        self._size = format["width"], format["height"]
        self._bitrate = format["bitrate"]
        self._codec, self._parameter_sets = self._prepare(self._bitrate)
        self._frames = self._since_key = 0
        self._opener = concurrent.futures.ThreadPoolExecutor(max_workers=1)
        self._next = None

    def parameter_sets(self):
        return self._parameter_sets

    def encode(self, message):
        bitrate, gop, forced = FRAME_HEAD.unpack_from(message)
        frame = self._frame(memoryview(message)[FRAME_HEAD.size :])
        if bitrate != self._bitrate and (self._next is None or self._next[0] != bitrate):
            self._next = bitrate, self._opener.submit(self._prepare, bitrate)
        if forced or self._frames == 0 or 0 < gop <= self._since_key:
            # libavcodec cannot change the rate in mid-stream, so a new one waits for a key frame
            # and for its codec to be ready.
            if self._next and self._next[1].done():
                self._bitrate, (self._codec, _) = self._next[0], self._next[1].result()
                self._next = None
            frame.pict_type = av.video.frame.PictureType.I
            self._since_key = 0
        self._frames += 1
        self._since_key += 1
        # The codec's first picture was the blank one of _prepare.
        frame.pts = self._frames
        (packet,) = self._codec.encode(frame)
        return bytes([packet.is_keyframe]) + bytes(packet)

    def _prepare(self, bitrate):
        """A codec that has made its first picture, and its parameter sets."""
        codec = self._open(bitrate)
        blank = av.VideoFrame(*self._size, PIXEL_FORMATS[self._format["input"]])
        for plane in blank.planes:
            plane.update(bytes(plane.buffer_size))
        blank.pts = 0
        (packet,) = codec.encode(blank)
        units = re.split(b"\0?\0\0\1", bytes(packet))[1:]
        if self._format["codec"] == "hevc":
            sets = [unit for unit in units if unit[0] >> 1 in (32, 33, 34)]
        else:
            sets = [unit for unit in units if unit[0] & 31 in (7, 8)]
        return codec, b"".join(b"\0\0\0\1" + unit for unit in sets)

    def _open(self, bitrate):
        hevc = self._format["codec"] == "hevc"
        codec = av.CodecContext.create("libx265" if hevc else "libx264", "w")
        codec.width, codec.height = self._size
        codec.pix_fmt = PIXEL_FORMATS[self._format["input"]]
        codec.framerate = self._format["fps"]
        codec.time_base = Fraction(1, self._format["fps"])
        codec.bit_rate = bitrate
        codec.thread_count = 1
        settings = f"scenecut=0:vbv-maxrate={bitrate // 1000}:vbv-bufsize={bitrate // 4000}"
        if hevc:
            settings += ":keyint=-1:open-gop=0:repeat-headers=1:info=0:pools=2:log-level=none"
        else:
            settings += ":keyint=infinite"
        if self._format["pq"]:
            settings += ":colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc"
        codec.options = {
            "preset": "ultrafast",
            "tune": "zerolatency",
            "forced-idr": "1",
            "x265-params" if hevc else "x264-params": settings,
        }
        return codec

    def _frame(self, pixels):
        width, height = self._size
        kind = self._format["input"]
        if kind == "ayuv":
            packed = numpy.frombuffer(pixels, "u1").reshape(height, width, 4)
            planes = packed[..., 2], packed[..., 1], packed[..., 0]
        else:
            rows = numpy.frombuffer(pixels, "<u2" if kind == "p010" else "u1").reshape(-1, width)
            if kind == "p010":
                rows = rows >> 6
            planes = rows[:height], rows[height:, 0::2], rows[height:, 1::2]
        frame = av.VideoFrame(width, height, PIXEL_FORMATS[kind])
        for target, plane in zip(frame.planes, planes):
            padded = numpy.frombuffer(target, plane.dtype).reshape(len(plane), -1)
            padded[:, : plane.shape[1]] = plane
        return frame


class Decoder:
    def __init__(self, codec):
        self._codec = av.CodecContext.create(codec, "r")
        self._codec.thread_count = 1

    def decode(self, unit):
        try:
            frames = self._codec.decode(av.Packet(unit))
        except av.FFmpegError:
            return b""
        if not frames:
            return b""
        (frame,) = frames
        head = PICTURE_HEAD.pack(
            *(frame.width, frame.height, self._codec.coded_width, self._codec.coded_height),
            frame.colorspace,
            frame.color_range == av.video.reformatter.ColorRange.JPEG,
            frame.format.components[0].bits,
        )
        if frame.format.name not in ("yuv420p", "yuvj420p"):
            frame = frame.reformat(format="yuv420p")
        samples = frame.to_ndarray().ravel()
        luma = frame.width * frame.height
        return head + samples[:luma].tobytes() + samples[luma:].reshape(2, -1).T.tobytes()


class Connection(socketserver.StreamRequestHandler):
    disable_nagle_algorithm = True

    def handle(self):
        format = json.loads(self._receive())
        if "decode" in format:
            greeting, answer = b"", Decoder(format["decode"]).decode
        else:
            encoder = Encoder(format)
            greeting, answer = encoder.parameter_sets(), encoder.encode
        self._send(greeting)
        while message := self._receive():
            self._send(answer(message))

    def _receive(self):
        return self.rfile.read(int.from_bytes(self.rfile.read(4)))

    def _send(self, message):
        self.wfile.write(len(message).to_bytes(4) + message)


class Server(socketserver.ForkingTCPServer):
    def process_request(self, request, address):
        # These take long to load: most PCs never need them, and a decoder that loaded them anew
        # after each lost frame would be too late for the next.
        global av, numpy
        import av
        import numpy

        super().process_request(request, address)


if __name__ == "__main__":
    Server(("127.0.0.1", PORT), Connection).serve_forever()
