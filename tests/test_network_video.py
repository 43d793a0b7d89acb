"""The screen on the paths that trade completeness for latency, as a scripted viewer reads them."""

import asyncio
import contextlib

import numpy
import pytest
from PIL import Image

from rig.peers.video import RealtimeStream, S2Stream
from rig.peers.viewer import SCREEN_HELLO, Viewer, until
from tests.test_video import colour_of, host_id, pc  # noqa: F401  (fixtures)

REALTIME_HELLO = {**SCREEN_HELLO, "windowsVideoMode": "realtimeHEVC"}


@contextlib.asynccontextmanager
async def realtime_session(phone, host_id):  # noqa: F811
    line = await phone.join(await phone.request_session(host_id))
    await line.greet(**REALTIME_HELLO)
    async with Viewer(line) as viewer:
        await viewer.message("ready")
        offers = viewer.signals["windows-brim-offer"]
        await until(lambda: offers, "a video offer")
        stream = RealtimeStream(viewer, offers[-1])

        async def report():
            while True:
                await asyncio.sleep(0.15)
                stream.catch_up()
                stream.report()

        reporter = asyncio.ensure_future(report())
        try:
            yield viewer, stream
        finally:
            reporter.cancel()
            await viewer.end()


async def test_the_realtime_channel_carries_a_decodable_picture(pc, phone, host_id):  # noqa: F811
    async with realtime_session(phone, host_id) as (viewer, stream):
        assert "brim-hevc" not in viewer.channels
        for colour in [(255, 0, 0), (0, 0, 255), (255, 255, 255)]:
            pc.paint(Image.new("RGB", pc.screen, colour))
            await stream.until(
                lambda frame: numpy.abs(colour_of(frame) - colour).max() <= 12,
                f"the colour {colour}",
            )
        assert stream.keys[0]


async def test_a_viewer_that_waits_for_a_key_frame_gets_one(pc, phone, host_id):  # noqa: F811
    async with realtime_session(phone, host_id) as (viewer, stream):
        await stream.until(lambda frame: True, "a first picture")
        colours = iter([(255, 0, 0), (0, 255, 0)] * 1000)
        await until(lambda: pc.paint(Image.new("RGB", pc.screen, next(colours))) or
                    (stream.catch_up() and not stream.keys[-1]), "a delta frame")
        # As if a frame had been lost: from now on its reports say that it waits.
        seen = len(stream.keys)
        stream.waiting = True
        await until(lambda: pc.paint(Image.new("RGB", pc.screen, next(colours))) or
                    (stream.catch_up() and any(stream.keys[seen:])), "a key frame")
        assert not stream.waiting


@pytest.mark.parametrize("lossy", [False, True])
async def test_s2_carries_a_decodable_picture_and_parity_rebuilds_lost_chunks(
    pc, phone, host_id, lossy  # noqa: F811
):
    line = await phone.join(await phone.request_session(host_id))
    await line.greet(**SCREEN_HELLO, windowsS2Version=1, windowsAutomaticVideoSettingsVersion=2)
    async with Viewer(line) as viewer:
        await viewer.message("ready")
        offers = viewer.signals["windows-brim-offer"]
        await until(lambda: offers, "a video offer")
        stream = S2Stream(viewer, offers[-1], lose_one_per_group=lossy)
        for colour in [(255, 0, 0), (0, 0, 255), (255, 255, 255)]:
            pc.paint(Image.new("RGB", pc.screen, colour))
            await stream.until(
                lambda frame: numpy.abs(colour_of(frame) - colour).max() <= 12,
                f"the colour {colour}",
            )
        assert stream.keys[0]
        if lossy:
            assert stream.rebuilt >= 3 and stream.whole == 0
        else:
            assert stream.rebuilt == 0
        await viewer.end()
