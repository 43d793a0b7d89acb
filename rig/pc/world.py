import os
import subprocess


from rig.pc.pc import PC

GATEWAY = "10.77.0.1"
SERVICE_HOST = "service.pelmar.test"


def ip(*commands):
    subprocess.run(["ip", "-batch", "-"], input="\n".join(commands), text=True, check=True)


class World:
    """A private network with no way out, and the PCs on it.

    Entering moves the calling thread into the network, as its gateway. Threads and processes
    started from then on, such as the service and the scripted peers, live there too.
    """

    def __init__(self):
        self.pcs = []
        # PEM certificates that PCs added from now on trust.
        self.trusted_roots = []

    def __enter__(self):
        self._outside = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        os.unshare(os.CLONE_NEWNET)
        ip(
            "link set lo up",
            "link add lan type bridge",
            f"address add {GATEWAY}/24 dev lan",
            "link set lan up",
            # WebRTC gathers no candidates without a default route.
            "route add default dev lan",
        )
        return self

    def __exit__(self, *exception):
        for pc in self.pcs:
            pc.power_off()
        os.setns(self._outside, os.CLONE_NEWNET)
        os.close(self._outside)

    def add_pc(self, name=None, *, screen=(1280, 720), dpi=96, sound=True):
        number = len(self.pcs) + 1
        pc = PC(name or f"pc{number}", f"10.77.0.{10 + number}", screen)
        self.pcs.append(pc)
        ip(
            f"link add pc{number} type veth peer name eth0 netns {pc.pid}",
            f"link set pc{number} master lan up",
        )
        pc.join_network(GATEWAY, {SERVICE_HOST: GATEWAY}, self.trusted_roots)
        pc.start_windows(dpi=dpi, sound=sound)
        pc.registry.set(r"HKLM\SOFTWARE\Pelmar\Deployment", ServiceHost=SERVICE_HOST)
        return pc
