"""A host's video stream, made with libavcodec: a moving pattern of colour bars, as records."""

import re
import struct
from fractions import Fraction

import av
import numpy

BARS = [(200, 40, 40), (40, 200, 40), (40, 40, 200), (220, 200, 30), (128, 128, 128)]
# The share of red and of blue in the luma.
MATRICES = {"bt709": (0.2126, 0.0722), "smpte170m": (0.299, 0.114), "bt2020nc": (0.2627, 0.0593)}


def bars(shift):
    return [BARS[(index + shift) % len(BARS)] for index in range(len(BARS))]


def record(kind, payload, key=False, seconds=0.0):
    return struct.pack(">Bd?I", kind, seconds, key, len(payload)) + payload


class VideoStream:
    def __init__(self, codec, size=(320, 180), matrix="bt709", full_range=False, ten_bits=False):
        self._hevc = codec == "hevc"
        self._size, self._matrix, self._full_range = size, matrix, full_range
        self._frames = 0
        self._codec = av.CodecContext.create("libx265" if self._hevc else "libx264", "w")
        self._codec.width, self._codec.height = size
        self._codec.pix_fmt = "yuv420p10le" if ten_bits else "yuv420p"
        self._codec.time_base = Fraction(1, 60)
        self._codec.color_range = 2 if full_range else 1
        self._codec.thread_count = 1
        settings = f"qp=10:scenecut=0:colormatrix={matrix}"
        if self._hevc:
            settings += ":open-gop=0:repeat-headers=1:info=0:pools=1:log-level=none"
        self._codec.options = {
            "preset": "ultrafast",
            "tune": "zerolatency",
            "forced-idr": "1",
            "x265-params" if self._hevc else "x264-params": settings,
        }

    def picture(self, shift, key=False):
        """The next picture's record. A key picture has the configuration record before it."""
        frame = self._frame(bars(shift))
        frame.pts = self._frames
        if key:
            frame.pict_type = av.video.frame.PictureType.I
        self._frames += 1
        (packet,) = self._codec.encode(frame)
        units = re.split(b"\0?\0\0\1", bytes(packet))[1:]
        sets = [unit for unit in units if self._is_parameter_set(unit)]
        payload = b"".join(len(unit).to_bytes(4) + unit for unit in units if unit not in sets)
        picture = record(1, payload, packet.is_keyframe, self._frames / 60)
        if not sets:
            return picture
        listed = b"".join(len(unit).to_bytes(2) + unit for unit in sets)
        return record(0, bytes([4, len(sets)]) + listed, True) + picture

    def _is_parameter_set(self, unit):
        return unit[0] >> 1 in (32, 33, 34) if self._hevc else unit[0] & 31 in (7, 8)

    def _frame(self, colours):
        width, height = self._size
        red, green, blue = numpy.repeat(colours, width // len(colours), axis=0).T / 255
        kr, kb = MATRICES[self._matrix]
        luma = kr * red + (1 - kr - kb) * green + kb * blue
        black, white, swing = (0, 255, 255) if self._full_range else (16, 235, 224)
        planes = [numpy.tile(black + luma * (white - black), height)]
        for primary, share in ((blue, kb), (red, kr)):
            chroma = 128 + swing * (primary - luma) / (2 * (1 - share))
            planes.append(numpy.tile(chroma[::2], height // 2))
        samples = numpy.concatenate(planes).round().astype("u1").reshape(-1, width)
        frame = av.VideoFrame.from_ndarray(samples, "yuv420p")
        return frame if self._codec.pix_fmt == "yuv420p" else frame.reformat(format="yuv420p10le")
