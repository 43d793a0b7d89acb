"""A viewer's identity, hello and signed envelopes."""

import base64
import hashlib
import json
import uuid

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey


def encode(data):
    return base64.b64encode(data).decode()


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()


def key_id(public_key):
    return hashlib.sha256(base64.b64decode(public_key)).hexdigest()


def sign_signal(identity, session_id, peer, sequence, kind, payload):
    """One signal for the peer whose hello is `peer`, signed by `identity`."""
    body = {
        "sessionID": session_id,
        "recipient": key_id(peer["publicKey"]),
        "nonce": peer["nonce"],
        "sequence": sequence,
        "kind": kind,
        "payload": encode(compact(payload)),
    }
    text = compact(body)
    return {"body": encode(text), "signature": identity.sign(text)}


def open_signal(signed, peer, address):
    """Checks a signal from the peer whose hello is `peer`, sent to `address` (session id, nonce,
    device id). Returns (sequence, kind, payload)."""
    text, signature = (base64.b64decode(signed[k]) for k in ("body", "signature"))
    Ed25519PublicKey.from_public_bytes(base64.b64decode(peer["publicKey"])).verify(signature, text)
    body = json.loads(text)
    sent_to = body["sessionID"], body["nonce"], body["recipient"]
    assert sent_to == address, sent_to
    return body["sequence"], body["kind"], json.loads(base64.b64decode(body["payload"]) or "null")


class Identity:
    def __init__(self):
        self._key = Ed25519PrivateKey.generate()
        self.public_key = encode(self._key.public_key().public_bytes_raw())
        self.id = key_id(self.public_key)

    def sign(self, data):
        return encode(self._key.sign(data))


class Signalling:
    """The viewer's end of one session."""

    def __init__(self, identity, session_id):
        self.identity = identity
        self.session_id = session_id.upper()
        self.nonce = str(uuid.uuid4()).upper()
        self.host = None
        self._sent = 0

    def hello(self, **options):
        fixed = {"sessionID": self.session_id, "nonce": self.nonce, "name": "Scripted viewer"}
        return {"hello": {"_0": {**fixed, "publicKey": self.identity.public_key, **options}}}

    def take_host_hello(self, message):
        self.host = message["hello"]["_0"]
        assert self.host["sessionID"] == self.session_id

    def seal(self, kind, payload=None, **overrides):
        self._sent += 1
        body = {
            "sessionID": self.session_id,
            "recipient": key_id(self.host["publicKey"]),
            "nonce": self.host["nonce"],
            "sequence": self._sent,
            "kind": kind,
            "payload": encode(compact(payload)),
        }
        text = compact({**body, **overrides})
        return {"signed": {"_0": {"body": encode(text), "signature": self.identity.sign(text)}}}

    def open(self, message):
        """Checks one of the host's envelopes and returns (sequence, kind, payload)."""
        text, signature = (
            base64.b64decode(message["signed"]["_0"][k]) for k in ("body", "signature")
        )
        host_key = Ed25519PublicKey.from_public_bytes(base64.b64decode(self.host["publicKey"]))
        host_key.verify(signature, text)
        body = json.loads(text)
        assert text == compact(body) and len(body) == 6
        address = body["sessionID"], body["nonce"], body["recipient"]
        assert address == (self.session_id, self.nonce, self.identity.id)
        return (
            body["sequence"],
            body["kind"],
            json.loads(base64.b64decode(body["payload"]) or "null"),
        )
