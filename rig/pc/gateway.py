"""A home gateway's port mapping service, as a PC on the rig's network sees it: PCP (RFC 6887)
and NAT-PMP (RFC 6886) on UDP port 5351 of its own address. It only keeps a table; nothing is
forwarded."""

import socket
import struct
import threading
import time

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
