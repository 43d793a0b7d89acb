"""The rig's video hardware answers as a hardware encoder would: a new bitrate is taken in
mid-stream, without a key frame of its own, and the stream stays whole."""

import av
import numpy
import pytest

from rig.pc import codec_server

WIDTH, HEIGHT, FPS, GOP = 320, 180, 30, 30
HIGH, LOW = 3_000_000, 300_000
# Where the rate falls: between two key frames.
CHANGE = 45


def frame(number, rate, *, noise=numpy.random.default_rng(7)):
    picture = numpy.full((HEIGHT * 3 // 2, WIDTH), 128, "u1")
    picture[:HEIGHT] = noise.integers(0, 256, (HEIGHT, WIDTH), "u1")
    return codec_server.FRAME_HEAD.pack(rate, GOP, False) + picture.tobytes()


@pytest.mark.parametrize("codec", ["h264", "hevc"])
def test_a_new_bitrate_is_taken_without_a_key_frame_and_the_stream_stays_whole(codec):
    codec_server.load()
    encoder = codec_server.Encoder(
        {"codec": codec, "input": "nv12", "width": WIDTH, "height": HEIGHT, "fps": FPS}
        | {"bitrate": HIGH, "pq": False}
    )
    decoder = av.CodecContext.create(codec, "r")
    sizes, keys, pictures = [], [], 0
    for number in range(150):
        answer = encoder.encode(frame(number, HIGH if number < CHANGE else LOW))
        if answer[0]:
            keys.append(number)
        sizes.append(len(answer) - 1)
        unit = (encoder.parameter_sets() if number == 0 else b"") + answer[1:]
        pictures += len(decoder.decode(av.Packet(unit)))
    assert keys == list(range(0, 150, GOP))
    assert pictures == 150
    before = sum(sizes[15:CHANGE]) / (CHANGE - 15)
    if codec == "h264":
        # At once, as the hardware does.
        after = sum(sizes[CHANGE + 1 : 60]) / (60 - CHANGE - 1)
    else:
        # x265 cannot be told, so a codec for the new rate takes over at a later key frame.
        after = sum(sizes[120:]) / 30
    assert after < before / 4, (before, after)


@pytest.mark.parametrize("codec", ["h264", "hevc"])
def test_a_busy_picture_at_a_low_rate_keeps_to_the_rate_between_its_key_frames(codec):
    """A key frame of a noisy screen is most of a second's bits at 3 Mbit/s; the frames after it
    must still spend the rate, as a constant-rate encoder's do, or the rate looks unused."""
    codec_server.load()
    width, height, fps, rate = 800, 600, 15, 3_000_000
    encoder = codec_server.Encoder(
        {"codec": codec, "input": "nv12", "width": width, "height": height, "fps": fps}
        | {"bitrate": rate, "pq": False}
    )
    noise = numpy.random.default_rng(11)
    sizes = []
    for number in range(5 * fps):
        picture = noise.integers(0, 256, height * 3 // 2 * width, "u1").tobytes()
        head = codec_server.FRAME_HEAD.pack(rate, 2 * fps, False)
        # After the key-frame flag, the access unit.
        sizes.append(len(encoder.encode(head + picture)) - 1)
    # The first second is the codec's own start.
    mean = sum(sizes[fps:]) * 8 / 4
    assert 0.8 * rate < mean < 1.25 * rate, mean
