"""The screen on the paths that trade completeness for latency, as a scripted viewer reads them."""

import asyncio
import contextlib

import numpy
import pytest
from PIL import Image

from rig.peers.video import RealtimeStream, S2Stream, VideoStream
from rig.peers.viewer import SCREEN_HELLO, Viewer, until
from tests import test_video
from tests.test_video import colour_of

REALTIME_HELLO = {**SCREEN_HELLO, "windowsVideoMode": "realtimeHEVC"}
S2_HELLO = {**SCREEN_HELLO, "windowsS2Version": 1, "windowsAutomaticVideoSettingsVersion": 2}


# The screen scenarios' PC and its announcement.
pc, host_id = test_video.pc, test_video.host_id


@contextlib.asynccontextmanager
async def realtime_session(phone, host_id):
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


async def test_the_realtime_channel_carries_a_decodable_picture(pc, phone, host_id):
    async with realtime_session(phone, host_id) as (viewer, stream):
        assert "brim-hevc" not in viewer.channels
        for colour in [(255, 0, 0), (0, 0, 255), (255, 255, 255)]:
            pc.paint(Image.new("RGB", pc.screen, colour))
            await stream.until(
                lambda frame: numpy.abs(colour_of(frame) - colour).max() <= 12,
                f"the colour {colour}",
            )
        assert stream.keys[0]


async def test_a_viewer_that_waits_for_a_key_frame_gets_one(pc, phone, host_id):
    async with realtime_session(phone, host_id) as (viewer, stream):
        await stream.until(lambda frame: True, "a first picture")
        colours = iter([(255, 0, 0), (0, 255, 0)] * 1000)
        await until(
            lambda: pc.paint(Image.new("RGB", pc.screen, next(colours)))
            or (stream.catch_up() and not stream.keys[-1]),
            "a delta frame",
        )
        # As if a frame had been lost: from now on its reports say that it waits.
        seen = len(stream.keys)
        stream.waiting = True
        await until(
            lambda: pc.paint(Image.new("RGB", pc.screen, next(colours)))
            or (stream.catch_up() and any(stream.keys[seen:])),
            "a key frame",
        )
        assert not stream.waiting


@pytest.mark.parametrize("lossy", [False, True])
async def test_s2_carries_a_decodable_picture_and_parity_rebuilds_lost_chunks(
    pc, phone, host_id, lossy
):
    line = await phone.join(await phone.request_session(host_id))
    await line.greet(**S2_HELLO)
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


async def test_after_a_fallback_the_picture_goes_on_over_the_reliable_channel(pc, phone, host_id):
    line = await phone.join(await phone.request_session(host_id))
    await line.greet(**S2_HELLO)
    async with Viewer(line) as viewer:
        ready = await viewer.message("ready")
        offers = viewer.signals["windows-brim-offer"]
        await until(lambda: offers, "a video offer")
        offer = offers[-1]
        stream = S2Stream(viewer, offer)
        names = {
            "sessionID": viewer.session_id,
            "epoch": ready["geometry"]["epoch"],
            "offerID": offer["id"],
        }
        feedback = {"kind": "feedback", "retired": 0, "received": 0, "waiting": False}
        # Too early in the stream: nothing changes. Asked at once, since the stream's first
        # seconds count from its offer, not from its first picture.
        viewer.send("windowsS2Control", {**names, **feedback, "recovery": True})
        await stream.until(lambda frame: True, "a first picture")
        await asyncio.sleep(5)
        assert not [m for m in viewer.messages["windowsS2Control"] if m["kind"] == "fallback"]
        # Foreign and malformed requests are ignored as well.
        viewer.send("windowsS2Control", {**names, **feedback, "recovery": True, "offerID": "x"})
        viewer.send("windowsS2Control", {**names, **feedback, "recovery": True, "retired": -1})
        await asyncio.sleep(0.5)
        assert not [m for m in viewer.messages["windowsS2Control"] if m["kind"] == "fallback"]

        viewer.send("windowsS2Control", {**names, **feedback, "recovery": True})
        notice = await viewer.message("windowsS2Control", lambda m: m["kind"] == "fallback")
        assert notice["offerID"] == offer["id"] and notice["retired"] > 0
        reliable = VideoStream(viewer, offer)
        viewer.send(
            "windowsS2Control", {**names, "kind": "fallbackReady", "sequence": notice["sequence"]}
        )
        for colour in [(255, 0, 0), (0, 255, 0)]:
            pc.paint(Image.new("RGB", pc.screen, colour))
            await reliable.until(
                lambda frame: numpy.abs(colour_of(frame) - colour).max() <= 12,
                f"the colour {colour} on the reliable channel",
            )
        assert reliable.keys[0]
        await viewer.end()
