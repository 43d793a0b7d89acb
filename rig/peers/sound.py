"""Tones for a PC's speakers, and what a listener can tell about the sound it got."""

import wave

import numpy

RATE = 48_000


def write_tones(path, left_hz, right_hz, seconds=60, rate=RATE):
    """A 16-bit stereo WAV file with one steady tone on each side."""
    times = numpy.arange(int(seconds * rate)) / rate
    sides = [0.4 * numpy.sin(2 * numpy.pi * hz * times) for hz in (left_hz, right_hz)]
    samples = (numpy.stack(sides, axis=1) * 32767).astype("<i2")
    with wave.open(str(path), "wb") as file:
        file.setnchannels(2)
        file.setsampwidth(2)
        file.setframerate(rate)
        file.writeframes(samples.tobytes())
    return path


def loudness(samples):
    """Root mean square of 16-bit samples, 0 for silence."""
    return float(numpy.sqrt(numpy.mean(numpy.square(samples.astype(float))))) if len(samples) else 0


def dominant_hz(samples, rate=RATE):
    """The strongest frequency of one channel."""
    spectrum = numpy.abs(numpy.fft.rfft(samples.astype(float) * numpy.hanning(len(samples))))
    spectrum[0] = 0
    return float(numpy.argmax(spectrum) * rate / len(samples))


def mu_law(samples):
    """G.711 mu-law bytes of 16-bit samples, as a viewer sends its microphone."""
    bias, clip = 0x84, 32635
    out = bytearray()
    for sample in samples.astype(int):
        sign = 0x80 if sample < 0 else 0
        magnitude = min(abs(sample), clip) + bias
        exponent = max(0, int(magnitude).bit_length() - 8)
        mantissa = (magnitude >> (exponent + 3)) & 0x0F
        out.append(~(sign | (exponent << 4) | mantissa) & 0xFF)
    return bytes(out)
