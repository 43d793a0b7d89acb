"""This PC views a Mac: the room's signed documents, and the Mac's own video route."""

import struct

import pytest

from rig.pc.app import App, Id
from rig.peers.mac import ScriptedMac, mac_record
from rig.peers.video_stream import VideoStream, bars
from rig.peers.viewer import until


@pytest.fixture
def viewer(world, service):
    return App(world.add_pc("viewer", screen=(1280, 800)))


@pytest.fixture
async def mac(viewer, service):
    async with ScriptedMac(service) as host:
        viewer.sign_in(service)
        viewer.connect_to("MAC")
        await host.take_room()
        yield host


async def gone(viewer, service):
    windows = lambda: viewer.pc.windows(class_name="PelmarRemoteWorkspace")
    await until(lambda: not windows(), "the window to go")
    assert viewer.exit_code() is None


async def connected(mac):
    await mac.post()
    await mac.offer()
    await until(lambda: mac.signals.get("answer"), "the viewer's answer")
    identity = await mac.offer_video()
    await mac.admitted()
    return identity


def middle(viewer):
    surface = viewer.viewer_window().child(id=Id.VIEWER_SURFACE)
    left, top, right, bottom = surface.rect
    return viewer.pc.screenshot().getpixel(((left + right) // 2, (top + bottom) // 2))


async def test_a_mac_from_the_list_shows_its_moving_picture(viewer, service, mac):
    quality = mac.quality()
    assert quality["brimMode"] is True and quality["brimTransport"] == "webRTC"
    assert mac.documents[0]["expiresAt"] - service.state.now() in range(880, 901)
    assert "codeRequestID" not in mac.documents[0]
    await connected(mac)
    # The RTP video section is answered, and only receives.
    sdp = mac.signals["answer"][0]["sdp"]
    assert "m=video" in sdp and "a=recvonly" in sdp.split("m=video")[1]

    mac.send_ready()
    stream = VideoStream("hevc")
    for shift in (0, 1):
        mac.send_stream(stream.picture(shift, key=True))
        expected = bars(shift)[2]
        await until(
            lambda: middle(viewer) == pytest.approx(expected, abs=12), f"bars shifted by {shift}"
        )

    # Delivery feedback counts every picture record with its header.
    pictures = sum(len(payload) + 14 for kind, _, payload in _records(mac.sent) if kind == 1)
    await until(
        lambda: [p for _, p in mac.records_of(246) if int.from_bytes(p) == pictures],
        f"the acknowledgement of {pictures} bytes",
    )


def _records(data):
    while data:
        kind, seconds, _, length = struct.unpack(">BdBI", data[:14])
        yield kind, seconds, data[14 : 14 + length]
        data = data[14 + length :]
