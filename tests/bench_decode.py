"""What the viewer's own code adds between the network and the screen."""

import base64
import fnmatch
import json
import statistics
import time

import pytest
from PIL import Image
from test_decode import Video

from rig.pc import wait_for
from rig.pc.app import LB_GETITEMHEIGHT, LB_GETTOPINDEX, App, Id
from rig.peers.video_stream import VideoStream


def test_reassembly_and_framing_keep_up_with_memcpy(pc, benchmark):
    speeds = pc.start_probe("decode_probe").call("time_framing")
    for name, words in [
        ("reassembly", "Reassembling the channel's fragments"),
        ("framing", "Framing the video stream"),
    ]:
        benchmark(
            words,
            speeds[name],
            "MB/s",
            at_least=speeds["memcpy"] / 4,
            beside=f"memcpy {speeds['memcpy']:,.0f}",
        )


def test_last_byte_to_present(pc, benchmark):
    video = Video(pc, size=(640, 360))
    stream = VideoStream("hevc", (640, 360))
    video.feed(stream.picture(0, key=True))

    def decoder_time():
        return video["decodeMilliseconds"]

    wait_for(decoder_time, "the first picture")
    own, decoding = [], []
    for shift in range(9):
        # The statistics give an average over a second, so each picture gets a second to itself.
        wait_for(lambda: not decoder_time(), "a second without a picture")
        pc.path(r"C:\stream").write_bytes(stream.picture(shift))
        whole = video.call("time_picture")
        decoding.append(wait_for(decoder_time, "the decoder's time"))
        own.append(whole - decoding[-1])
    benchmark(
        "Last byte to present, 640 x 360, without the decoder",
        statistics.median(own),
        "ms",
        beside=f"decoder {statistics.median(decoding):.2f}; drawn in software",
    )


CONNECTIONS = 5
CONNECTED = 2  # webrtc::PeerConnectionInterface::PeerConnectionState::kConnected

# From one mark to the next, and what the time goes on. Consecutive, so they add up to the whole.
STAGES = [
    ("click", "request", "the window, the account thread's request"),
    ("request", "accepted", "host feed, host round (100 ms wait); admission, accept"),
    ("accepted", "host socket", "host feed, host round; signal socket"),
    ("host socket", "viewer socket", "viewer's poll of its request, every 2 s"),
    ("viewer socket", "hello", "signal socket; hello (HEVC probe runs beside)"),
    ("hello", "host hello", "host round; hello answered"),
    ("host hello", "offer", "peer start: DXGI factory, encoder, WebRTC"),
    ("offer", "answer", "viewer round, window's 500 ms poll; answer"),
    ("answer", "connected", "ICE, DTLS"),
    ("connected", "ready", "channels open; ready"),
    ("ready", "captured", "capabilities (DXGI factory); capture start"),
    ("captured", "encoded", "colour conversion, the encoder's first unit"),
    ("encoded", "sent", "onto the reliable channel"),
    ("sent", "opened", "viewer decoder and its device"),
    ("opened", "received", "the rest of the key picture arrives"),
    ("received", "decoded", "decoding"),
    ("decoded", "presented", "drawing, present"),
    ("presented", "seen", "Wine's present to the X screen; the bench looks every 20 ms"),
]


class Timeline:
    """When each step of one connection happened, in Unix seconds, from the viewer's and the
    host's connection traces, the host's screen-frame trace, the service's log of requests and
    the signals that it relayed."""

    def __init__(self, service):
        self.service = service
        self.relayed = []
        # The service logs monotonic time, the traces Unix time.
        self.offset = time.time() - time.monotonic()
        service.state.tamper = self._relay

    def _relay(self, sender, message):
        self.relayed.append((time.time(), sender, signal_kind(message)))
        return [message]

    def begin(self):
        self.clicked, self.first_relayed = time.time(), len(self.relayed)
        self.first_request = len(self.service.requests())

    def marks(self, viewer, host, seen):
        requests = [
            (r.time + self.offset, r.line, r.side)
            for r in self.service.requests()[self.first_request :]
        ]
        relayed = self.relayed[self.first_relayed :]

        def request(line, side=None):
            return next(
                (
                    at
                    for at, what, who in requests
                    if fnmatch.fnmatchcase(what, line) and side in (None, who)
                ),
                None,
            )

        def signal(sender, kind):
            return next((at for at, s, k in relayed if (s, k) == (sender, kind)), None)

        ours, theirs = trace_events(viewer, self.clicked), trace_events(host, self.clicked)
        return {
            "click": self.clicked,
            "request": request("POST /v1/windows/sessions"),
            "accepted": request("POST /v1/windows/sessions/*/accept"),
            "host socket": first(theirs, "signalSocketReady"),
            # The service knows which side asked for a socket.
            "viewer socket": request("GET /v1/signal", side="viewer"),
            "hello": signal("viewer", "hello"),
            "host hello": signal("host", "hello"),
            "offer": first(theirs, "offerSent"),
            "answer": first(theirs, "answerReceived"),
            "connected": first(theirs, "connectionState", CONNECTED),
            "ready": first(theirs, "channelsReady"),
            **key_picture(host, self.clicked),
            "opened": first(ours, "viewerPicture", "opened"),
            "received": first(ours, "viewerPicture", "received"),
            "decoded": first(ours, "viewerPicture", "decoded"),
            "presented": first(ours, "viewerPicture", "presented"),
            "seen": seen,
        }


def signal_kind(message):
    if "hello" in message:
        return "hello"
    try:
        return json.loads(base64.b64decode(message["signed"]["_0"]["body"]))["kind"]
    except (KeyError, TypeError, ValueError):
        return next(iter(message), "")


def trace_events(app, after):
    """(Unix seconds, name, first word after it) of the app's own lines in its connection trace."""
    events = []
    for line in app.pc.trace().splitlines():
        at, pid, name, rest = (line.split(" ", 3) + ["", ""])[:4]
        if pid == f"pid={app.pid}" and int(at) / 1000 >= after:
            events.append((int(at) / 1000, name, rest.split(" ")[0].removeprefix("value=")))
    return events


def first(events, name, value=None):
    return next(
        (at for at, n, v in events if n == name and (value is None or v == str(value))), None
    )


def key_picture(app, after):
    """When the host captured, encoded and sent its first key picture, from its screen-frame
    trace."""
    log = app.pc.app_data / "screen-frame-trace.log"
    found = {"captured": None, "encoded": None, "sent": None}
    for line in log.read_text().splitlines() if log.exists() else []:
        at, fields = int(line.split()[0]) / 1000, dict(w.split("=", 1) for w in line.split()[1:])
        if fields.get("pid") != str(app.pid) or at < after or fields.get("key") != "1":
            continue
        if fields["event"] == "keyEncoded" and not found["encoded"]:
            found["encoded"] = at
            # The capture time is on the trace's own clock.
            found["captured"] = at - (int(fields["atUS"]) - int(fields["captureUS"])) / 1e6
        elif fields["event"] == "keySent" and not found["sent"]:
            found["sent"] = at
    return found


def screen_pixel(pc, x, y):
    """One pixel of the screen, read alone, so that looking costs the measurement little."""
    width, height = pc.screen
    with open(pc.folder / "Xvfb_screen0", "rb") as screen:
        screen.seek((y * width + x - width * height) * 4, 2)
        blue, green, red, _ = screen.read(4)
    return red, green, blue


def click_on_the_host(viewer):
    """Clicks the host in the device list, as App.select does, and returns when it clicked."""
    viewer.press(Id.HOME)
    rows = wait_for(
        lambda: [n for n, t in enumerate(viewer.items(Id.DEVICE_LIST)) if "HOST" in t],
        "the host in the list",
    )
    box = viewer.reach(viewer.control(Id.DEVICE_LIST))
    assert box.send(LB_GETTOPINDEX) == 0
    height = box.send(LB_GETITEMHEIGHT)
    point = (box.centre[0], box.rect[1] + rows[0] * height + height // 2)
    clicked = time.time()
    viewer.pc.click(point)
    return clicked


def test_click_to_first_picture(world, service, benchmark):
    host = App(world.add_pc("host", screen=(800, 600), sound=False))
    viewer = App(world.add_pc("viewer", screen=(1280, 800)))
    for app in (host, viewer):
        app.sign_in(service)
    red = (255, 0, 0)
    timeline = Timeline(service)
    runs = []
    for _ in range(CONNECTIONS):
        host.pc.paint(Image.new("RGB", host.pc.screen, red))
        timeline.begin()
        timeline.clicked = click_on_the_host(viewer)
        window = viewer.viewer_window()
        surface = window.child(id=Id.VIEWER_SURFACE)

        def shows_the_host():
            # Beside and above the host's own window.
            left, top, right, _ = surface.rect
            colour = screen_pixel(viewer.pc, left + (right - left) // 6, top + 15)
            return colour == pytest.approx(red, abs=12)

        wait_for(shows_the_host, "the host's screen", interval=0.02)
        seen = time.time()

        def traced():
            # The host writes its screen-frame trace four times a second.
            marks = timeline.marks(viewer, host, seen)
            return marks if all(marks.values()) else None

        runs.append(wait_for(traced, "every step in the traces"))
        viewer.pc.click(window.child(id=Id.VIEWER_DISCONNECT))
        wait_for(lambda: not viewer.pc.windows(class_name="PelmarRemoteWorkspace"), "the close")
        wait_for(lambda: not service.state.sessions, "the release")

    wholes = [r["seen"] - r["click"] for r in runs]
    for start, end, words in STAGES:
        spans = [r[end] - r[start] for r in runs]
        benchmark(
            f"  {start} -> {end}",
            statistics.median(spans) * 1000,
            "ms",
            beside=f"{min(spans) * 1000:.0f}-{max(spans) * 1000:.0f}; {words}",
        )
    benchmark(
        "Click to first picture, 800 x 600",
        statistics.median(wholes),
        "s",
        beside=f"median of {len(runs)}, first {wholes[0]:.2f}; both ends under Wine",
    )
