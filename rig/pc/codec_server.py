"""The video hardware of a simulated PC: libavcodec behind a loopback port, for the stand-in's
encoders and decoders. Each connection is one of them, and each message has its length before it.

An encoder's first message is the format in JSON (with "coded", the pixel format that it codes
when that is not the input's), answered with the parameter sets. Each later one is a frame
(bitrate, GOP length, whether to force a key frame, pixels), answered with a key-frame flag and the
access unit in Annex B form.

A decoder's first message is {"decode": codec}, answered with nothing. Each later one is an access
unit, answered with PICTURE_HEAD and the visible pixels as NV12, or with nothing if it was broken.
"""

import concurrent.futures
import contextlib
import ctypes
import json
import os
import re
import socketserver
import struct
import sys
import time
from fractions import Fraction

PORT = 7264
FRAME_HEAD = struct.Struct(">II?")
# Visible size, coded size, matrix coefficients, full range, bits to a sample.
PICTURE_HEAD = struct.Struct("<7I")
PIXEL_FORMATS = {"nv12": "yuv420p", "p010": "yuv420p10le", "ayuv": "yuv444p"}
# Bits of an HEVC encoder's rate buffer at the least.
HEVC_SMALLEST_BUFFER = 1_500_000
# A message that takes longer than this, in seconds, is noted in the PC's output.
SLOW = 0.5
# Where the binding's codec object keeps its AVCodecContext: after the object's head and Cython's
# table of methods.
_CONTEXT_OFFSET = object.__basicsize__ + ctypes.sizeof(ctypes.c_void_p)
# libavutil, and the class of every AVCodecContext; loaded with the binding.
_UTIL = _CONTEXT_CLASS = None


def retune(codec, bitrate):
    """Gives an open libx264 codec a new rate and rate buffer, which it takes at the next frame.
    The binding lets only the mean rate be set once a codec is open, so the others are set through
    libavutil on the context that the binding holds."""
    context = ctypes.c_void_p.from_address(id(codec) + _CONTEXT_OFFSET).value
    if not context or ctypes.c_void_p.from_address(context).value != _CONTEXT_CLASS:
        raise RuntimeError("The codec context cannot be found")
    for name, value in (b"b", bitrate), (b"maxrate", bitrate), (b"bufsize", bitrate // 4):
        if _UTIL.av_opt_set_int(context, name, value, 0) < 0:
            raise RuntimeError(f"The codec refused {name.decode()}={value}")


class Encoder:
    """A hardware encoder answers within a frame's time and takes a new bitrate in mid-stream. x264
    is told the new rate between two frames. libavcodec cannot tell x265, so a codec for the new rate
    is opened beside the frames, one at a time and for the latest rate only, and takes over at the
    next key frame; the codec that it replaces is closed beside the frames too."""

    def __init__(self, format):
        self._format = format
        self._size = format["width"], format["height"]
        self._hevc = format["codec"] == "hevc"
        self._bitrate = format["bitrate"]
        self._codec, self._parameter_sets = self._prepare(self._bitrate)
        self._frames = self._since_key = 0
        self._opener = concurrent.futures.ThreadPoolExecutor(max_workers=1)
        # The rate that a codec is being opened for, the work, and the codec once it is open.
        self._next = None

    def parameter_sets(self):
        return self._parameter_sets

    def encode(self, message):
        bitrate, gop, forced = FRAME_HEAD.unpack_from(message)
        frame = self._frame(memoryview(message)[FRAME_HEAD.size :])
        key = forced or self._frames == 0 or 0 < gop <= self._since_key
        if self._hevc:
            self._follow(bitrate, key)
        elif bitrate != self._bitrate:
            retune(self._codec, bitrate)
            self._bitrate = bitrate
        if key:
            frame.pict_type = av.video.frame.PictureType.I
            self._since_key = 0
        self._frames += 1
        self._since_key += 1
        frame.pts = self._frames
        (packet,) = self._codec.encode(frame)
        return bytes([packet.is_keyframe]) + bytes(packet)

    def _follow(self, bitrate, key):
        """Moves to a codec for the wanted rate once one is ready and a key frame is due. Only the
        opener lets go of a codec, so that closing one never holds up a frame."""
        if self._next and self._next[1].done():
            rate, opening, opened = self._next
            opening.result()
            if key and rate == bitrate:
                opened.append(self._codec)
                self._codec, self._bitrate = opened.pop(0), rate
            if key or rate != bitrate:
                self._opener.submit(opened.clear)
                self._next = None
        if self._next is None and bitrate != self._bitrate:
            opened = []
            work = lambda: opened.append(self._prepare(bitrate)[0])
            self._next = bitrate, self._opener.submit(work), opened

    def _prepare(self, bitrate):
        """An open codec, and its parameter sets. They come from the codec's global header, which
        it writes as it opens: a picture coded only to find them took x265 100-200 ms, on every
        start of the stream."""
        codec = self._open(bitrate)
        codec.open()
        units = re.split(b"\0?\0\0\1", bytes(codec.extradata or b""))[1:]
        if self._hevc:
            sets = [unit for unit in units if unit[0] >> 1 in (32, 33, 34)]
        else:
            sets = [unit for unit in units if unit[0] & 31 in (7, 8)]
        return codec, b"".join(b"\0\0\0\1" + unit for unit in sets)

    def _open(self, bitrate):
        codec = av.CodecContext.create("libx265" if self._hevc else "libx264", "w")
        codec.width, codec.height = self._size
        codec.pix_fmt = PIXEL_FORMATS[self._coded()]
        codec.framerate = self._format["fps"]
        codec.time_base = Fraction(1, self._format["fps"])
        codec.bit_rate = bitrate
        codec.thread_count = 1
        # The parameter sets in the codec's header as well as before each key frame.
        codec.flags |= av.codec.context.Flags.global_header
        codec.options = {"preset": "ultrafast", "tune": "zerolatency", "forced-idr": "1"}
        if self._hevc:
            # One thread and no pool: on a busy machine every hand-over between threads waits for
            # a core, and a frame that needs several of them misses its time. The preset's own mode
            # decisions: with the quicker ones a noisy picture's P-frames came out six times the
            # rate's share, and took longer to code than right-sized ones.
            # The rate buffer is a quarter second, and no less than half a second at 3 Mbit/s: with
            # less x265 pays for a key frame of a busy picture with P-frames of a fifth of their
            # share and stays there (a noisy 800x600 screen at 3 Mbit/s came out at 1 Mbit/s),
            # where a hardware encoder at the constant rate that the programs ask for holds the
            # mean. No page gives a hardware encoder's buffer; the sizes are the rig's choice.
            buffer = max(bitrate // 4, HEVC_SMALLEST_BUFFER)
            settings = f"vbv-maxrate={bitrate // 1000}:vbv-bufsize={buffer // 1000}"
            settings += ":keyint=-1:open-gop=0:repeat-headers=1:info=0:log-level=none"
            settings += ":pools=none:frame-threads=1:lookahead-slices=0"
        else:
            # Set on the context, where x264 looks for a new rate before each frame.
            codec.options |= {"maxrate": str(bitrate), "bufsize": str(bitrate // 4)}
            settings = "keyint=infinite:repeat-headers=1"
        settings += ":scenecut=0"
        if self._format["pq"]:
            settings += ":colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc"
        codec.options["x265-params" if self._hevc else "x264-params"] = settings
        return codec

    def _coded(self):
        """What the codec codes: the input's format, unless the encoder codes another."""
        return self._format.get("coded", self._format["input"])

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
        if self._coded() != kind:
            frame = frame.reformat(format=PIXEL_FORMATS[self._coded()])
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
        began = time.monotonic()
        format = json.loads(self._receive())
        if "decode" in format:
            greeting, answer = b"", Decoder(format["decode"]).decode
        else:
            encoder = Encoder(format)
            greeting, answer = encoder.parameter_sets(), encoder.encode
        self._note(format, "opening", began)
        self._send(greeting)
        while message := self._receive():
            began = time.monotonic()
            self._send(answer(message))
            self._note(format, "a message", began)

    @staticmethod
    def _note(format, what, began):
        if (spent := time.monotonic() - began) > SLOW:
            print(
                f"The codec server took {spent * 1000:.0f} ms for {what} of {format}",
                file=sys.stderr,
                flush=True,
            )

    def _receive(self):
        return self.rfile.read(int.from_bytes(self.rfile.read(4)))

    def _send(self, message):
        self.wfile.write(len(message).to_bytes(4) + message)


class Server(socketserver.ForkingTCPServer):
    def process_request(self, request, address):
        load()
        super().process_request(request, address)


def load():
    """Loads libavcodec and its binding, once. They take long to load: most PCs never need them,
    and a decoder that loaded them anew after each lost frame would be too late for the next."""
    global av, numpy, _UTIL, _CONTEXT_CLASS
    if _UTIL:
        return
    import av
    import numpy

    # The very libavutil and libavcodec that the binding uses.
    libraries = {}
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            for name in "libavutil.so", "libavcodec.so":
                if f"/{name}." in path:
                    libraries[name] = path
    _UTIL = ctypes.CDLL(libraries["libavutil.so"])
    _UTIL.av_opt_set_int.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int64, ctypes.c_int]
    codecs = ctypes.CDLL(libraries["libavcodec.so"])
    codecs.avcodec_get_class.restype = ctypes.c_void_p
    _CONTEXT_CLASS = codecs.avcodec_get_class()


if __name__ == "__main__":
    # Video hardware works beside the processors: its frames do not wait for the programs'
    # threads. On a busy machine the codec threads would otherwise wait for a core as often as
    # any other, and a frame of a few tens of milliseconds could take seconds.
    with contextlib.suppress(PermissionError):
        os.nice(-10)
    Server(("127.0.0.1", PORT), Connection).serve_forever()
