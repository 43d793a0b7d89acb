"""File viewers, good and hostile, against the application itself. They need no screen."""

import contextlib
import uuid

import pytest

from rig.pc import wait_for
from rig.pc.app import App
from rig.pc.waiting import PATIENCE
from rig.peers.signalling import Identity
from rig.peers.viewer import FILES_HELLO, Viewer, until

RELAY = "candidate:1 1 udp 16777215 203.0.113.5 5000 typ relay raddr 10.77.0.1 rport 9"
# How an end is traced.
OTHER_REASON, VIEWER_ENDED, INVALID_PACKET, INVALID_SIZE = 0, 2, 5, 15


class Application:
    """Signed in, with remote access on."""

    def __init__(self, pc, service, phone):
        self._pc, self._service, self._phone = pc, service, phone
        self.process = App(pc)
        self.process.sign_in(service)
        hosts = lambda: [d.id for d in list(service.state.devices.values()) if d.hosting]
        self._id = wait_for(hosts, "the PC to be announced")[0]

    @contextlib.asynccontextmanager
    async def line(self):
        """Ends when the host has given the session back."""
        route = await self._phone.request_session(self._id)
        line = await self._phone.join(route)
        yield line
        await until(lambda: route["id"] not in self._service.state.sessions, "the release")
        await line.socket.close()

    @contextlib.asynccontextmanager
    async def viewer(self):
        """The viewer stays until the host has closed its peer."""
        closed = self.traced("peerStopped")
        async with self.line() as line:
            await line.greet(**FILES_HELLO)
            async with Viewer(line) as viewer:
                await viewer.message("fileStatus")
                yield viewer
                await until(lambda: self.traced("peerStopped") > closed, "the session's end")

    def traced(self, text):
        return self._pc.trace().count(text)

    def ends(self):
        marker = "peerFailed value="
        return [int(rest.split()[0]) for rest in self._pc.trace().split(marker)[1:]]


@pytest.fixture
def application(pc, service, phone):
    return Application(pc, service, phone)


async def test_a_session_survives_the_network_and_ends_once(pc, service, application):
    async with application.viewer() as viewer:
        pc.block("meta l4proto udp")
        await until(lambda: len(viewer.signals["offer"]) == 2, "an ICE restart")
        pc.unblock()
        await until(lambda: application.traced("connectionState value=2") == 2, "the reconnection")

        service.cut_connections()
        await until(lambda: application.traced("signalSocketReady") == 2, "a new signal socket")
        await viewer.end()
    assert application.ends() == [VIEWER_ENDED]


async def test_a_hello_must_be_the_admitted_viewers_and_must_not_change(application):
    for forged in {"publicKey": Identity().public_key}, {"sessionID": str(uuid.uuid4())}:
        async with application.line() as line:
            # The service turns the hello back until the host has opened its socket.
            reply = "peer_not_connected"
            while "peer_not_connected" in reply:
                await line.socket.send_json(line.signalling.hello(**FILES_HELLO, **forged))
                reply = str((await line.socket.receive(timeout=PATIENCE)).data)
            assert "hello" not in reply
    assert not application.traced("peerStarting")

    async with application.viewer() as viewer:
        hello = viewer.line.signalling.hello
        await viewer.line.socket.send_json(hello(**FILES_HELLO))
        await viewer.line.send("ping")
        await until(lambda: viewer.signals["pong"], "the pong")
        assert not application.traced("peerStopped")
        await viewer.line.socket.send_json(hello(**FILES_HELLO, windowsVideoFPS=30))

    async with application.viewer() as viewer:
        await viewer.end()
    assert application.ends() == [VIEWER_ENDED]


async def test_an_offence_costs_the_session_and_the_next_viewer_is_taken(application):
    for packet in b" " * 16385, b"[" * 8000 + b"]" * 8000, {"input": "of another type"}:
        async with application.viewer() as viewer:
            viewer.send_raw(packet)
    async with application.viewer() as viewer:
        await viewer.line.send("ice", {"sdp": RELAY, "line": 0})
    assert application.ends() == [INVALID_SIZE, INVALID_PACKET, INVALID_PACKET, OTHER_REASON]
    assert application.process.exit_code() is None
