import asyncio
import email.utils
import fnmatch
import math
import ssl
import threading
import time
import urllib.parse
import urllib.request
from dataclasses import dataclass, field

from aiohttp import web

from rig.service import devices, direct, hosts, login, reports, tls, updates
from rig.service.state import STATE, Refusal, State


@dataclass
class Record:
    """One request, such as "PUT /v1/windows/host". The status is 0 while it is being served."""

    line: str
    time: float
    status: int = 0
    # What came in on a feed, other than heartbeats.
    messages: list = field(default_factory=list)
    # For a request about a session, which side of it asked: "host" or "viewer".
    side: str = ""


@dataclass
class Fault:
    pattern: str
    action: object
    remaining: float


class Service:
    """Serves on port 443 of the calling thread's network, from a thread of its own.

    Requests are named by patterns such as "POST /v1/windows/sessions/*/renew".
    """

    def __init__(self, host, address):
        self.host, self.address = host, address
        self.root_certificate, self._tls = tls.throw_away_identity(host)
        self.state = State()
        self._records = []
        self._faults = []
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever)
        self._runner = None
        self._listener = None

    def __enter__(self):
        self._thread.start()
        self.start()
        return self

    def __exit__(self, *exception):
        self.stop()
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join()
        self._loop.close()

    def _call(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result()

    def start(self):
        self._call(self._start())

    def stop(self):
        """Drops every connection and stops listening. What the service knows stays."""
        if self._runner:
            self.cut_connections()
            self._call(self._close())
            self._runner = None

    def cut_connections(self):
        """Drops every connection, also one still shaking hands, which the web server has not
        seen yet: left open, it would outlive the event loop."""

        async def cut():
            self._listener.abort_clients()

        self._call(cut())

    async def _close(self):
        self._listener.close()
        await self._runner.cleanup()
        await asyncio.wait_for(self._listener.wait_closed(), 5)

    async def _start(self):
        app = web.Application(middlewares=[self._serve])
        app[STATE] = self.state
        for module in (login, devices, hosts, direct, reports, updates):
            app.add_routes(module.routes)
        self._runner = web.AppRunner(app, handler_cancellation=True, shutdown_timeout=0.1)
        await self._runner.setup()
        self._listener = await asyncio.get_running_loop().create_server(
            self._runner.server, self.address, 443, ssl=self._tls
        )

    @web.middleware
    async def _serve(self, request, handler):
        record = request["record"] = Record(f"{request.method} {request.path}", time.monotonic())
        self._records.append(record)
        try:
            fault = self._take_fault(record.line)
            reply = await (fault(request, handler) if fault else handler(request))
            response = reply if isinstance(reply, web.StreamResponse) else web.json_response(reply)
        except Refusal as refusal:
            headers = {"Retry-After": str(refusal.retry_after)} if refusal.retry_after else {}
            body = {"error": refusal.word}
            response = web.json_response(body, status=refusal.status, headers=headers)
        if not response.prepared:
            response.headers["Date"] = email.utils.formatdate(self.state.now(), usegmt=True)
        record.status = response.status
        return response

    # What tests can see

    def requests(self, pattern="*"):
        return [record for record in self._records if fnmatch.fnmatchcase(record.line, pattern)]

    def statuses(self, pattern):
        return [record.status for record in self.requests(pattern)]

    def client_tls(self):
        """For clients on the gateway, which reach the service by its address."""
        context = ssl.create_default_context(cadata=self.root_certificate.decode())
        context.verify_flags &= ~ssl.VERIFY_X509_STRICT
        context.check_hostname = False
        return context

    def approve_in_browser(self, url, user="owner"):
        form = urllib.parse.urlencode({"user": user}).encode()
        opener = urllib.request.build_opener(
            urllib.request.ProxyHandler({}), urllib.request.HTTPSHandler(context=self.client_tls())
        )
        opener.open(url.replace(self.host, self.address), form).close()

    # What tests can break

    def _take_fault(self, line):
        for fault in self._faults:
            if fault.remaining > 0 and fnmatch.fnmatchcase(line, fault.pattern):
                fault.remaining -= 1
                return fault.action
        return None

    def intercept(self, pattern, action, times=math.inf):
        """Serves matching requests with the coroutine `action(request, handler)`."""
        self._faults.append(Fault(pattern, action, times))

    def fail(self, pattern, status, word="failed", retry_after=None, times=math.inf):
        async def refuse(request, handler):
            raise Refusal(status, word, retry_after)

        self.intercept(pattern, refuse, times)

    def stall(self, pattern, times=math.inf):
        self.intercept(pattern, lambda request, handler: asyncio.Future(), times)

    def rewrite(self, pattern, change, times=math.inf):
        """Replies with `change(reply)`."""

        async def rewritten(request, handler):
            return change(await handler(request))

        self.intercept(pattern, rewritten, times)

    def repair(self):
        self._faults = []
