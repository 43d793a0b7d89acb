"""A viewer that goes without a word, at any stage: the host gives back all that it took."""

import os

import pytest

from test_displays import FITTED, FULL_HD, Display, Screen
from test_files import RECEIVED
from test_host_session import A, Host, Witness
from test_sound import isolate

from rig.pc.app import PREFERENCES
from rig.peers.files import FileChannel, manifest
from rig.peers.sound import write_tones
from rig.peers.viewer import until


def speakers(pc):
    """Each output's mute and level, as the stand-in keeps them once a program has used them."""
    kept = pc.stand_in.get("speakers") or {}
    return {output: (state["muted"], round(state["level"], 3)) for output, state in kept.items()}


def seen(witness, kind):
    return [event for event in witness.events() if event[0] == kind]


STAGES = ["before the picture", "with the picture", "mid-transfer", "with keys held"]


@pytest.fixture
def pc(world, service):
    return world.add_pc(screen=tuple(FULL_HD))


@pytest.fixture
def host(pc, service, phone, tmp_path):
    pc.play(write_tones(tmp_path / "tones.wav", 440, 1250, seconds=120))
    pc.path(RECEIVED).mkdir(parents=True, exist_ok=True)
    pc.registry.set(PREFERENCES, ReceiveFolder=RECEIVED, AllowFileWrite=1)
    return Host(pc, service, phone)


@pytest.mark.parametrize("stage", STAGES)
async def test_a_vanished_viewer_leaves_nothing_held_changed_or_half_written(
    pc, host, service, stage
):
    witness, display = Witness(pc), Display(pc)
    first = None if stage == "before the picture" else "ready"
    async with host.session(first=first) as viewer:
        if first:
            viewer.audio_heartbeat(remoteAudioPlaybackRequested=True, remoteAudioPlaybackReady=True)
            (client,) = await until(lambda: pc.stand_in.events("audio-client"), "the sound")
            before = {client["id"]: (False, 0.4)}
            pc.stand_in.set("speakers", {client["id"]: {"muted": False, "level": 0.4}})
            await isolate(viewer)
            assert speakers(pc) == {client["id"]: (True, 1.0)}
        if stage == "with keys held":
            viewer.input("keyDown", windowsKeyCode=A)
            viewer.input("mouseDown", at=(0, 0), relativeMouse=True)
            await until(lambda: seen(witness, "left down"), "the button to be held")
        if first:
            # Input is stamped with the display's epoch, which the fit ends.
            _, reply = await Screen(pc, viewer).fit()
            assert reply["result"] == "matched" and display.size() == FITTED
        if stage == "mid-transfer":
            files = await FileChannel(viewer).opened()
            payload = os.urandom(100_000)
            offer = manifest("half.bin", payload)
            assert await files.upload("half.bin", payload, stop_after=16_384, offer=offer) == (
                "stopped",
                16_384,
            )
        await viewer.vanish()

    state = service.state
    given_back = lambda: not [s for s in state.live(state.sessions) if s.host.id == host.id]
    await until(given_back, "the host to give the session back")
    if first:
        await until(lambda: display.size() == FULL_HD, "the display's mode to return")
        await until(lambda: speakers(pc) == before, "the speakers to return")
    if stage == "with keys held":
        await witness.sees("key up", A)
        await until(lambda: seen(witness, "left up"), "the button's release")
    assert "half.bin" not in os.listdir(host.pc.path(RECEIVED))
    assert display.size() == FULL_HD
