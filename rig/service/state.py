"""What the service knows, and the checks that every route shares."""

import base64
import hashlib
import secrets
import time
from dataclasses import dataclass, field

from aiohttp import web
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

PROOF_TOLERANCE = 60


class Refusal(Exception):
    def __init__(self, status, word, retry_after=None):
        self.status, self.word, self.retry_after = status, word, retry_after


def demand(condition, status, word):
    if not condition:
        raise Refusal(status, word)
    return condition


def verify(public_key, signature, text):
    try:
        key = Ed25519PublicKey.from_public_bytes(base64.b64decode(public_key, validate=True))
        key.verify(base64.b64decode(signature, validate=True), text.encode())
    except (InvalidSignature, ValueError):
        raise Refusal(401, "invalid_proof")


def bearer(request):
    return request.headers.get("Authorization", "").removeprefix("Bearer ")


@dataclass
class Device:
    id: str
    user: str
    public_key: str
    name: str
    platform: str
    access_token: str = ""
    refresh_token: str = ""
    token_expires_at: int = 0
    revoked: bool = False
    hosting: bool = False
    unattended: bool = False


@dataclass
class Relay:
    """Two ends that may talk to each other."""

    id: str
    viewer_key: str
    expires_at: int
    state: str = "pending"
    sockets: dict = field(default_factory=dict)


@dataclass(kw_only=True)
class Session(Relay):
    host: Device
    viewer: Device


@dataclass
class CodeHost:
    id: str
    token: str
    key: str
    platform: str
    code: str


@dataclass(kw_only=True)
class Room(Relay):
    host: CodeHost
    host_token: str
    viewer_token: str
    # A Mac's signed documents, in the order posted: (side, text).
    packets: list = field(default_factory=list)
    # Another viewer asked the Mac for the room: the viewer's document socket closes with 4001.
    taken: bool = False


@dataclass
class Login:
    id: str
    public_key: str
    name: str
    platform: str
    code: str
    expires_at: int
    state: str = "waiting"
    user: str = ""


class State:
    """Tests read and change all of this from their own thread."""

    def __init__(self):
        self.clock_skew = 0
        self.token_life = 3600
        self.session_life = 90
        self.host_feed_version = 2
        self.directory_feed = True
        # Feeds that open from now on take messages and send none.
        self.silent_feeds = False
        # Changes the order or content of relayed signals: takes one, returns those to deliver now.
        self.tamper = lambda sender, message: [message]
        # How long a room made for a connection code lives, in seconds.
        self.code_room_life = 120
        # Statuses with which the next posts of documents into a room are refused.
        self.room_refusals = []
        # Each post of a document into a room, as (side, time, status).
        self.room_posts = []

        self.challenges = {}
        self.logins = {}
        self.devices = {}
        self.sessions = {}
        self.code_hosts = {}
        self.rooms = {}
        # Served as they are, by path: the update feed and its installers.
        self.update_files = {}
        # What PCs reported, oldest first.
        self.reports = []
        # The last wallpaper thumbnail of each device, as JPEG bytes.
        self.wallpapers = {}
        self._nonces = set()

    def now(self):
        return int(time.time()) + self.clock_skew

    def register(self, user, public_key, name, platform):
        """Signs a device in and returns its token reply."""
        device_id = hashlib.sha256(base64.b64decode(public_key)).hexdigest()
        self.devices[device_id] = Device(device_id, user, public_key, name, platform)
        return self.issue_tokens(self.devices[device_id])

    def issue_tokens(self, device):
        device.access_token, device.refresh_token = secrets.token_hex(24), secrets.token_hex(24)
        device.token_expires_at = self.now() + self.token_life
        return {
            "deviceId": device.id,
            "userId": device.user,
            "accessToken": device.access_token,
            "refreshToken": device.refresh_token,
            "expiresAt": device.token_expires_at,
        }

    async def check_proof(self, request, public_key):
        sent, nonce, proof = (
            demand(request.headers.get(f"X-Device-{name}"), 401, "proof_required")
            for name in ("Time", "Nonce", "Proof")
        )
        digest = hashlib.sha256(await request.read()).hexdigest()
        verify(
            public_key, proof, "\n".join([request.method, request.raw_path, digest, sent, nonce])
        )
        demand(abs(int(sent) - self.now()) <= PROOF_TOLERANCE, 401, "stale_request")
        demand(nonce not in self._nonces, 401, "replayed_request")
        self._nonces.add(nonce)

    async def authorize(self, request, allow_expired=False):
        owners = (d for d in list(self.devices.values()) if d.access_token == bearer(request))
        device = demand(next(owners, None), 401, "invalid_token")
        await self.check_proof(request, device.public_key)
        demand(not device.revoked, 403, "device_revoked")
        demand(allow_expired or self.now() < device.token_expires_at, 401, "token_expired")
        return device

    def live(self, relays):
        return [relay for relay in list(relays.values()) if self.now() < relay.expires_at]


STATE = web.AppKey("state", State)
