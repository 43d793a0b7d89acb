"""The PC's sound for a viewer, its speakers' isolation, and the viewer's microphone."""

import time

import pytest

from rig.peers.sound import dominant_hz, loudness, write_tones
from tests.test_host_session import Host

LEFT_HZ, RIGHT_HZ = 440, 1250


@pytest.fixture
def host(pc, service, phone):
    return Host(pc, service, phone)


@pytest.fixture
def tones(pc, tmp_path):
    stop = pc.play(write_tones(tmp_path / "tones.wav", LEFT_HZ, RIGHT_HZ, seconds=120))
    yield
    stop()


def assert_tones(samples, left=LEFT_HZ, right=RIGHT_HZ):
    assert loudness(samples) > 1000
    assert dominant_hz(samples[:, 0]) == pytest.approx(left, abs=5)
    assert dominant_hz(samples[:, 1]) == pytest.approx(right, abs=5)


async def test_the_viewer_hears_the_pcs_tones_only_once_it_asks_in_time(host, tones):
    async with host.session() as viewer:
        assert "system-audio" in viewer.signals["offer"][0]["sdp"]
        assert loudness(await viewer.listen(1)) < 50

        # A request from more than 2 s ago changes nothing.
        viewer.audio_heartbeat(int(time.time() * 1000) - 3000, remoteAudioPlaybackRequested=True)
        assert loudness(await viewer.listen(1)) < 50

        viewer.audio_heartbeat(remoteAudioPlaybackRequested=True)
        await until_loud(viewer)
        assert_tones(await viewer.listen(1))

        viewer.audio_heartbeat(remoteAudioPlaybackRequested=False)
        await until_quiet(viewer)


async def until_loud(viewer):
    for _ in range(40):
        if loudness(await viewer.listen(0.25)) > 1000:
            return
    raise AssertionError("The host's sound never came")


async def until_quiet(viewer):
    for _ in range(40):
        if loudness(await viewer.listen(0.25)) < 50:
            return
    raise AssertionError("The host's sound never stopped")
