"""A Mac's end of the "file-transfer" channel, written from the wire format: the host's half of
the one-file-at-a-time exchange, over a folder kept in memory."""

import base64
import hashlib
import json
import uuid

from rig.peers.files import CHUNK
from rig.peers.signalling import compact

LISTING = 32


class MacFiles:
    """Lists and sends the files of `folder` (name to bytes) and keeps what the viewer sends in
    `received`. Every message is kept, both ways, in `log` as ("in" or "out", kind, fields)."""

    def __init__(self, channel, folder=None):
        self._channel = channel
        self.folder = dict(folder or {})
        self.received = {}
        self.log = []
        # What broke the exchange on this side; a scenario expects none.
        self.errors = []
        # With a text, every offer of the viewer's is answered with that failure.
        self.refusal = None
        self._sending = None
        self._receiving = None
        channel.on("message", self._take)

    def kinds(self, direction):
        return [kind for way, kind, _ in self.log if way == direction]

    def _send(self, kind, *fields):
        message = {kind: {f"_{n}": field for n, field in enumerate(fields)}}
        self.log.append(("out", kind, message[kind]))
        self._channel.send(compact(message))

    def _take(self, data):
        try:
            ((kind, fields),) = json.loads(data).items()
            self.log.append(("in", kind, fields))
            getattr(self, f"_on_{kind}")(fields)
        except Exception as error:
            self.errors.append(repr(error))

    def _on_list(self, _):
        names = sorted(self.folder)
        for start in range(0, max(len(names), 1), LISTING):
            entries = [{"id": n, "size": len(self.folder[n])} for n in names[start:][:LISTING]]
            self._send("listing", entries)

    def _on_get(self, fields):
        name = fields["_0"]
        data = self.folder[name]
        self._sending = {
            "id": str(uuid.uuid4()).upper(),
            "name": name,
            "size": len(data),
            "sha256": hashlib.sha256(data).hexdigest(),
        }
        self._send("offer", self._sending)

    def _on_ready(self, fields):
        self._next(fields)

    def _on_ack(self, fields):
        self._next(fields)

    def _next(self, fields):
        sending = self._sending
        assert sending and fields["_0"] == sending["id"], fields
        data, offset = self.folder[sending["name"]], fields["_1"]
        if offset == len(data):
            self._send("finish", sending["id"])
        else:
            piece = base64.b64encode(data[offset : offset + CHUNK]).decode()
            self._send("chunk", sending["id"], offset, piece)

    def _on_complete(self, fields):
        assert self._sending and fields["_0"] == self._sending["id"], fields
        self._sending = None

    def _on_offer(self, fields):
        offer = fields["_0"]
        if self.refusal:
            return self._send("failure", self.refusal)
        self._receiving = {**offer, "data": b""}
        self._send("ready", offer["id"], 0)

    def _on_chunk(self, fields):
        receiving = self._receiving
        assert receiving and fields["_0"] == receiving["id"], fields
        assert fields["_1"] == len(receiving["data"]), (fields["_1"], len(receiving["data"]))
        piece = base64.b64decode(fields["_2"], validate=True)
        assert 1 <= len(piece) <= CHUNK
        receiving["data"] += piece
        self._send("ack", receiving["id"], len(receiving["data"]))

    def _on_finish(self, fields):
        receiving, self._receiving = self._receiving, None
        assert receiving and fields["_0"] == receiving["id"], fields
        data = receiving["data"]
        assert len(data) == receiving["size"], (len(data), receiving["size"])
        assert hashlib.sha256(data).hexdigest() == receiving["sha256"].lower()
        self.received[receiving["name"]] = data
        self._send("complete", receiving["id"])

    def _on_cancel(self, _):
        self._sending = self._receiving = None

    def _on_failure(self, _):
        self._sending = self._receiving = None
