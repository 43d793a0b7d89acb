"""A home gateway's port mapping services, as a PC on the rig's network sees them: PCP (RFC 6887)
and NAT-PMP (RFC 6886) on UDP port 5351 of its own address, and a UPnP Internet Gateway Device.
The scripted ones only keep a table, so that a scenario can give any answer; `Miniupnpd` runs a
real gateway's daemon, whose rules forward."""

import http.server
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from rig.pc.waiting import PATIENCE, wait_for
from rig.pc.world import ip

PORT = 5351
PCP_VERSION, NATPMP_VERSION = 2, 0
MAP, RESPONSE = 1, 0x80
UDP = 17
# Result codes of PCP, then of NAT-PMP.
UNSUPP_VERSION, MALFORMED_REQUEST, UNSUPP_OPCODE, ADDRESS_MISMATCH = 1, 3, 4, 12
NATPMP_UNSUPPORTED_VERSION, NATPMP_UNSUPPORTED_OPCODE = 1, 5
MAPPED_PREFIX = bytes(10) + b"\xff\xff"


class Gateway:
    """Answers PCP, NAT-PMP or both, granting at most `lease` seconds from its public address.
    Each request that it understood lands in `requests` as (protocol, client, internal port,
    lifetime asked for, external port answered)."""

    def __init__(self, address, public, protocols=("pcp", "natpmp"), lease=120, foreign=False):
        self.address, self.public = address, public
        # Answers PCP as if to another client's request: with another nonce.
        self.foreign = foreign
        self.protocols, self.lease = set(protocols), lease
        self.requests = []
        self._table = {}  # (client, internal port) -> external port
        self._next_port = 40000
        self._started = time.monotonic()
        self._lock = threading.Lock()

    def __enter__(self):
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._socket.bind((self.address, PORT))
        # Closing the socket does not wake a thread that waits on it.
        self._socket.settimeout(0.1)
        self._closing = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exception):
        self._closing.set()
        self._thread.join()
        self._socket.close()

    def seen(self, protocol=None):
        with self._lock:
            return [r for r in self.requests if protocol in (None, r[0])]

    def _serve(self):
        while not self._closing.is_set():
            try:
                request, (client, port) = self._socket.recvfrom(2048)
            except TimeoutError:
                continue
            answer = self._answer(request, client)
            if answer:
                self._socket.sendto(answer, (client, port))

    def _epoch(self):
        return int(time.monotonic() - self._started)

    def _answer(self, request, client):
        if len(request) < 2:
            return None
        if request[0] == PCP_VERSION and "pcp" in self.protocols:
            return self._pcp(request, client)
        if request[0] == NATPMP_VERSION and "natpmp" in self.protocols:
            return self._natpmp(request, client)
        if "natpmp" in self.protocols:
            # RFC 6886: an unknown version gets the NAT-PMP error with the highest version known.
            return struct.pack(
                "!BBHI",
                NATPMP_VERSION,
                RESPONSE | request[1],
                NATPMP_UNSUPPORTED_VERSION,
                self._epoch(),
            )
        if "pcp" in self.protocols and len(request) >= 24:
            return self._pcp_error(request, UNSUPP_VERSION)
        return None

    def _pcp_error(self, request, result):
        head = struct.pack(
            "!BBBBII", PCP_VERSION, RESPONSE | (request[1] & 0x7F), 0, result, 0, self._epoch()
        )
        return head + bytes(12) + request[24:60]

    def _pcp(self, request, client):
        if len(request) < 24 or len(request) > 1100 or len(request) % 4:
            return None
        if request[1] & RESPONSE:
            return None
        if request[1] != MAP:
            return self._pcp_error(request, UNSUPP_OPCODE)
        if len(request) < 60:
            return self._pcp_error(request, MALFORMED_REQUEST)
        lifetime = struct.unpack("!I", request[4:8])[0]
        if request[8:20] != MAPPED_PREFIX or socket.inet_ntoa(request[20:24]) != client:
            return self._pcp_error(request, ADDRESS_MISMATCH)
        nonce, protocol = request[24:36], request[36]
        internal, suggested = struct.unpack("!HH", request[40:44])
        if protocol != UDP or internal == 0:
            return self._pcp_error(request, MALFORMED_REQUEST)
        external, granted = self._map(client, internal, suggested, lifetime)
        self._note("pcp", client, internal, lifetime, external)
        head = struct.pack("!BBBBII", PCP_VERSION, RESPONSE | MAP, 0, 0, granted, self._epoch())
        body = nonce + bytes([UDP, 0, 0, 0]) + struct.pack("!HH", internal, external)
        if self.foreign:
            body = bytes(b ^ 0x5A for b in nonce) + body[12:]
        return head + bytes(12) + body + MAPPED_PREFIX + socket.inet_aton(self.public)

    def _natpmp(self, request, client):
        opcode = request[1]
        if opcode == 0 and len(request) == 2:
            return struct.pack(
                "!BBHI", NATPMP_VERSION, RESPONSE, 0, self._epoch()
            ) + socket.inet_aton(self.public)
        if opcode not in (1, 2):
            return struct.pack(
                "!BBHI", NATPMP_VERSION, RESPONSE | opcode, NATPMP_UNSUPPORTED_OPCODE, self._epoch()
            )
        if len(request) != 12:
            return None
        internal, suggested, lifetime = struct.unpack("!HHI", request[4:12])
        if opcode != 1:
            return struct.pack(
                "!BBHI", NATPMP_VERSION, RESPONSE | opcode, NATPMP_UNSUPPORTED_OPCODE, self._epoch()
            )
        external, granted = self._map(client, internal, suggested, lifetime)
        self._note("natpmp", client, internal, lifetime, external)
        return struct.pack(
            "!BBHIHHI", NATPMP_VERSION, RESPONSE | 1, 0, self._epoch(), internal, external, granted
        )

    def _map(self, client, internal, suggested, lifetime):
        """A lifetime of 0 deletes; the answer then carries the port it had."""
        with self._lock:
            key = (client, internal)
            if lifetime == 0:
                return self._table.pop(key, suggested), 0
            if key not in self._table:
                taken = set(self._table.values())
                port = suggested if suggested and suggested not in taken else self._next_port
                while port in taken:
                    port += 1
                self._next_port = max(self._next_port, port + 1)
                self._table[key] = port
            return self._table[key], min(lifetime, self.lease)

    def _note(self, *request):
        with self._lock:
            self.requests.append(request)


SSDP_GROUP, SSDP_PORT = "239.255.255.250", 1900
IGD_SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:{version}"
# UPnP error codes.
INVALID_ACTION, NO_SUCH_ENTRY, CONFLICT = 401, 714, 718


class UpnpGateway:
    """A UPnP IGD: answers SSDP searches on the network and serves its description and the
    WANIPConnection actions over HTTP. `location_host` and `control_host` put its description
    or its control URL on another address than its own. Version 1 does not know
    AddAnyPortMapping. Each request lands in `requests`: ("search", client, search target) for
    SSDP and ("answer", client, search target) once answered, ("get", client, path) for HTTP, and (action, client, internal port, lease asked for,
    external port) for SOAP."""

    def __init__(
        self,
        address,
        public,
        lease=120,
        version=2,
        location_host=None,
        control_host=None,
        http_port=5000,
    ):
        self.address, self.public, self.lease, self.version = address, public, lease, version
        self.service = IGD_SERVICE.format(version=version)
        self.location_host = location_host or address
        self.control_host = control_host
        self.http_port = http_port
        self.requests = []
        self._table = {}  # external port -> (client, internal port, description, lease)
        self._lock = threading.Lock()

    def __enter__(self):
        self._closing = threading.Event()
        self._ssdp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._ssdp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._ssdp.bind(("", SSDP_PORT))
        self._ssdp.setsockopt(
            socket.IPPROTO_IP,
            socket.IP_ADD_MEMBERSHIP,
            socket.inet_aton(SSDP_GROUP) + socket.inet_aton(self.address),
        )
        self._ssdp.settimeout(0.1)
        gateway = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *arguments):
                pass

            def do_GET(self):
                gateway._note("get", self.client_address[0], self.path)
                if self.path != "/rootDesc.xml":
                    return self._reply(404, b"")
                self._reply(200, gateway._description().encode())

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                action = self.headers.get("SOAPAction", "").strip('"').rpartition("#")[2]
                status, answer = gateway._control(action, body.decode(), self.client_address[0])
                self._reply(status, answer.encode())

            def _reply(self, status, body):
                self.send_response(status)
                self.send_header("Content-Type", 'text/xml; charset="utf-8"')
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        # Reachable on every address of the gateway, so that a URL on another address of the
        # network would work if it were followed.
        self._http = http.server.ThreadingHTTPServer(("", self.http_port), Handler)
        self._threads = [
            threading.Thread(target=self._serve_ssdp, daemon=True),
            threading.Thread(target=self._http.serve_forever, args=(0.1,), daemon=True),
        ]
        for thread in self._threads:
            thread.start()
        return self

    def __exit__(self, *exception):
        self._closing.set()
        self._http.shutdown()
        for thread in self._threads:
            thread.join()
        self._http.server_close()
        self._ssdp.close()

    def seen(self, kind=None):
        with self._lock:
            return [r for r in self.requests if kind in (None, r[0])]

    def mappings(self):
        with self._lock:
            return dict(self._table)

    def _note(self, *request):
        with self._lock:
            self.requests.append(request)

    def _serve_ssdp(self):
        while not self._closing.is_set():
            try:
                request, client = self._ssdp.recvfrom(2048)
            except TimeoutError:
                continue
            lines = request.decode(errors="replace").split("\r\n")
            if not lines[0].startswith("M-SEARCH"):
                continue
            headers = dict(
                (name.strip().upper(), value.strip())
                for name, _, value in (line.partition(":") for line in lines[1:])
                if name
            )
            target = headers.get("ST", "")
            self._note("search", client[0], target)
            device = f"urn:schemas-upnp-org:device:InternetGatewayDevice:{self.version}"
            if target not in ("ssdp:all", "upnp:rootdevice", device, self.service):
                continue
            answer = (
                "HTTP/1.1 200 OK\r\n"
                "CACHE-CONTROL: max-age=120\r\n"
                f"ST: {target}\r\n"
                f"USN: uuid:7e1c0c9a-0000-4000-8000-00000000a001::{target}\r\n"
                "EXT:\r\n"
                "SERVER: Linux UPnP/1.1 Gateway/1.0\r\n"
                f"LOCATION: http://{self.location_host}:{self.http_port}/rootDesc.xml\r\n\r\n"
            )
            self._ssdp.sendto(answer.encode(), client)
            self._note("answer", client[0], target)

    def _description(self):
        control = "/ctl/IPConn"
        if self.control_host:
            control = f"http://{self.control_host}:{self.http_port}{control}"
        v = self.version
        return (
            '<?xml version="1.0"?>'
            '<root xmlns="urn:schemas-upnp-org:device-1-0">'
            "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
            f"<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:{v}</deviceType>"
            "<friendlyName>Gateway</friendlyName>"
            "<UDN>uuid:7e1c0c9a-0000-4000-8000-00000000a001</UDN><deviceList><device>"
            f"<deviceType>urn:schemas-upnp-org:device:WANDevice:{v}</deviceType>"
            "<UDN>uuid:7e1c0c9a-0000-4000-8000-00000000a002</UDN><serviceList><service>"
            "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
            "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>"
            "<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL>"
            "<SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList><deviceList><device>"
            f"<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:{v}</deviceType>"
            "<UDN>uuid:7e1c0c9a-0000-4000-8000-00000000a003</UDN><serviceList><service>"
            f"<serviceType>{self.service}</serviceType>"
            "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
            f"<controlURL>{control}</controlURL><eventSubURL>/evt/IPConn</eventSubURL>"
            "<SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList></device></deviceList>"
            "</device></deviceList></device></root>"
        )

    def _control(self, action, body, client):
        def argument(name):
            found = re.search(f"<{name}>([^<]*)</{name}>", body)
            return found.group(1) if found else ""

        def number(name):
            text = argument(name)
            return int(text) if text.isdigit() else 0

        external, internal = number("NewExternalPort"), number("NewInternalPort")
        asked = number("NewLeaseDuration")
        self._note(action, client, internal, asked, external)
        with self._lock:
            if action == "GetExternalIPAddress":
                return self._ok(action, NewExternalIPAddress=self.public)
            if action == "GetSpecificPortMappingEntry":
                if external not in self._table:
                    return self._error(NO_SUCH_ENTRY, "NoSuchEntryInArray")
                holder, port, description, lease = self._table[external]
                return self._ok(
                    action,
                    NewInternalPort=port,
                    NewInternalClient=holder,
                    NewEnabled=1,
                    NewPortMappingDescription=description,
                    NewLeaseDuration=lease,
                )
            if action == "DeletePortMapping":
                if self._table.pop(external, None) is None:
                    return self._error(NO_SUCH_ENTRY, "NoSuchEntryInArray")
                return self._ok(action)
            if action in ("AddPortMapping", "AddAnyPortMapping"):
                if action == "AddAnyPortMapping" and self.version == 1:
                    return self._error(INVALID_ACTION, "Invalid Action")
                inside = argument("NewInternalClient")
                if inside != client or argument("NewProtocol") != "UDP" or not internal:
                    return self._error(402, "Invalid Args")
                held = self._table.get(external)
                if held and held[:2] != (inside, internal):
                    if action == "AddPortMapping":
                        return self._error(CONFLICT, "ConflictInMappingEntry")
                    external = next(p for p in range(50000, 65536) if p not in self._table)
                lease = min(asked, self.lease) if asked else self.lease
                description = argument("NewPortMappingDescription")
                self._table[external] = (inside, internal, description, lease)
                self.requests[-1] = (action, client, internal, asked, external)
                if action == "AddAnyPortMapping":
                    return self._ok(action, NewReservedPort=external)
                return self._ok(action)
        return self._error(INVALID_ACTION, "Invalid Action")

    def _ok(self, action, **values):
        inner = "".join(f"<{name}>{value}</{name}>" for name, value in values.items())
        return 200, self._envelope(
            f'<u:{action}Response xmlns:u="{self.service}">{inner}</u:{action}Response>'
        )

    def _error(self, code, description):
        return 500, self._envelope(
            "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
            '<detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0">'
            f"<errorCode>{code}</errorCode><errorDescription>{description}</errorDescription>"
            "</UPnPError></detail></s:Fault>"
        )

    @staticmethod
    def _envelope(body):
        return (
            '<?xml version="1.0"?>'
            '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">'
            f"<s:Body>{body}</s:Body></s:Envelope>"
        )


MINIUPNPD = "/usr/sbin/miniupnpd"
# The external interface and the nftables table that the daemon keeps its rules in.
WAN, TABLE = "wan", "gateway"


class Miniupnpd:
    """A real gateway's port mapping: the Debian daemon on the rig's network, its LAN side the
    network's own address, its WAN side an interface with a public address that nothing lies
    behind. `protocols` are the ones it answers, of "pcp", "natpmp" and "upnp". The daemon
    speaks PCP and NAT-PMP together; to answer NAT-PMP alone the gateway's firewall drops PCP.
    Its rules land in an nftables table of the rig's network, its leases in a file."""

    def __init__(self, address, public, protocols):
        if not os.access(MINIUPNPD, os.X_OK):
            raise RuntimeError(
                f"{MINIUPNPD} is missing: the toolchain root lacks the miniupnpd-nftables package"
                " that third_party/packages.txt lists"
            )
        self.address, self.public, self.protocols = address, public, set(protocols)
        unknown = self.protocols - {"pcp", "natpmp", "upnp"}
        assert self.protocols and not unknown, unknown

    def __enter__(self):
        self._folder = Path(tempfile.mkdtemp(prefix="miniupnpd-"))
        self.lease_file = self._folder / "leases"
        port_mapping = bool(self.protocols & {"pcp", "natpmp"})
        (self._folder / "miniupnpd.conf").write_text(
            f"ext_ifname={WAN}\n"
            f"listening_ip={self.address}/24\n"
            "http_port=5000\n"
            "ipv6_disable=yes\n"
            f"enable_pcp_pmp={'yes' if port_mapping else 'no'}\n"
            f"enable_upnp={'yes' if 'upnp' in self.protocols else 'no'}\n"
            "secure_mode=yes\n"
            "system_uptime=no\n"
            f"upnp_table_name={TABLE}\n"
            f"upnp_nat_table_name={TABLE}\n"
            f"lease_file={self.lease_file}\n"
            "uuid=3f0d2c6e-5b7a-4c1e-9d52-0e8a6b4f7c11\n"
            f"allow 1024-65535 {self.address}/24 1024-65535\n"
            "deny 0-65535 0.0.0.0/0 0-65535\n"
        )
        # A veth pair, so that the WAN side has a carrier as a cable would give it.
        ip(
            f"link add {WAN} type veth peer name {WAN}-outside",
            f"address add {self.public}/24 dev {WAN}",
            f"link set {WAN}-outside up",
            f"link set {WAN} up",
        )
        # The chains the daemon fills, as the package's own set-up makes them, with nothing else
        # refused: the rig's network stays open.
        pcp_dropped = (
            f"chain input {{ type filter hook input priority 0; udp dport {PORT} @th,64,8 2 drop; }}"
            if "natpmp" in self.protocols and "pcp" not in self.protocols
            else ""
        )
        nft(
            f"""table inet {TABLE} {{
                {pcp_dropped}
                chain forward {{ type filter hook forward priority 0; jump miniupnpd; }}
                chain miniupnpd {{ }}
                chain prerouting {{ type nat hook prerouting priority -100; jump prerouting_miniupnpd; }}
                chain postrouting {{ type nat hook postrouting priority 100; jump postrouting_miniupnpd; }}
                chain prerouting_miniupnpd {{ }}
                chain postrouting_miniupnpd {{ }}
            }}"""
        )
        self._log = self._folder / "miniupnpd.log"
        with open(self._log, "w") as log:
            self._process = subprocess.Popen(
                [MINIUPNPD, "-d", "-f", self._folder / "miniupnpd.conf"]
                + ["-P", self._folder / "miniupnpd.pid"],
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
            )
        ready = "Listening for NAT-PMP/PCP" if port_mapping else "HTTP listening"
        try:
            wait_for(
                lambda: self._process.poll() is not None or ready in self.log(),
                "miniupnpd to listen",
            )
            if self._process.poll() is not None:
                raise RuntimeError(f"miniupnpd ended at once:\n{self.log()}")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exception):
        self._process.terminate()
        self._process.wait(PATIENCE)
        nft(f"delete table inet {TABLE}")
        ip(f"link del {WAN}")
        shutil.rmtree(self._folder, ignore_errors=True)

    def log(self):
        return self._log.read_text(errors="replace")

    def leases(self):
        """The daemon's lease file: (protocol, external port, client, internal port, expiry in
        unix seconds, description) for each mapping it holds."""
        if not self.lease_file.exists():
            return []
        leases = []
        for line in self.lease_file.read_text().splitlines():
            protocol, external, client, internal, expiry, description = line.split(":", 5)
            leases.append(
                (protocol, int(external), client, int(internal), int(expiry), description)
            )
        return leases

    def forwarded(self):
        """The daemon's forwarding rules: (external port, client, internal port) for each UDP
        port that the WAN side forwards."""
        rules = nft(f"list chain inet {TABLE} prerouting_miniupnpd\n")
        found = re.findall(
            rf'iif "{WAN}" @nh,72,8 0x11 th dport (\d+) dnat ip to ([\d.]+):(\d+)', rules
        )
        return [(int(external), client, int(internal)) for external, client, internal in found]


def nft(commands):
    done = subprocess.run(["nft", "-f", "-"], input=commands, capture_output=True, text=True)
    if done.returncode:
        raise RuntimeError(f"nft {commands} failed: {done.stderr}")
    return done.stdout
