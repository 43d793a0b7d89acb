"""The screen of the real application, as a scripted viewer decodes it."""

import asyncio
import contextlib
import itertools
import re
import uuid

import numpy
import pytest
from PIL import Image

from rig.pc import wait_for
from rig.pc.app import App
from rig.pc.waiting import PATIENCE
from rig.peers.video import VideoStream
from rig.peers.viewer import SCREEN_HELLO, Viewer, until
from test_displays import VirtualDisplayService, settings_listing

COLOURS = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255), (96, 96, 96)]
H264 = {"windowsH264FallbackVersion": 1}


def colour_of(frame):
    rgb = frame.to_ndarray(format="rgb24", src_colorspace="itu709")
    return rgb[len(rgb) // 8, 20].astype(int)


class Pattern:
    """A numbered picture that survives compression. All of it lies in one band of rows, and it is
    read along one row of that band, so that a picture captured while the next was being painted
    still reads as one of the two: a row of blocks giving the number's bits, white for a one, a
    patch whose colour follows the number, and a bar whose place follows it."""

    BITS, BLOCK, ROW = 10, 40, 24
    PALETTE = [(220, 40, 40), (40, 200, 40), (40, 40, 220), (220, 220, 40), (40, 200, 220)]
    PATCH = (420, 520)
    SLOTS, SLOT, BARS = 12, 20, 540

    @classmethod
    def picture(cls, size, number):
        image = Image.new("RGB", size, (64, 64, 64))
        band = image.load()
        for x in range(size[0]):
            colour = (0, 0, 0)
            if x < cls.BITS * cls.BLOCK and number >> (x // cls.BLOCK) & 1:
                colour = (255, 255, 255)
            elif cls.PATCH[0] <= x < cls.PATCH[1]:
                colour = cls.PALETTE[number % len(cls.PALETTE)]
            elif cls.BARS <= x and (x - cls.BARS) // cls.SLOT == cls.slot(number):
                colour = (255, 255, 255)
            for y in range(2 * cls.ROW):
                band[x, y] = colour
        return image

    @classmethod
    def slot(cls, number):
        return number * 5 % cls.SLOTS

    @classmethod
    def read(cls, frame):
        """The picture's number, or None when it is no pattern, and what is wrong with its colours."""
        row = frame.to_ndarray(format="rgb24", src_colorspace="itu709")[cls.ROW].astype(int)
        mean = lambda start, width: row[start + width // 4 : start + width * 3 // 4].mean(axis=0)
        bright = [mean(bit * cls.BLOCK, cls.BLOCK).mean() for bit in range(cls.BITS)]
        if any(60 < level < 195 for level in bright):
            return None, ""
        number = sum(1 << bit for bit, level in enumerate(bright) if level >= 195)
        faults = []
        patch = mean(cls.PATCH[0], cls.PATCH[1] - cls.PATCH[0])
        painted = cls.PALETTE[number % len(cls.PALETTE)]
        if numpy.abs(patch - painted).max() > 40:
            faults.append(f"patch {patch.round().tolist()} for {painted}")
        bars = [mean(cls.BARS + slot * cls.SLOT, cls.SLOT).mean() for slot in range(cls.SLOTS)]
        lit = [slot for slot, level in enumerate(bars) if level > 128]
        if lit != [cls.slot(number)] or any(60 < level < 195 for level in bars):
            faults.append(f"bar at {lit} for {cls.slot(number)}")
        return number, "; ".join(faults)


class Pictures:
    """Checks, picture by picture, a pattern whose number climbs: from the first picture of 0, each
    must be a pattern, with the colours of its number, and no older than the one before."""

    def __init__(self):
        self.numbers = []
        self.faults = []

    def see(self, frame):
        number, fault = Pattern.read(frame)
        if not self.numbers:
            if number == 0 and not fault:
                self.numbers.append(0)
        elif number is None or fault or number < self.numbers[-1]:
            self.faults.append(
                f"picture {number} after {self.numbers[-1]}: {fault or 'out of order'}"
            )
        else:
            self.numbers.append(number)

    def distinct(self):
        return len(set(self.numbers))


async def paint_numbers(pc, pictures):
    """Paints 1, 2, 3... a few times a second, once 0 has arrived."""
    await until(lambda: pictures.numbers, "the pattern's first picture")
    for number in itertools.count(1):
        pc.paint(Pattern.picture(pc.screen, number % (1 << Pattern.BITS)))
        await asyncio.sleep(0.2)


def new_id():
    return str(uuid.uuid4()).upper()


class Screen:
    """A viewer's session with the PC."""

    def __init__(self, pc, viewer):
        self.pc = pc
        self.viewer = viewer
        self.stream = None
        self._offers_seen = 0

    async def next_stream(self):
        offers = self.viewer.signals["windows-brim-offer"]
        await until(lambda: len(offers) > self._offers_seen, "a video offer")
        self._offers_seen = len(offers)
        self.stream = VideoStream(self.viewer, offers[-1])

    async def shows(self, *colours):
        for colour in colours:

            def has_colour(frame):
                return numpy.abs(colour_of(frame) - colour).max() <= 12

            self.pc.paint(Image.new("RGB", self.pc.screen, colour))
            await self.stream.until(has_colour, f"the colour {colour}")

    async def flicker_until(self, condition, what):
        """A still screen gives the encoder nothing to do."""
        colours = iter(COLOURS * 10_000)
        paint = lambda: self.pc.paint(Image.new("RGB", self.pc.screen, next(colours)))
        return await until(lambda: paint() or condition(), what)

    async def churn_until(self, condition, what):
        """Noise, which no encoder can make small."""
        noise = numpy.random.default_rng()
        shape = (self.pc.screen[1], self.pc.screen[0], 3)
        paint = lambda: self.pc.paint(Image.fromarray(noise.integers(0, 256, shape, "u1")))
        return await until(lambda: paint() or condition(), what)

    async def _ask(self, kind, reply_kind, **members):
        request = {"sessionID": self.viewer.session_id, "requestID": new_id(), **members}
        self.viewer.send(kind, request)
        return await self.viewer.message(
            reply_kind, lambda reply: reply["requestID"] == request["requestID"]
        )

    def _epoch(self):
        changes = self.viewer.messages["windowsDisplayConfiguration"]
        ready = changes[-1]["ready"] if changes else self.viewer.messages["ready"][-1]
        return ready["geometry"]["epoch"]

    async def restart(self, **settings):
        reply = await self._ask(
            "windowsConfigure", "windowsDisplayConfiguration", epoch=self._epoch(), **settings
        )
        self.stream = VideoStream(self.viewer, reply["offer"])
        return reply

    async def configure(self, **settings):
        members = {"epoch": self._epoch(), **settings}
        return await self._ask("windowsConfigure", "windowsConfigurationResult", **members)

    async def share(self, enabled, **members):
        """Asks again while the host says that it is too soon."""
        for _ in range(50):
            reply = await self._ask(
                "screenSharing", "screenSharingChanged", enabled=enabled, **members
            )
            if reply["windowsResult"] != "busy":
                break
            await asyncio.sleep(0.2)
        return reply["windowsResult"]

    async def status(self, key):
        statuses = self.viewer.messages["fileStatus"]
        await self.flicker_until(lambda: statuses and key in statuses[-1], f"the status {key}")
        return statuses[-1]


@pytest.fixture
def pc(world, service):
    return world.add_pc(screen=(800, 600), sound=False)


@pytest.fixture
def host_id(pc, service):
    App(pc).sign_in(service)
    hosts = lambda: [device.id for device in list(service.state.devices.values()) if device.hosting]
    return wait_for(hosts, "the PC to be announced")[0]


@pytest.fixture
def connect(pc, phone, host_id):
    @contextlib.asynccontextmanager
    async def session(**hello):
        line = await phone.join(await phone.request_session(host_id))
        await line.greet(**SCREEN_HELLO, **hello)
        async with Viewer(line) as viewer:
            screen = Screen(pc, viewer)
            await viewer.message("ready")
            await screen.next_stream()
            yield screen
            await viewer.end()

    return session


@pytest.mark.parametrize(
    "encoders, codec",
    [(["hevc", "h264"], "hevc"), (["h264"], "h264"), (["h264-software"], "h264")],
)
async def test_the_screen_arrives_through_the_best_encoder_there_is(pc, connect, encoders, codec):
    pc.stand_in.set("encoders", encoders)
    async with connect(windowsVideoStatisticsVersion=1, **H264) as screen:
        assert screen.stream.offer["codec"] == codec
        await screen.shows(*COLOURS)
        assert (screen.stream.frame.width, screen.stream.frame.height) == pc.screen
        timings = screen.viewer.messages["videoTiming"]
        await screen.flicker_until(lambda: any(t["windowsSendFPS"] for t in timings), "statistics")
    assert bool(pc.stand_in.events("readback")) == (encoders == ["h264-software"])
    log = (pc.app_data / "screen-frame-trace.log").read_text()
    assert "event=keySent reason=lastChunkAccepted" in log


# The encoder's latency: how many later frames it takes before it gives a frame's output.
@pytest.mark.parametrize(
    "route, latency",
    [
        ("hevc", 1),
        ("h264", 1),
        ("video track", 1),
        ("hevc", 0),
        ("hevc", 3),
        ("h264", 2),
        ("video track", 3),
    ],
)
async def test_a_moving_numbered_pattern_arrives_in_order_and_in_its_colours(
    pc, phone, host_id, route, latency
):
    pc.stand_in.set("encoders", ["h264"] if route == "h264" else ["hevc", "h264"])
    pc.stand_in.set("encoder-latency", latency)
    pc.paint(Pattern.picture(pc.screen, 0))
    pictures = Pictures()
    line = await phone.join(await phone.request_session(host_id))
    await line.greet(**({} if route == "video track" else {**SCREEN_HELLO, **H264}))
    async with Viewer(line) as viewer:
        if route == "video track":
            (track,) = await until(lambda: viewer.video_tracks, "the video track")

            async def receive():
                while True:
                    pictures.see(await track.recv())

            catch_up = lambda: None
        else:
            screen = Screen(pc, viewer)
            await screen.next_stream()
            assert screen.stream.offer["codec"] == route
            screen.stream.on_frame = pictures.see

            async def receive():
                await asyncio.Future()

            catch_up = screen.stream.catch_up
        tasks = [asyncio.create_task(receive()), asyncio.create_task(paint_numbers(pc, pictures))]
        seen = lambda condition: lambda: (catch_up(), condition())[1]
        try:
            await until(seen(lambda: pictures.numbers), "a picture of the number 0")
            # Past the two seconds after which a silent encoder is given up.
            await until(
                seen(lambda: pictures.faults or pictures.distinct() >= 15),
                "fifteen numbered pictures",
            )
        finally:
            for task in tasks:
                task.cancel()
    assert not pictures.faults, pictures.faults
    assert "screenMediaFailure" not in pc.trace()


async def test_a_change_of_quality_restarts_the_stream_or_is_refused(pc, connect):
    async with connect(windowsAutomaticVideoSettingsVersion=2) as screen:
        await screen.shows(COLOURS[0])
        reply = await screen.restart(longEdge=400, fps=30)
        assert (reply["result"], reply["appliedLongEdge"]) == ("matched", 400)
        await screen.shows(COLOURS[1])
        assert (screen.stream.frame.width, screen.stream.frame.height) == (400, 300)

        for request, result in [
            ({"epoch": new_id()}, "stale"),
            ({"fps": 31}, "invalid"),
            ({"displayID": 7}, "unavailable"),
            ({"longEdge": 400}, "matched"),
            ({"advancedVideo": {"field": "chunkBytes", "value": 1}}, "unavailable"),
            ({"advancedVideo": {"field": "chunkBytes", "value": 1024}}, "matched"),
        ]:
            assert (await screen.configure(**request))["result"] == result

        pc.stand_in.fail("encoder-activation")
        reply = await screen.restart(longEdge=640)
        assert (reply["result"], reply["appliedLongEdge"]) == ("failed", 400)
        await screen.shows(COLOURS[2])

        await screen.restart(automatic=True, longEdge=960, bitrate=30_000_000)
        notices = screen.viewer.messages["windowsAutomaticQuality"]
        await screen.flicker_until(lambda: notices and notices[-1]["bitrate"] > 15e6, "a rise")


async def test_a_throttled_link_lowers_the_bitrate_and_it_climbs_back(pc, connect):
    async with connect(windowsAutomaticVideoSettingsVersion=2) as screen:
        await screen.shows(COLOURS[0])
        await screen.restart(automatic=True, longEdge=960, bitrate=30_000_000)
        notices = screen.viewer.messages["windowsAutomaticQuality"]
        bitrate = lambda: notices[-1]["bitrate"] if notices else 0
        await screen.churn_until(lambda: bitrate() >= 15e6, "the starting bitrate")

        pc.shell("tc qdisc add dev eth0 root tbf rate 1mbit burst 16kb latency 300ms")
        await screen.churn_until(lambda: bitrate() < 10e6, "a lower bitrate")
        pc.shell("tc qdisc del dev eth0 root")
        lowest = bitrate()
        await screen.churn_until(lambda: bitrate() > lowest * 1.2, "a higher bitrate")
        assert not any(status["filesOnly"] for status in screen.viewer.messages["fileStatus"])


async def test_a_long_cut_ends_the_picture_and_the_viewer_may_ask_for_it_again(pc, connect):
    async with connect() as screen:
        await screen.shows(COLOURS[0])
        log = pc.app_data / "connection-trace.log"
        pc.shell("tc qdisc add dev eth0 root tbf rate 8kbit burst 2kb latency 1ms")
        await screen.flicker_until(
            lambda: "screenMediaFailure value=7" in log.read_text(), "the end of the picture"
        )
        pc.shell("tc qdisc del dev eth0 root")
        status = await screen.status("windowsScreenFailureCode")
        assert (status["filesOnly"], status["windowsScreenFailureCode"]) == (True, 7)
        assert await screen.share(True) == "applied"
        await screen.next_stream()
        await screen.shows(COLOURS[1])


@pytest.mark.parametrize(
    "setting, broken, mended, code",
    [
        ("gpu-resets", 1, 1, 9),
        ("encoder-silent", True, False, 3),
        ("display", {"attached": False}, {}, 9),
    ],
)
async def test_a_failed_screen_is_rebuilt_and_can_be_turned_off_and_on(
    pc, connect, setting, broken, mended, code
):
    async with connect() as screen:
        await screen.shows(COLOURS[0])
        pc.stand_in.set(setting, broken)
        statuses = screen.viewer.messages["fileStatus"]
        await screen.flicker_until(lambda: statuses and statuses[-1]["filesOnly"], "files only")
        pc.stand_in.set(setting, mended)
        status = await screen.status("windowsScreenRecoveryID")
        assert status["windowsScreenFailureCode"] == code
        rebuilt = status["windowsScreenRecoveryID"]
        assert await screen.share(True, windowsScreenRecoveryID=rebuilt) == "applied"
        await screen.next_stream()
        await screen.shows(COLOURS[1])

        assert await screen.share(False) == "applied"
        assert await screen.share(False) == "noChange"
        # Any text names a request, not only a UUID.
        viewer = screen.viewer
        viewer.send(
            "screenSharing",
            {"sessionID": viewer.session_id, "requestID": "off-again", "enabled": False},
        )
        reply = await viewer.message(
            "screenSharingChanged", lambda reply: reply["requestID"] == "off-again"
        )
        assert reply["windowsResult"] == "noChange"
        assert await screen.share(True) == "applied"
        await screen.next_stream()
        await screen.shows(COLOURS[2])


@pytest.mark.parametrize("full_screen_window", [False, True])
async def test_a_still_screen_keeps_its_stream_and_a_later_change_arrives(
    pc, connect, full_screen_window
):
    async with connect() as screen:
        await screen.shows(COLOURS[0])
        if full_screen_window:
            # Another program's window over the whole screen that never draws again.
            pc.start_probe("input_witness")
            pc.wait_for_window(class_name="InputWitness", foreground=True)
        log = pc.app_data / "connection-trace.log"
        pictures = len(screen.stream.keys)
        await asyncio.sleep(12)
        screen.stream.catch_up()
        assert "screenMediaFailure" not in log.read_text()
        assert not any(status["filesOnly"] for status in screen.viewer.messages["fileStatus"])
        assert len(screen.stream.keys) > pictures
        await screen.shows(COLOURS[1])
        assert len(screen.viewer.signals["windows-brim-offer"]) == 1


def move_console(pc, session):
    """The console goes over to another session; in between it belongs to none."""
    pc.stand_in.set("console-session", "detached")
    pc.stand_in.set("console-session", session)


async def test_a_console_that_leaves_while_streaming_brings_the_picture_back_when_it_returns(
    pc, connect
):
    # The virtual display is there to be had, should the monitor be taken to be gone.
    VirtualDisplayService(pc, settings_listing((1280, 720))).start()
    async with connect() as screen:
        await screen.shows(COLOURS[0])
        statuses = screen.viewer.messages["fileStatus"]
        # Another user switches in, and this session has no console: no duplication, and no
        # display configuration.
        move_console(pc, 2)
        await screen.flicker_until(lambda: statuses and statuses[-1]["filesOnly"], "files only")
        assert statuses[-1]["windowsNotice"] == "화면 전송을 다시 준비하고 있어요."
        wait_for(lambda: pc.stand_in.events("display-config-denied"), "a refused display query")
        # The rebuild goes on trying while the console is away.
        await asyncio.sleep(8)
        assert statuses[-1]["filesOnly"] and not statuses[-1].get("windowsScreenRecoveryID")
        assert statuses[-1]["windowsNotice"] == "화면 전송을 다시 준비하고 있어요."

        move_console(pc, 1)
        status = await screen.status("windowsScreenRecoveryID")
        # The same kind of display, the monitor: nothing was taken to be lost.
        assert status["windowsScreenFailureCode"] == 9
        rebuilt = status["windowsScreenRecoveryID"]
        assert await screen.share(True, windowsScreenRecoveryID=rebuilt) == "applied"
        await screen.next_stream()
        await screen.shows(COLOURS[1])
        assert (screen.stream.frame.width, screen.stream.frame.height) == pc.screen
        assert not pc.stand_in.events("virtual-display-driver")
        verified = re.findall(r"displayRecoveryFrameVerified attempts=\d+ virtual=(\d)", pc.trace())
        assert verified == ["0"]


async def test_a_duplication_that_stays_still_while_the_console_is_away_goes_on_when_it_returns(
    pc, connect
):
    # No page says what an open duplication does once the console leaves; here it gives no image.
    pc.stand_in.set("duplication-without-console", "still")
    VirtualDisplayService(pc, settings_listing((1280, 720))).start()
    async with connect() as screen:
        await screen.shows(COLOURS[0])
        statuses = screen.viewer.messages["fileStatus"]
        screen.stream.catch_up()
        away = []
        screen.stream.on_frame = lambda frame: away.append(colour_of(frame))
        move_console(pc, 2)
        await screen.flicker_until(
            lambda: pc.stand_in.events("display-config-denied"), "a refused display query"
        )
        await screen.flicker_until(
            lambda: screen.stream.catch_up() and len(away) > 100, "the stream going on"
        )
        screen.stream.on_frame = None
        # The picture stands still meanwhile, and the stream stays: the refused display query is
        # not a monitor that was unplugged.
        assert all(numpy.abs(colour - COLOURS[0]).max() <= 12 for colour in away)
        assert not any(status.get("filesOnly") for status in statuses)
        assert "screenCaptureFault" not in pc.trace()

        move_console(pc, 1)
        await screen.shows(COLOURS[1])
        assert len(screen.viewer.signals["windows-brim-offer"]) == 1
        assert not pc.stand_in.events("virtual-display-driver")


async def test_lost_access_to_the_desktop_goes_unnoticed(pc, connect):
    async with connect() as screen:
        await screen.shows(COLOURS[0])
        pc.stand_in.fail("duplication-access-lost", 3)
        await screen.shows(*COLOURS[1:3])
        assert not pc.stand_in.events("violation")
        assert len(screen.viewer.signals["windows-brim-offer"]) == 1


async def test_a_failure_without_a_cure_keeps_the_files(pc, connect):
    async with connect() as screen:
        await screen.shows(COLOURS[0])
        pc.stand_in.fail("encoder-error")
        status = await screen.status("windowsScreenFailureCode")
        assert "파일 연결은 유지돼요" in status["windowsNotice"]
        pc.stand_in.set("encoders", [])
        assert await screen.share(True) == "hardwareUnavailable"
        pc.stand_in.set("encoders", ["hevc"])
        assert await screen.share(True) == "applied"
        await screen.next_stream()
        await screen.shows(COLOURS[1])


async def test_a_request_for_a_key_frame_is_met(pc, connect):
    async with connect() as screen:
        await screen.shows(COLOURS[0])
        keys = screen.stream.keys
        asked_at = len(keys)
        await screen.viewer.line.send("windows-brim-keyframe", {"id": screen.stream.offer["id"]})
        await screen.flicker_until(
            lambda: screen.stream.catch_up() and any(keys[asked_at:]), "a key frame"
        )
        # The encoder's own comes after 120 pictures.
        answered = keys.index(True, asked_at)
        assert answered < 120
        assert screen.stream.idrs[answered], "the key frame asked for is an IDR picture"


@pytest.mark.parametrize("announced", [True, False, "and-at-once", 200])
@pytest.mark.parametrize("route", ["stream", "video track"])
async def test_an_encoder_that_changes_its_output_format_goes_on(
    pc, phone, host_id, route, announced
):
    """The encoder announces again the output that waited for the new format, or it announces
    nothing again, or it announces it again and would also give it when asked for before, or it
    announces it again only after the host has given up waiting and asked, which it refuses."""
    pc.stand_in.set("encoder-stream-change-announced", announced)
    line = await phone.join(await phone.request_session(host_id))
    await line.greet(**({} if route == "video track" else {**SCREEN_HELLO, **H264}))
    async with Viewer(line) as viewer:
        if route == "stream":
            screen = Screen(pc, viewer)
            await screen.next_stream()
            receive = screen.stream.until
        else:
            (track,) = await until(lambda: viewer.video_tracks, "the video track")

            async def receive(wanted, what):
                async with asyncio.timeout(PATIENCE):
                    while not wanted(await track.recv()):
                        pass

        for colour in COLOURS[:3]:
            pc.stand_in.fail("encoder-stream-change")
            pc.paint(Image.new("RGB", pc.screen, colour))
            await receive(lambda f: numpy.abs(colour_of(f) - colour).max() <= 12, str(colour))
        assert not pc.stand_in.pending_faults("encoder-stream-change")
        await viewer.end()
    # Only the end of the control channel ends the session.
    assert "screenMediaFailure" not in pc.trace()
    assert set(re.findall(r"peerFailed value=(\d+)", pc.trace())) <= {"3"}


# Where the encoder publishes its parameter sets: on its output type from the start (the stand-in's
# default), with a change of format before the first output, or only in the first key frame.
@pytest.mark.parametrize(
    "display, hello, header, pixel_format",
    [
        ({"hdr": True}, {"windowsHDRPQVersion": 1}, "key-frame", "yuv420p10le"),
        ({"hdr": True}, {"windowsHDRPQVersion": 1}, "stream-change", "yuv420p10le"),
        ({"hdr": True}, {}, "key-frame", "yuv420p"),
        ({}, {"windowsChromaPreference": "444"}, "key-frame", "yuv444p"),
        ({}, {"windowsChromaPreference": "444"}, "type", "yuv444p"),
    ],
)
async def test_the_pixel_format_is_the_one_agreed_on(
    pc, connect, display, hello, header, pixel_format
):
    pc.stand_in.set("display", display)
    pc.stand_in.set("encoder-header", header)
    async with connect(**hello) as screen:
        await screen.flicker_until(screen.stream.catch_up, "a picture")
        assert screen.stream.frame.format.name == pixel_format
        assert ("windowsHDRPQVersion" in screen.stream.offer) == (pixel_format == "yuv420p10le")


@pytest.mark.parametrize(
    "header, latency", [("type", 1), ("stream-change", 1), ("key-frame", 1), ("key-frame", 3)]
)
@pytest.mark.parametrize(
    "display, hello, tried",
    [
        ({"hdr": True}, {"windowsHDRPQVersion": 1}, ["p010"]),
        ({}, {"windowsChromaPreference": "444"}, ["ayuv"]),
        (
            {"hdr": True},
            {"windowsHDRPQVersion": 1, "windowsChromaPreference": "444"},
            ["p010", "ayuv"],
        ),
    ],
    ids=["hdr", "444", "hdr-444"],
)
async def test_an_encoder_that_codes_8_bit_4_2_0_whatever_it_was_given_goes_on_with_it(
    pc, connect, display, hello, tried, header, latency
):
    """Its parameter sets show it when the types are set, or only later, with the frames it still
    holds; either way the stream goes on in 8-bit 4:2:0 without the screen failing, after the
    formats that the start would have tried, and a restarted stream does not try them again."""
    pc.stand_in.set("display", display)
    pc.stand_in.set("encoder-header", header)
    pc.stand_in.set("encoder-latency", latency)
    pc.stand_in.set("encoder-codes", "8-bit-420")

    async def pictures_go_on():
        await screen.flicker_until(screen.stream.catch_up, "a picture")
        # An HDR display's colours come out of an 8-bit capture changed: count pictures instead.
        seen = len(screen.stream.keys)
        await screen.flicker_until(
            lambda: screen.stream.catch_up() and len(screen.stream.keys) >= seen + 20,
            "20 more pictures",
        )
        assert screen.stream.frame.format.name == "yuv420p"

    async with connect(windowsAutomaticVideoSettingsVersion=2, **hello) as screen:
        await pictures_go_on()
        assert len(screen.viewer.signals["windows-brim-offer"]) == 1
        late = tried if header != "type" else []
        # Those that showed themselves too late, then the one that goes on.
        assert [event["input"] for event in pc.stand_in.events("encoder")] == late + ["nv12"]
        starts = re.findall(r"encoderStart .* pq=(\d) result=(\d)", pc.trace())
        assert starts == [("1" if kind == "p010" else "0", "1") for kind in late] + [("0", "1")]
        if "hdr" in display:
            # The capture that fed 10-bit frames was started again for 8-bit ones.
            captures = re.findall(r"capturePolicy .* pq=(\d)", pc.trace())
            assert captures == (["1"] if late else []) + ["0"]

        reply = await screen.restart(longEdge=400, fps=30)
        assert reply["result"] == "matched" and "windowsHDRPQVersion" not in reply["offer"]
        await pictures_go_on()
    trace = pc.trace()
    assert re.findall(r"encoderStart .* pq=(\d) result=(\d)", trace)[len(starts) :] == [("0", "1")]
    assert "encoderRuntime" not in trace and "screenMediaFailure" not in trace


async def test_a_viewer_without_video_channels_gets_a_video_track(pc, phone, host_id):
    line = await phone.join(await phone.request_session(host_id))
    await line.greet()
    async with Viewer(line) as viewer:
        (track,) = await until(lambda: viewer.video_tracks, "the video track")
        async with asyncio.timeout(PATIENCE):
            for colour in COLOURS:
                pc.paint(Image.new("RGB", pc.screen, colour))
                while numpy.abs(colour_of(await track.recv()) - colour).max() > 12:
                    pass


async def test_a_realtime_viewer_needs_an_encoder_that_can_change_its_bitrate(pc, phone, host_id):
    pc.stand_in.set("encoder-refuses", ["bitrate"])
    line = await phone.join(await phone.request_session(host_id))
    await line.greet(**{**SCREEN_HELLO, "windowsVideoMode": "realtimeHEVC"})
    await until(lambda: "peerStopped" in pc.trace(), "the session's end")
    started = pc.trace().split("peerStarting")[-1]
    assert "encoderStart" in started and "encoderReady" not in started


async def test_a_video_track_whose_encoder_falls_silent_ends_the_session(pc, phone, host_id):
    """Without session modes there is no rebuilt screen to go on with."""
    line = await phone.join(await phone.request_session(host_id))
    await line.greet()
    async with Viewer(line) as viewer:
        (track,) = await until(lambda: viewer.video_tracks, "the video track")
        async with asyncio.timeout(PATIENCE):
            while numpy.abs(colour_of(await track.recv()) - COLOURS[0]).max() > 12:
                pc.paint(Image.new("RGB", pc.screen, COLOURS[0]))
        pc.stand_in.set("encoder-silent", True)
        pc.paint(Image.new("RGB", pc.screen, COLOURS[1]))
        await until(lambda: "peerStopped" in pc.trace(), "the session's end")
    started = pc.trace().split("peerStarting")[-1]
    assert "peerFailed value=8" in started and "screenMediaFailure" not in started
