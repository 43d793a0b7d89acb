"""A bare data channel's other end, in a process of its own: it answers one offer read from
stdin with an answer on stdout, and then each message "N" on its channel with N bytes in
32,768-byte messages, as the media library's binary ranges come."""

import asyncio
import json
import sys

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

PACKET = 32_768


async def main():
    loop = asyncio.get_running_loop()
    offer = json.loads(await loop.run_in_executor(None, sys.stdin.readline))
    connection = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    closed = asyncio.Event()

    @connection.on("datachannel")
    def adopt(channel):
        payload = bytes(PACKET)

        @channel.on("message")
        def answer(message):
            left = int(message)
            while left > 0:
                channel.send(payload[: min(left, PACKET)])
                left -= PACKET

        channel.on("close", closed.set)

    await connection.setRemoteDescription(RTCSessionDescription(**offer))
    await connection.setLocalDescription(await connection.createAnswer())
    answer = connection.localDescription
    print(json.dumps({"sdp": answer.sdp, "type": answer.type}), flush=True)
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    await reader.read()  # the end of stdin ends this end too
    await connection.close()


asyncio.run(main())
