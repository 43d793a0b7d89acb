"""The screen on the paths that trade completeness for latency, as a scripted viewer reads them."""

import asyncio
import contextlib
import time
import uuid

import numpy
import pytest
from PIL import Image

from rig.peers.video import RealtimeStream, S2Stream, VideoStream
from rig.peers.viewer import SCREEN_HELLO, Viewer, until
from tests import test_video
from tests.test_video import colour_of

REALTIME_HELLO = {**SCREEN_HELLO, "windowsVideoMode": "realtimeHEVC"}
S2_HELLO = {**SCREEN_HELLO, "windowsS2Version": 1, "windowsAutomaticVideoSettingsVersion": 2}


# The screen scenarios' PC, its announcement and a viewer's session with it.
pc, host_id, connect = test_video.pc, test_video.host_id, test_video.connect


@contextlib.asynccontextmanager
async def realtime_session(phone, host_id):
    line = await phone.join(await phone.request_session(host_id))
    await line.greet(**REALTIME_HELLO)
    async with Viewer(line) as viewer:
        await viewer.message("ready")
        offers = viewer.signals["windows-brim-offer"]
        await until(lambda: offers, "a video offer")
        assert offers[-1]["presentation"] == "realtimeV1"
        assert "windowsRealtimeHEVCSettingsVersion" not in offers[-1]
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


# The encoder's latency: how many later frames it takes before it gives a frame's output.
@pytest.mark.parametrize("latency", [1, 3])
async def test_the_realtime_channel_carries_a_decodable_picture(pc, phone, host_id, latency):
    pc.stand_in.set("encoder-latency", latency)
    async with realtime_session(phone, host_id) as (viewer, stream):
        assert "brim-hevc" not in viewer.channels
        for colour in [(255, 0, 0), (0, 0, 255), (255, 255, 255)]:
            pc.paint(Image.new("RGB", pc.screen, colour))
            await stream.until(
                lambda frame: numpy.abs(colour_of(frame) - colour).max() <= 12,
                f"the colour {colour}",
            )
        assert stream.keys[0]
        # Every five seconds the sender traces what its last statistics sample saw it send.
        await until(lambda: sent_bitrates(pc) and sent_bitrates(pc)[-1] > 0, "a sent bitrate")


def sent_bitrates(pc):
    return [int(rest.split()[0]) for rest in pc.trace().split("screenTxPayloadBps value=")[1:]]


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
        assert offers[-1]["presentation"] == "s2" and offers[-1]["windowsS2Version"] == 1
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


async def test_an_s2_stream_takes_a_new_bitrate_as_it_runs(pc, phone, host_id):
    line = await phone.join(await phone.request_session(host_id))
    await line.greet(**S2_HELLO)
    async with Viewer(line) as viewer:
        await viewer.message("ready")
        epoch = viewer.messages["ready"][-1]["geometry"]["epoch"]
        offers = viewer.signals["windows-brim-offer"]
        await until(lambda: offers, "a video offer")
        stream = S2Stream(viewer, offers[-1])
        shows = lambda colour: stream.until(
            lambda frame: numpy.abs(colour_of(frame) - colour).max() <= 12, f"the colour {colour}"
        )
        pc.paint(Image.new("RGB", pc.screen, (255, 0, 0)))
        await shows((255, 0, 0))

        request = {"sessionID": viewer.session_id, "requestID": str(uuid.uuid4()).upper()}
        viewer.send("windowsConfigure", {**request, "epoch": epoch, "bitrate": 8_000_000})
        reply = await viewer.message(
            "windowsConfigurationResult", lambda reply: reply["requestID"] == request["requestID"]
        )
        assert (reply["status"], reply["result"]) == ("unchanged", "matched")
        assert (reply["appliedBitrate"], reply["epoch"]) == (8_000_000, epoch)
        # The same stream goes on.
        pc.paint(Image.new("RGB", pc.screen, (0, 0, 255)))
        await shows((0, 0, 255))
        assert len(offers) == 1
        await viewer.end()


async def test_a_paused_s2_stream_goes_on_at_once_at_its_rate(pc, phone, host_id):
    line = await phone.join(await phone.request_session(host_id))
    await line.greet(**S2_HELLO)
    async with Viewer(line) as viewer:
        ready = await viewer.message("ready")
        offers = viewer.signals["windows-brim-offer"]
        await until(lambda: offers, "a video offer")
        stream = S2Stream(viewer, offers[-1], epoch=ready["geometry"]["epoch"])
        shows = lambda colour: stream.until(
            lambda frame: numpy.abs(colour_of(frame) - colour).max() <= 12, f"the colour {colour}"
        )

        async def report():
            while True:
                await asyncio.sleep(0.1)
                stream.catch_up()
                stream.answer_pings()
                stream.report()

        def activity(active, sequence):
            message = {"sessionID": viewer.session_id, "active": active, "sequence": sequence}
            viewer.send("viewerActivity", message)

        reporter = asyncio.ensure_future(report())
        try:
            pc.paint(Image.new("RGB", pc.screen, (255, 0, 0)))
            await shows((255, 0, 0))
            notices = viewer.messages["windowsAutomaticQuality"]
            await until(lambda: notices, "the automatic bitrate")
            before = notices[-1]["bitrate"]

            # The viewer's app goes to the background for a while, and comes back.
            activity(False, 1)
            await asyncio.sleep(4)
            activity(True, 2)
            resumed = time.monotonic()
            seen = len(notices)
            pc.paint(Image.new("RGB", pc.screen, (0, 0, 255)))
            await shows((0, 0, 255))
            assert time.monotonic() - resumed < 5
            # The pause was not taken for a link that queues: the bitrate holds.
            # The first notice goes as the stream resumes, the next a second later.
            await until(lambda: len(notices) > seen + 1, "the bitrate a second after the pause")
            assert min(notice["bitrate"] for notice in notices[seen : seen + 2]) >= before
            assert len(offers) == 1
        finally:
            reporter.cancel()
        await viewer.end()


async def test_after_a_fallback_the_picture_goes_on_over_the_reliable_channel(pc, phone, host_id):
    line = await phone.join(await phone.request_session(host_id))
    # The host makes its stream after the hello, so the stream is no older than this.
    greeted = time.monotonic()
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
        # seconds count from its making, not from its first picture. On a busy machine the
        # session can take most of them to come up; then the request is not made, as the host
        # could rightly take it.
        if time.monotonic() - greeted < 4:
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


async def test_an_encoder_setting_is_read_back_kept_across_restarts_and_never_faked(pc, connect):
    async with connect() as screen:
        await screen.shows((255, 0, 0))
        reply = await screen.configure(advancedVideo={"field": "gopFrames", "value": 240})
        change = reply["advancedVideo"]
        assert (change["status"], change["readbackValue"], change["rollback"]) == (
            "applied",
            240,
            "notNeeded",
        )
        gop = change["fields"]["gopFrames"]
        assert (gop["current"], gop["minimum"], gop["maximum"], gop["step"]) == (240, 0, 3600, 1)
        assert change["fields"]["rateControl"]["values"] == [0, 1, 4]
        assert gop["defaultState"] == "readback"

        # A new stream gets a new transform, which is given the viewer's choice again.
        written = lambda: [
            e["value"] for e in pc.stand_in.events("encoder-setting") if e["name"] == "gopFrames"
        ]
        before = len(written())
        restarted = await screen.restart(longEdge=400, fps=30)
        await screen.shows((0, 0, 255))
        assert written()[before:].count(240) >= 1
        # The transform's registered name, as the rig's encoder registers it.
        advanced = restarted["ready"]["windowsAdvancedVideo"]
        assert advanced["encoderName"] == "Rig encoder " + advanced["codec"]

        pc.stand_in.set("encoder-ignores", ["quality"])
        reply = await screen.configure(advancedVideo={"field": "quality", "value": 20})
        change = reply["advancedVideo"]
        assert (change["status"], change["rollback"]) == ("rejected", "unchanged")
        assert change["fields"]["quality"]["current"] == change["readbackValue"] != 20
        refused = await screen.configure(advancedVideo={"field": "rateControl", "value": 2})
        # Refused before the driver is asked: its fields are not described.
        assert refused["advancedVideo"]["status"] == "rejected"
        assert "rateControl" not in refused["advancedVideo"]["fields"]

        # The rate control mode is static: it cannot change while the encoder streams.
        change = (await screen.configure(advancedVideo={"field": "rateControl", "value": 1}))[
            "advancedVideo"
        ]
        assert (change["status"], change["rollback"]) == ("rejected", "notNeeded")
        assert change["fields"]["rateControl"]["modifiable"] is False
        assert change["fields"]["rateControl"]["current"] == 0
        # A driver that brings a value into limits of its own: what it keeps is not what was asked
        # for, so the old value goes back.
        pc.stand_in.set("encoder-clamps", {"qualityVsSpeed": [40, 100]})
        change = (await screen.configure(advancedVideo={"field": "qualityVsSpeed", "value": 20}))[
            "advancedVideo"
        ]
        assert (change["status"], change["readbackValue"], change["rollback"]) == (
            "rejected",
            40,
            "restored",
        )
        assert change["fields"]["qualityVsSpeed"]["current"] == 50


async def test_a_comparison_run_pins_the_encoder_and_restores_what_it_changed(pc, connect):
    async with connect() as screen:
        await screen.shows((255, 0, 0))
        viewer = screen.viewer
        names = lambda: {"sessionID": viewer.session_id, "epoch": screen._epoch()}
        ask = lambda kind, reply, **members: screen._ask(kind, reply, **names(), **members)

        # Two at once: the second comes too soon after the first.
        requests = [{**names(), "requestID": str(uuid.uuid4()).upper(), "fps": 60} for _ in "12"]
        for request in requests:
            viewer.send("windowsComparisonPreflight", request)
        replies = viewer.messages["windowsComparisonPreflightResult"]
        await until(lambda: len(replies) == 2, "both answers")
        preflight, again = [
            next(m for m in replies if m["requestID"] == r["requestID"]) for r in requests
        ]
        assert preflight["status"] == "unavailable" and preflight["gop"]["state"] == "candidate"
        assert preflight["targets"]["averageBitrateBps"] == 15_000_000
        assert "keyInterval" not in preflight["unavailable"]
        assert again["status"] == "busy"

        settings = lambda: {e["name"]: e["value"] for e in pc.stand_in.events("encoder-setting")}
        before = settings()
        run = {"runID": str(uuid.uuid4()).upper()}
        run_ask = lambda action: ask(
            "windowsComparison", "windowsComparisonResult", **run, action=action
        )
        # "busy" while a unit is still queued, or while a slow encoder is being rebuilt: a viewer
        # asks again.
        for _ in range(50):
            begun = await run_ask("begin")
            if begun["status"] != "busy":
                break
            await asyncio.sleep(0.2)
        assert begun["status"] == "applied", begun
        assert (settings()["bitrate"], settings()["gopFrames"]) == (15_000_000, 240)
        assert "keyIntervalUnverified" not in begun["differences"]
        assert (await run_ask("status"))["status"] == "applied"
        # The run's end would put the old settings back over a change made meanwhile.
        refused = await screen.configure(bitrate=30_000_000)
        assert (refused["status"], refused["result"]) == ("rejected", "busy")

        restored = await run_ask("restore")
        assert restored["status"] == "restored"
        assert (settings()["bitrate"], settings()["gopFrames"]) == (
            restored["readbackBitrateBps"],
            before.get("gopFrames", 120),
        )
        assert (await run_ask("restore"))["status"] == "restored", "answered again, nothing done"
        await screen.shows((0, 255, 0))
