"""The PC's sound for a viewer, its speakers' isolation, and the viewer's microphone."""

import asyncio
import contextlib
import shutil
import time

import numpy

import pytest

from rig.pc import wait_for
from rig.pc.app import PREFERENCES, App, Id, Process, english
from rig.pc.pc import BUILD, PROGRAM_FOLDER
from rig.peers.sound import dominant_hz, loudness, write_tones
from rig.peers.viewer import MICROPHONE, MICROPHONE_DEMAND, until
from tests.test_host_session import ENDED_BY_VIEWER, Host

LEFT_HZ, RIGHT_HZ = 440, 1250
RESTORE_WARNING = "소리 설정 복원이 남아 있어요. Windows 소리 설정을 확인해 주세요.\n"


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


def toggle_audio_permission(app):
    """Switches the phone's own sound permission in its device's permissions, and saves."""
    app.press(Id.ACCOUNT)
    app.press(Id.REGISTERED_DEVICES)
    app.select(Id.DEVICE_LIST, "Phone")
    app.press(Id.PERMISSIONS)
    app.press(Id.PERMIT_AUDIO)
    app.press(Id.SAVE_PERMISSIONS)
    app.wait_for_text(english("허용 범위를 저장했어요. 현재 연결과 다음 접속에 적용해요."))


async def test_a_viewer_without_the_sound_permission_hears_nothing_until_it_is_given_back(
    host, tones
):
    await asyncio.to_thread(toggle_audio_permission, host.app)
    async with host.session() as viewer:
        permissions = await viewer.message("windowsPermissions")
        assert not permissions["capabilities"]["audio"]
        for _ in range(3):
            viewer.audio_heartbeat(remoteAudioPlaybackRequested=True)
            assert loudness(await viewer.listen(1)) < 50

        await asyncio.to_thread(toggle_audio_permission, host.app)
        await viewer.message("windowsPermissions", lambda p: p["capabilities"]["audio"])
        viewer.audio_heartbeat(remoteAudioPlaybackRequested=True)
        await until_loud(viewer)
        assert_tones(await viewer.listen(1))


async def test_the_sound_follows_a_new_default_output(pc, host, tones, tmp_path):
    pc.play(write_tones(tmp_path / "other.wav", 700, 300, seconds=120), device="headphones")
    async with host.session() as viewer:
        viewer.audio_heartbeat(remoteAudioPlaybackRequested=True)
        await until_loud(viewer)
        assert_tones(await viewer.listen(1))
        listed = pc.stand_in.events("audio-endpoints")[-1]["render"]
        (other,) = [endpoint["id"] for endpoint in listed if endpoint["name"] == "Headphones"]

        pc.stand_in.set("audio-defaults", {"render": [other] * 3})
        pc.stand_in.wait_for_event("audio-client", id=other)
        for _ in range(20):
            heard = await viewer.listen(1)
            if dominant_hz(heard[:, 0]) == pytest.approx(700, abs=5):
                break
        assert_tones(heard, 700, 300)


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


ISOLATE = {
    "remoteAudioPlaybackRequested": True,
    "remoteAudioPlaybackReady": True,
    "windowsAudioOutputIsolationRequested": True,
}


def speakers(pc):
    """The one output's mute and level, as the stand-in keeps them."""
    ((output, state),) = pc.stand_in.get("speakers").items()
    return output, (state["muted"], pytest.approx(state["level"], abs=1e-4))


async def isolate(viewer, **wishes):
    viewer.audio_heartbeat(**{**ISOLATE, **wishes})
    wanted = wishes.get("windowsAudioOutputIsolationRequested", True)
    return await viewer.message("windowsAudioOutputStatus", lambda s: s["active"] == wanted)


async def test_isolation_silences_the_speakers_and_gives_back_level_and_mute(pc, host, tones):
    async with host.session() as viewer:
        status = await isolate(viewer)
        assert status == {
            "sessionID": viewer.session_id,
            "epoch": viewer.messages["ready"][-1]["geometry"]["epoch"],
            "available": True,
            "active": True,
        }
        output, state = speakers(pc)
        assert state == (True, 1.0)
        # The speakers are silent, the viewer is not.
        assert_tones(await viewer.listen(1))

        await isolate(viewer, windowsAudioOutputIsolationRequested=False)
        assert speakers(pc) == (output, (False, 0.3))

        # The user raises the level while the speakers are silenced: that level stays.
        await isolate(viewer)
        pc.stand_in.set("speakers", {output: {"muted": True, "level": 0.6}})
        status = await viewer.message("windowsAudioOutputStatus", lambda s: not s["active"])
        assert status["notice"] == "userOutputPreserved"
        assert speakers(pc) == (output, (False, 0.6))


async def test_the_next_start_restores_the_speakers_of_a_killed_host(pc, host, tones):
    async with host.session() as viewer:
        await isolate(viewer)
        output, _ = speakers(pc)
        pc.kill(pc.stand_in.events("audio-client")[-1]["pid"])
        # Meanwhile the user turns the level down: the mute is undone, the user's level stays.
        pc.stand_in.set("speakers", {output: {"muted": True, "level": 0.5}})

    App(pc)
    wait_for(lambda: speakers(pc) == (output, (False, 0.5)), "the speakers to be restored")


def capture_defaults(pc):
    return (pc.stand_in.get("audio-defaults") or {}).get("capture")


async def test_the_viewers_voice_reaches_the_cable_which_is_the_microphone_while_it_speaks(
    pc, host
):
    pc.stand_in.set("cable-installed", True)
    async with host.session() as viewer:
        microphone = await viewer.open_microphone()
        await until(lambda: viewer.packets[MICROPHONE_DEMAND], "the demand state")
        assert viewer.packets[MICROPHONE_DEMAND][-1] == b"\x00"
        speaking = asyncio.create_task(viewer.speak(microphone, 1000, 6))
        cable = (await asyncio.to_thread(pc.stand_in.wait_for_event, "default-endpoint"))["id"]
        heard = numpy.frombuffer(await asyncio.to_thread(pc.record, "cable.monitor", 2), "<i2")
        assert loudness(heard) > 1000 and dominant_hz(heard, 16_000) == pytest.approx(1000, abs=10)
        assert capture_defaults(pc) == [cable] * 3
        assert pc.stand_in.get("endpoint-labels") == {cable: "Pelmar Microphone"}
        await speaking

        # Without frames for 4 s the cable stops being the microphone.
        await until(lambda: cable not in capture_defaults(pc), "the defaults to return")
        (previous,) = set(capture_defaults(pc))
        assert previous != cable
        await until(lambda: microphone.readyState == "closed", "the microphone channel to close")
        await viewer.end()
        await host.next_end()

    # A viewer that vanishes mid-sentence gives the defaults back as well.
    async with host.session() as viewer:
        microphone = await viewer.open_microphone()
        speaking = asyncio.create_task(viewer.speak(microphone, 1000, 30))
        await until(lambda: capture_defaults(pc) == [cable] * 3, "the cable to be the microphone")
        speaking.cancel()
        await viewer.vanish()
    wait_for(lambda: capture_defaults(pc) == [previous] * 3, "the defaults to return")


async def test_no_frame_of_the_viewers_voice_reaches_the_cable_once_its_right_is_withdrawn(
    pc, host
):
    pc.stand_in.set("cable-installed", True)
    async with host.session() as viewer:
        microphone = await viewer.open_microphone()
        speaking = asyncio.create_task(viewer.speak(microphone, 1000, 30))
        try:
            await asyncio.to_thread(pc.stand_in.wait_for_event, "default-endpoint")
            heard = numpy.frombuffer(await asyncio.to_thread(pc.record, "cable.monitor", 1), "<i2")
            assert loudness(heard) > 1000

            # The viewer keeps speaking, but it may no longer control the PC.
            pc.registry.set(PREFERENCES, AllowControl=0)
            await viewer.message("windowsPermissions", lambda r: not r["capabilities"]["control"])
            await until(
                lambda: microphone.readyState == "closed", "the microphone channel to close"
            )
            heard = numpy.frombuffer(await asyncio.to_thread(pc.record, "cable.monitor", 1), "<i2")
            assert loudness(heard) < 100
        finally:
            speaking.cancel()
            with contextlib.suppress(BaseException):
                await speaking


def test_the_microphone_setup_installs_the_cable_once_restores_the_defaults_and_names_it(pc):
    # In the user's language, which Windows gives as English here.
    setup = lambda: Process(pc, program="PelmarMicSetup").wait()
    assert setup() == 1
    cable = pc.path(PROGRAM_FOLDER + r"\cable")
    cable.mkdir()
    shutil.copy(BUILD / "rig/VBCABLE_Setup_x64.exe", cable)

    pc.stand_in.set("cable-installer-exit", 1603)
    assert setup() == 1603
    (run,) = pc.stand_in.events("cable-installer")
    assert run["command"] == rf'"{PROGRAM_FOLDER}\cable\VBCABLE_Setup_x64.exe" -i -h'
    assert run["folder"] == rf"{PROGRAM_FOLDER}\cable"

    # The installer moved every default to the cable; the setup put the user's back.
    restored = pc.stand_in.events("default-endpoint")
    assert sorted((e["flow"], e["role"]) for e in restored) == sorted(
        (flow, role) for flow in ("render", "capture") for role in range(3)
    )
    defaults = pc.stand_in.get("audio-defaults")
    ((output, label),) = pc.stand_in.get("endpoint-labels").items()
    assert label == "Pelmar Microphone"
    assert output not in defaults["capture"] and len(set(defaults["capture"])) == 1
    assert len(set(defaults["render"])) == 1
    listed = {e["id"]: e["name"] for e in pc.stand_in.events("audio-endpoints")[-1]["render"]}
    assert not listed[defaults["render"][0]].startswith("CABLE")

    # Once the cable is there, nothing more happens.
    pc.stand_in.set("endpoint-labels", {})
    assert setup() == 0
    assert len(pc.stand_in.events("cable-installer")) == 1
    assert pc.stand_in.get("endpoint-labels") == {}


async def test_without_any_sound_device_the_session_goes_on_silently(world, service, phone):
    pc = world.add_pc(sound=False)
    host = Host(pc, service, phone)
    async with host.session() as viewer:
        viewer.audio_heartbeat(**ISOLATE)
        assert len(await viewer.listen(2)) == 0
        await until(lambda: "audioOutputRecovering" in pc.trace(), "the capture to wait")
        await viewer.end()
        assert await host.next_end() == ENDED_BY_VIEWER


async def test_capture_moves_on_when_its_output_vanishes(pc, host, tmp_path):
    stop = pc.play(write_tones(tmp_path / "tones.wav", LEFT_HZ, RIGHT_HZ, seconds=120))
    pc.play(write_tones(tmp_path / "other.wav", 700, 300, seconds=120), device="headphones")
    async with host.session() as viewer:
        viewer.audio_heartbeat(remoteAudioPlaybackRequested=True)
        await until_loud(viewer)
        assert_tones(await viewer.listen(1))
        # Its player would move to the next output with it.
        stop()
        pc.shell(
            "pactl unload-module $(pactl list short modules | grep sink_name=speakers | cut -f1)"
        )
        # As Windows does: the capture hears that its device is gone, and another is the default.
        pc.stand_in.fail("audio-device-lost")
        wait_for(
            lambda: pc.stand_in.pending_faults("audio-device-lost") == 0, "the capture to fail"
        )
        listed = pc.stand_in.events("audio-endpoints")[-1]["render"]
        (other,) = [endpoint["id"] for endpoint in listed if endpoint["name"] == "Headphones"]
        pc.stand_in.set("audio-defaults", {"render": [other] * 3})
        for _ in range(30):
            heard = await viewer.listen(1)
            if len(heard) and dominant_hz(heard[:, 0]) == pytest.approx(700, abs=5):
                break
        assert_tones(heard, 700, 300)
        assert "audioOutputRecovering" in pc.trace()
        await viewer.end()
        assert await host.next_end() == ENDED_BY_VIEWER


def test_a_pelmar_viewer_plays_the_hosts_sound(world, service, tmp_path):
    host, viewer = App(world.add_pc("host")), App(world.add_pc("viewer"))
    host.pc.play(write_tones(tmp_path / "tones.wav", LEFT_HZ, RIGHT_HZ, seconds=120))
    host.sign_in(service)
    viewer.sign_in(service)
    viewer.connect_to("HOST")

    def heard():
        samples = numpy.frombuffer(viewer.pc.record("speakers.monitor", 1, 48_000, 2), "<i2")
        # A window that holds the sound's start is mostly silence, and its few tenths of a second
        # of tone give no sharp peak. The sound has to play at both ends of the window.
        ends = (samples[: 2 * 4_800], samples[-2 * 4_800 :])
        return [samples.reshape(-1, 2)] if min(map(loudness, ends)) > 1000 else None

    (samples,) = wait_for(heard, "the host's sound throughout a second on the viewer's speakers")
    # The viewer's answer does not ask for stereo, so its two sides need not differ. Its jitter
    # buffer stretches time on a busy machine, which moves a short window's peak by a few hertz.
    for side in (0, 1):
        assert dominant_hz(samples[:, side]) in (
            pytest.approx(LEFT_HZ, rel=0.03),
            pytest.approx(RIGHT_HZ, rel=0.03),
        )


async def test_a_restore_that_fails_at_the_next_start_is_kept_and_shown(pc, host, tones):
    async with host.session() as viewer:
        await isolate(viewer)
        output, _ = speakers(pc)
        pc.kill(pc.stand_in.events("audio-client")[-1]["pid"])

    pc.stand_in.fail("speaker-write")
    app = App(pc)
    app.press(Id.ABOUT)
    app.wait_for_text(english(RESTORE_WARNING).strip())
    # The level could not be lowered, so the speakers stay muted until the next try.
    assert speakers(pc) == (output, (True, 1.0))


async def test_speakers_without_hardware_mute_are_left_alone(pc, host, tones):
    pc.stand_in.set("speaker-support", 0)
    async with host.session() as viewer:
        viewer.audio_heartbeat(**ISOLATE)
        status = await viewer.message("windowsAudioOutputStatus", lambda s: "notice" in s)
        assert (status["available"], status["active"], status["notice"]) == (
            False,
            False,
            "unsupportedOutput",
        )
        assert pc.stand_in.get("speakers") is None
        assert_tones(await viewer.listen(1))


async def test_no_voice_is_played_while_the_cables_input_is_the_pcs_output(pc, host):
    pc.stand_in.set("cable-installed", True)
    async with host.session() as viewer:
        # The capture makes the first inventory of the PC's outputs.
        viewer.audio_heartbeat(remoteAudioPlaybackRequested=True)

        # The start-up readiness check may have listed the outputs before the cable was there.
        def cable_listed():
            inventories = pc.stand_in.events("audio-endpoints")
            listed = inventories[-1]["render"] if inventories else []
            return [e["id"] for e in listed if e["name"].startswith("CABLE")]

        (cable,) = await asyncio.to_thread(wait_for, cable_listed, "an inventory with the cable")
        pc.stand_in.set("audio-defaults", {"render": [cable] * 3})
        viewer.open_channel(MICROPHONE_DEMAND)
        microphone = viewer.open_channel(MICROPHONE)
        await until(lambda: microphone.readyState == "open", "the microphone channel")
        microphone.send(b"\x01")
        await until(lambda: microphone.readyState == "closed", "the microphone channel to close")
        assert not viewer.packets[MICROPHONE] and not pc.stand_in.events("default-endpoint")


async def test_a_text_message_on_the_microphone_channel_closes_it(pc, host):
    pc.stand_in.set("cable-installed", True)
    async with host.session() as viewer:
        viewer.open_channel(MICROPHONE_DEMAND)
        microphone = viewer.open_channel(MICROPHONE)
        await until(lambda: microphone.readyState == "open", "the microphone channel")
        # The start byte, but as text.
        microphone.send("\x01")
        await until(lambda: microphone.readyState == "closed", "the microphone channel to close")
        assert not viewer.packets[MICROPHONE] and not pc.stand_in.events("audio-client")


async def test_the_viewer_hears_when_a_program_records_from_the_cable(pc, host):
    async with host.session() as viewer:
        viewer.open_channel(MICROPHONE_DEMAND)
        states = viewer.packets[MICROPHONE_DEMAND]
        await until(lambda: states and states[-1] == b"\x02", "no cable")
        pc.stand_in.set("cable-installed", True)
        await until(lambda: states[-1] == b"\x00", "the cable, with nobody recording")
        pc.stand_in.set("recording-endpoints", ["CABLE Output (VB-Audio Virtual Cable)"])
        await until(lambda: states[-1] == b"\x01", "the demand")
        pc.stand_in.set("recording-endpoints", [])
        # Demand lasts until three checks in a row see nobody.
        await until(lambda: states[-1] == b"\x00", "the demand to end")
        assert b"\x03" not in states
