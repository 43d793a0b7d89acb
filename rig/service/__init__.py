"""A local account and signalling service, for development only.

It keeps everything in memory, and whoever opens its sign-in page may be any user. It shares no
code with the product and checks every token, proof and signature, as a real service would.
docs/service-protocol.md describes what it speaks.
"""

from rig.service.server import Service

__all__ = ["Service"]
