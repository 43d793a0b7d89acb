"""The two kinds of WebSocket: a feed that pushes a changing list, and a relay."""

import asyncio
import json

from aiohttp import WSMsgType, web

from rig.service.state import STATE

TICK = 0.05


async def accept(request):
    socket = web.WebSocketResponse()
    await socket.prepare(request)
    return socket


async def ticks(socket):
    """Each message until the socket closes, and None at once and whenever it is quiet."""
    yield None
    while True:
        try:
            message = await socket.receive(TICK)
        except asyncio.TimeoutError:
            yield None
            continue
        if message.type != WSMsgType.TEXT:
            return
        yield json.loads(message.data)


async def push_feed(request, current, frames, heartbeat=None, end=lambda: None):
    """Sends `frames(list, sequence)` whenever `current()` changes, until `end()` gives an error
    word. Other messages than heartbeats go to the request's record."""
    silent = request.app[STATE].silent_feeds
    socket = await accept(request)
    sent, sequence = None, 0
    async for message in ticks(socket):
        if silent:
            continue
        if word := end():
            await socket.send_json({"error": word})
            break
        if message == {"heartbeat": heartbeat}:
            await socket.send_json({**message, "ok": True})
        elif message:
            request["record"].messages.append(message)
        if (latest := current()) != sent:
            sent, sequence = latest, sequence + 1
            for frame in frames(latest, sequence):
                await socket.send_json(frame)
    await socket.close()
    return socket


async def relay_signals(request, relays, relay, side):
    state = request.app[STATE]
    socket = relay.sockets[side] = await accept(request)
    async for message in ticks(socket):
        if relay.id not in relays:
            break
        other = relay.sockets.get("viewer" if side == "host" else "host")
        if message and (other is None or other.closed):
            await socket.send_json({"error": "peer_not_connected"})
        elif message:
            for signal in state.tamper(side, message):
                await other.send_json(signal)
    await socket.close()
    return socket
