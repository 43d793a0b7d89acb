import os
import shutil
import signal
import subprocess
from pathlib import Path

from PIL import Image

from rig.pc import template
from rig.pc.agent import Agent, Registry, Window, list_windows
from rig.pc.steering import Steering
from rig.pc.waiting import PATIENCE, wait_for

BUILD = Path(__file__).parents[2] / "build"
PROGRAM_FOLDER = r"C:\Program Files\Pelmar"
APP_DATA = rf"C:\users\{template.USER}\AppData\Local\PelmarWindows"

ENVIRONMENT = {
    **template.ENVIRONMENT,
    "WINEDEBUG": os.environ.get("WINEDEBUG", "-all"),
    "WINEPREFIX": "/run/pc/prefix",
    "HOME": "/run/pc/home",
    "XDG_RUNTIME_DIR": "/run/pc/home",
    "XDG_CACHE_HOME": "/opt/rig/cache",
    "PULSE_SERVER": "unix:/run/pc/pulse",
    "DISPLAY": ":0",
    "LP_NUM_THREADS": "2",
}


def linux_mappings(process):
    """[(start, end, name, anonymous bytes, swapped bytes)] of a Linux process, from its smaps."""
    mappings = []
    for line in (process / "smaps").read_text().splitlines():
        words = line.split()
        if words and "-" in words[0] and not words[0].endswith(":"):
            start, end = (int(bound, 16) for bound in words[0].split("-"))
            mappings.append([start, end, " ".join(words[5:]), 0, 0])
        elif words[:1] == ["Anonymous:"]:
            mappings[-1][3] = int(words[1]) * 1024
        elif words[:1] == ["Swap:"]:
            mappings[-1][4] = int(words[1]) * 1024
    return [tuple(mapping) for mapping in mappings]


PAGE = 4096


def resident_pages(process, ranges):
    """How many bytes of these address ranges of a Linux process are private pages in memory or
    in swap, from its pagemap (file pages and shared memory are left out)."""
    count = 0
    with open(process / "pagemap", "rb") as pagemap:
        for start, end in ranges:
            pagemap.seek(start // PAGE * 8)
            entries = memoryview(pagemap.read((end - start) // PAGE * 8)).cast("Q")
            count += sum(1 for entry in entries if entry >> 62 and not entry >> 61 & 1)
    return count * PAGE


def memory_of(process, regions):
    """A Wine process's memory. "private_bytes" is what Windows counts as its private bytes: the
    committed private regions (heaps, stacks, VirtualAlloc blocks), whatever of them is in
    memory; "resident_private_bytes" the part of them that Linux holds in memory or swap. Beside
    them, Linux's anonymous memory that lies outside those regions is Wine's own: glibc's main heap
    ("linux_heap_bytes") and the rest ("linux_other_bytes": the Linux libraries' mappings and
    Wine's copies of loaded images)."""
    private = [(base, base + size) for base, size, kind in regions if kind == "private"]
    resident = resident_pages(process, private)
    mappings = linux_mappings(process)
    heap = sum(anonymous + swapped for *_, name, anonymous, swapped in mappings if name == "[heap]")
    everything = sum(anonymous + swapped for *_, anonymous, swapped in mappings)
    return {
        "private_bytes": sum(end - start for start, end in private),
        "resident_private_bytes": resident,
        "linux_heap_bytes": heap,
        "linux_other_bytes": everything - resident - heap,
    }


class PC:
    """A simulated Windows PC: its own disk, registry, screen, speakers, processes and address.
    World.add_pc makes one."""

    def __init__(self, name, address, screen):
        self.name = name
        self.address = address
        self.screen = screen
        self._processes = []
        self._boot = subprocess.Popen(
            ["unshare", "--net", "--mount", "--uts", "--ipc", "--pid", "--kill-child"]
            + ["--mount-proc", Path(__file__).with_name("boot"), template.prepare()]
            + ["{}x{}".format(*screen)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env=ENVIRONMENT,
        )
        if not self._boot.stdout.readline():
            raise RuntimeError(f"{name} did not boot")
        # The PC's process 1, as this process sees it.
        self.pid = int(Path(f"/proc/{self._boot.pid}/task/{self._boot.pid}/children").read_text())
        self.folder = Path(f"/proc/{self.pid}/root/run/pc")
        self.stand_in = Steering(self.folder / "steering")
        self._log = open(self.folder / "output.log", "ab")

    def join_network(self, gateway, hosts, trusted_roots):
        names = {"localhost": "127.0.0.1", self.name: self.address, **hosts}
        (self.folder / "hosts").write_text("".join(f"{a} {n}\n" for n, a in names.items()))
        (self.folder / "certificates/ca-certificates.crt").write_bytes(b"".join(trusted_roots))
        self.shell(
            f"hostname {self.name} && ip address add {self.address}/24 dev eth0"
            f" && ip link set eth0 up && ip route add default via {gateway}"
        )

    def start_windows(self, dpi, sound):
        self.path(PROGRAM_FOLDER).mkdir()
        for file in BUILD.glob("*/*"):
            if file.parent.name in ("bin", "rig", "tests") and file.suffix in (".exe", ".dll"):
                (self.path(PROGRAM_FOLDER) / file.name).symlink_to(file)
        self.path(r"C:\windows\system32\audioses.dll").symlink_to(BUILD / "rig/audioses.dll")
        # These are read once, as the desktop starts.
        with open(self.folder / "prefix/user.reg", "a") as registry:
            registry.write(
                '\n[Software\\\\Wine\\\\Explorer\\\\Desktops]\n"shell"="{}x{}"\n'.format(
                    *self.screen
                )
                + f'\n[Control Panel\\\\Desktop]\n"LogPixels"=dword:{dpi:08x}\n'
            )
        if sound:
            self._start_sound()
        self.spawn("python3", Path(__file__).with_name("codec_server.py"))
        self.shell("wineserver --persistent")
        self.agent = self.start_probe("agent")
        self.registry = Registry(self.agent)
        self.windows()

    def _start_sound(self):
        self.spawn(
            *["pulseaudio", "-n", "--exit-idle-time=-1", "--disable-shm", "--log-level=error"],
            *["-L", "module-null-sink sink_name=speakers rate=48000 norewinds=1"],
            # A second output, for the user to switch to.
            *[
                "-L",
                "module-null-sink sink_name=headphones rate=48000 norewinds=1"
                " sink_properties=device.description=Headphones",
            ],
            *["-L", "module-null-source source_name=microphone"],
            # The virtual cable: what plays into its input can be recorded from its output.
            *[
                "-L",
                "module-null-sink sink_name=cable rate=48000 norewinds=1 sink_properties="
                "'device.description=\"CABLE Input (VB-Audio Virtual Cable)\"'",
            ],
            *[
                "-L",
                "module-remap-source master=cable.monitor source_name=cable_output"
                " source_properties='device.description=\"CABLE Output (VB-Audio Virtual Cable)\"'",
            ],
            *["-L", "module-native-protocol-unix auth-anonymous=1 socket=/run/pc/pulse"],
        )
        wait_for((self.folder / "pulse").exists, "the sound server", interval=0.01)
        self.shell("pactl set-default-sink speakers && pactl set-default-source microphone")

    def play(self, wav, device="speakers"):
        """Plays a WAV file on one of the PC's sound devices, as another program would. Returns
        a function that stops it."""
        shutil.copy(wav, self.folder / Path(wav).name)
        entry = self.spawn("paplay", f"--device={device}", f"/run/pc/{Path(wav).name}")

        def stop():
            # The player must end before nsenter: an orphan of the PC would never be reaped.
            children = Path(f"/proc/{entry.pid}/task/{entry.pid}/children")
            for child in children.read_text().split() if children.exists() else []:
                os.kill(int(child), signal.SIGTERM)
            entry.wait()

        return stop

    def record(self, device, seconds, rate=16_000, channels=1):
        """What a program recording from a sound device hears: interleaved 16-bit samples."""
        entry = self.spawn(
            *["parec", f"--device={device}", "--raw", "--format=s16le", f"--rate={rate}"],
            f"--channels={channels}",
            stdout=subprocess.PIPE,
            encoding=None,
            errors=None,
        )
        data = entry.stdout.read(int(seconds * rate) * 2 * channels)
        children = Path(f"/proc/{entry.pid}/task/{entry.pid}/children")
        for child in children.read_text().split() if children.exists() else []:
            os.kill(int(child), signal.SIGTERM)
        entry.wait()
        return data

    def power_off(self):
        if self._boot.poll() is None:
            # The kernel ends every process of a PID namespace with its first.
            os.kill(self.pid, signal.SIGKILL)
        for process in [*self._processes, self._boot]:
            process.wait()
        self._log.close()

    # Programs

    def spawn(self, *command, **options):
        """Starts a Linux program inside the PC. Output goes to output.log unless redirected."""
        defaults = {"stdin": subprocess.DEVNULL, "stdout": self._log, "stderr": self._log}
        process = subprocess.Popen(
            ["nsenter", "--target", str(self.pid), "--net", "--mount", "--uts", "--ipc", "--pid"]
            + ["--wdns=/run/pc/prefix/drive_c", *map(str, command)],
            env={**ENVIRONMENT, **options.pop("env", {})},
            **{"encoding": "utf-8", "errors": "replace", **defaults, **options},
        )
        self._processes.append(process)
        return process

    def shell(self, script):
        process = self.spawn("bash", "-c", script)
        if process.wait(PATIENCE) != 0:
            raise RuntimeError(f"{script} failed on {self.name}:\n{self.output()}")

    def start(self, program, *arguments, **options):
        """Starts a Windows program: one of the build's by its name, or any by its Windows path."""
        installed = rf"{PROGRAM_FOLDER}\{program.removesuffix('.exe')}.exe"
        if "\\" not in program and self.path(installed).exists():
            program = installed
        return self.spawn("wine", program, *arguments, **options)

    def run(self, program, *arguments, timeout=PATIENCE, input=None, **options):
        """Runs a Windows program to its end. Linux sees only the low 8 bits of its exit code."""
        pipes = {"stdin": subprocess.PIPE, "stdout": subprocess.PIPE}
        process = self.start(program, *arguments, **{**pipes, **options})
        output, _ = process.communicate(input, timeout)
        return subprocess.CompletedProcess(process.args, process.returncode, output)

    def start_probe(self, program):
        """Starts a program that serves requests with rig/windows/agent/serve.h."""
        return Agent(self.start(program, stdin=subprocess.PIPE, stdout=subprocess.PIPE))

    def kill(self, windows_pid, exit_code=1):
        self.agent.call("terminate_process", pid=windows_pid, exit_code=exit_code)

    def linux_process(self, command_line):
        """The Wine process in this PC's /proc that runs a command line."""
        wanted = " ".join(command_line.replace('"', "").split())
        found = []
        for process in Path(f"/proc/{self.pid}/root/proc").glob("[0-9]*"):
            try:
                words = " ".join((process / "cmdline").read_text().replace("\0", " ").split())
            except (FileNotFoundError, ProcessLookupError):
                continue
            if words == wanted:
                found.append(process)
        if len(found) != 1:
            raise RuntimeError(f"{len(found)} Linux processes run {wanted}")
        return found[0]

    def process_metrics(self, windows_pid, command_line):
        """What a running process holds: {"handles", "threads"} as Windows counts them, and its
        memory (memory_of) from its regions as Windows sees them and from the Wine process with
        that command line in this PC's /proc, since Wine reports no private bytes. None once it
        has ended."""
        metrics = self.agent.call("process_metrics", pid=windows_pid)
        regions = self.agent.call("memory_regions", pid=windows_pid) if metrics else None
        if regions is None:
            return None
        try:
            return {**metrics, **memory_of(self.linux_process(command_line), regions)}
        except (FileNotFoundError, ProcessLookupError):
            return None

    def install(self, file):
        """Copies a file beside the programs and returns its Windows path."""
        target = rf"{PROGRAM_FOLDER}\{Path(file).name}"
        self.path(target).unlink(missing_ok=True)
        shutil.copy(file, self.path(target))
        return target

    # Files

    def path(self, windows_path):
        """Where this process finds a file on drive C. Letter case matters here."""
        return self.folder / "prefix/drive_c" / windows_path[3:].replace("\\", "/")

    @property
    def app_data(self):
        return self.path(APP_DATA)

    def trace(self):
        """The text of connection-trace.log so far."""
        log = self.app_data / "connection-trace.log"
        return log.read_text(errors="replace") if log.exists() else ""

    def output(self):
        return (self.folder / "output.log").read_text(errors="replace")

    def save_evidence(self, folder):
        folder.mkdir(parents=True, exist_ok=True)
        self.screenshot().save(folder / "screen.png")
        logs = [self.folder / "output.log", self.folder / "steering/events"]
        for file in logs + [f for f in self.app_data.glob("*") if f.suffix != ".dpapi"]:
            if file.is_file():
                shutil.copyfile(file, folder / file.name)

    # Screen, mouse and keyboard

    def screenshot(self, window=None):
        width, height = self.screen
        pixels = (self.folder / "Xvfb_screen0").read_bytes()[-width * height * 4 :]
        image = Image.frombuffer("RGB", self.screen, pixels, "raw", "BGRX", 0, 1)
        return image.crop(window.rect) if window else image

    def settled_screenshot(self, window=None):
        """A screenshot once the painting has stopped."""
        shots = [None]

        def unchanged():
            shots.append(self.screenshot(window))
            return shots.pop(0) == shots[0]

        wait_for(unchanged, "the screen to settle", interval=0.5)
        return shots[0]

    def paint(self, image):
        """Puts a picture of the screen's size straight on the screen, until windows redraw."""
        pixels = image.convert("RGB").tobytes("raw", "BGRX")
        with open(self.folder / "Xvfb_screen0", "r+b") as screen:
            screen.seek(-len(pixels), os.SEEK_END)
            screen.write(pixels)

    def windows(self, **wanted):
        """The top-level windows, or those whose attributes have the given values."""
        return list_windows(self.agent, 0, wanted)

    def wait_for_window(self, timeout=PATIENCE, **wanted):
        wanted = {"visible": True, **wanted}
        return wait_for(lambda: self.windows(**wanted), f"a window with {wanted}", timeout)[0]

    def focused_window(self):
        entry = self.agent.call("focused_window")
        return entry and Window(self.agent, **entry)

    def xdotool(self, *words):
        """Real input events, as from the PC's own mouse and keyboard."""
        if self.spawn("xdotool", *words).wait(PATIENCE) != 0:
            raise RuntimeError(f"xdotool {words} failed:\n{self.output()}")

    def click(self, target, button=1, repeat=1):
        """Clicks a Window in its middle, or a point of the screen."""
        x, y = target.centre if isinstance(target, Window) else target
        self.xdotool("mousemove", x, y, "click", "--repeat", repeat, "--delay", 20, button)

    def press(self, *keys):
        """Keys by their X names, such as "Tab" or "ctrl+a"."""
        self._keyboard_to_the_foreground()
        self.xdotool("key", *keys)

    def type(self, text):
        self._keyboard_to_the_foreground()
        self.xdotool("type", "--", text)

    def _keyboard_to_the_foreground(self):
        """Windows sends what is typed to the foreground window's thread. Wine's desktop leaves the
        X focus where it went when a window was hidden, also after that window is shown and made
        the foreground again, and keys would go to another program."""
        window = self.agent.call("foreground_x_window")
        if window:
            self.xdotool("windowfocus", window)

    # Network

    def block(self, match):
        """Drops packets in both directions that an nftables match selects, such as
        "meta l4proto udp", until `unblock`."""
        chains = "".join(
            f"chain {hook} {{ type filter hook {hook} priority 0; "
            f"meta {side} eth0 {match} drop; }}; "
            for hook, side in (("input", "iifname"), ("output", "oifname"))
        )
        self.shell(f"nft 'table inet cut {{ {chains} }}'")

    def unblock(self):
        self.shell("nft flush ruleset")
