"""Simulated Windows PCs on a private network."""

from rig.pc.pc import PC
from rig.pc.waiting import wait_for
from rig.pc.world import GATEWAY, SERVICE_HOST, World

__all__ = ["GATEWAY", "PC", "SERVICE_HOST", "World", "wait_for"]
