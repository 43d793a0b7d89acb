"""The update feed and its downloads, signed with a key that each test makes and throws away."""

import base64
import hashlib
import json

from aiohttp import web
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from rig.service.state import STATE

routes = web.RouteTableDef()
FEED_PATH = "/updates/windows-beta.json"


@routes.get(FEED_PATH)
@routes.get("/downloads/{name}")
async def serve(request):
    body = request.app[STATE].update_files.get(request.path)
    if body is None:
        raise web.HTTPNotFound()
    return web.Response(body=body, content_type="application/octet-stream")


class UpdateKey:
    def __init__(self):
        self._private = Ed25519PrivateKey.generate()

    @property
    def public_text(self):
        raw = self._private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        return base64.b64encode(raw).decode()

    def envelope(self, manifest):
        body = json.dumps(manifest, separators=(",", ":")).encode()
        signature = self._private.sign(body)
        document = {"body": base64.b64encode(body).decode()}
        document["signature"] = base64.b64encode(signature).decode()
        return json.dumps(document).encode()


def manifest_for(version, installer):
    return {
        "schema": 1,
        "product": "pelmar-windows-x64",
        "version": version,
        "path": f"/downloads/PelmarWindows-{version}-x64-Setup.exe",
        "sha256": hashlib.sha256(installer).hexdigest(),
        "size": len(installer),
    }


def publish(service, key, version, installer, document=None):
    """Offers `installer` as `version`. Returns the manifest; `document` replaces the feed."""
    manifest = manifest_for(version, installer)
    files = service.state.update_files
    files.clear()
    files[manifest["path"]] = installer
    files[FEED_PATH] = document if document is not None else key.envelope(manifest)
    return manifest
