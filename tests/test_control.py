"""PelmarControl.exe as a real service: the hosts it keeps alive and the callers it refuses."""

import contextlib
import os
import signal
import struct
import subprocess
from pathlib import Path

import pytest

from rig.pc import wait_for
from rig.pc.app import MAIN_WINDOW, SETUP, Process
from rig.pc.installer import installer
from rig.pc.pc import BUILD, PROGRAM_FOLDER
from rig.service.updates import UpdateKey, publish

SERVICE = "PelmarControl"
PROGRAM = r"C:\Program Files\Pelmar\PelmarControl.exe"
CONTROL = r"HKLM\SOFTWARE\Pelmar\Control"
RELAY = r"HKLM\SOFTWARE\Pelmar\LockScreenRelay"
MAGIC = 0x54534850
DONE, ALREADY_RUNNING, DEFERRED, FAILED, REJECTED = range(5)
MEDIUM, HIGH = 0x2000, 0x3000
ACCESS_DENIED = 5
HOST_KEY, VIEWER_KEY = "a" * 64, "b" * 64


def request(command, value=0, size=None, magic=MAGIC, host=b"", viewer=b""):
    body = struct.pack("<IHH", magic, command, value)
    if command in (3, 4):
        body += host.ljust(64, b"\0") + viewer.ljust(64, b"\0")
    size = len(body) if size is None else size
    return body.ljust(size, b"\0")[:size]


def sc(pc, *words):
    return pc.run("sc", *words).stdout


def service_state(pc):
    text = sc(pc, "query", SERVICE)
    return next((word for word in ("RUNNING", "STOPPED", "PENDING") if word in text), None)


@pytest.fixture
def control(pc):
    """The service, installed and running; the host it starts passes its own integrity check."""
    with running_service(pc):
        yield pc


@contextlib.contextmanager
def running_service(pc, elevated=True):
    """With `elevated`, the programs that the scenario starts run at High integrity."""
    pc.stand_in.set("elevated", elevated)
    # What the service creates under ProgramData is its own.
    pc.stand_in.set("file-owner", "SY")
    # The hosts it starts come up without the first-run setup.
    pc.registry.set(SETUP, ReviewedVersion=1)
    sc(pc, "create", SERVICE, "binPath=", f'"{PROGRAM}" --service')
    sc(pc, "start", SERVICE)
    wait_for(lambda: service_state(pc) == "RUNNING", "the service to run")
    try:
        yield pc
    finally:
        sc(pc, "stop", SERVICE)
        # Within one pass of the loop.
        wait_for(lambda: service_state(pc) == "STOPPED", "the service to stop", timeout=5)
        sc(pc, "delete", SERVICE)


def send(pc, message, caller=None):
    pc.stand_in.set("pipe-caller", caller or {"integrity": HIGH})
    words = pc.run("control_probe", "send", message.hex()).stdout.split()
    return " ".join(words) if words[0] == "none" else (int(words[0]), int(words[1]))


def probe(pc, *words):
    return pc.run("control_probe", *words).stdout.split()


def test_without_the_service_the_clients_give_up_at_once(pc):
    assert probe(pc, "start", 0) == ["none"]
    assert probe(pc, "relay", "enroll", HOST_KEY, VIEWER_KEY) == ["1062"]
    # Checked before anything is sent.
    assert probe(pc, "relay", "enroll", HOST_KEY, VIEWER_KEY[:63]) == ["13"]


def test_a_refused_command_line_ends_with_2(pc):
    for arguments in [[], ["--service", "extra"], ["--agent"], ["--agent", "1x"], ["--agent", "1"]]:
        assert pc.run("PelmarControl", *arguments).returncode == 2, arguments


def test_callers_and_requests_that_are_not_allowed_are_rejected_and_the_service_lives(control):
    pc = control
    other = {"user": "other", "integrity": HIGH}
    for message, caller in [
        (request(1, size=9), None),
        (request(1, size=137), None),
        (request(1, size=136), None),
        (request(3, size=8), None),
        (request(1, value=3), None),
        (request(1, magic=0x54534851), None),
        (request(7), None),
        (request(1), other),
        (request(1), {"session": 0, "integrity": HIGH}),
        (request(1), {"session": 2, "integrity": HIGH}),
        (request(2), {"integrity": MEDIUM}),
        (request(3, host=HOST_KEY.encode(), viewer=VIEWER_KEY.encode()), {"integrity": MEDIUM}),
        (request(4), {"integrity": MEDIUM}),
        (request(4), other),
    ]:
        assert send(pc, message, caller) == (REJECTED, 0), (message.hex(), caller)
    assert service_state(pc) == "RUNNING"
    # A host that is started is running before the answer is sent.
    assert not processes(pc, "PelmarWindows.exe")


def test_idle_connections_do_not_keep_others_out(control):
    pc = control
    holder = pc.start("control_probe", "hold", 16, 12)
    wait_for(lambda: "held 16" in pc.output(), "sixteen idle connections")
    assert send(pc, request(4, viewer=b""), {"integrity": HIGH}) == (DONE, 0)
    # The idle ones lost their instances long before they let go of them.
    assert holder.poll() is None
    holder.wait()


def test_no_program_of_the_user_can_add_an_instance_to_the_pipe(control):
    pc = control
    # Its DACL gives users read and write but not the right to create an instance, elevated or not.
    for elevated in (False, True):
        pc.stand_in.set("elevated", elevated)
        assert probe(pc, "squat") == [str(ACCESS_DENIED)], elevated
    pc.stand_in.set("elevated", None)
    assert send(pc, request(4, viewer=b""), {"integrity": HIGH}) == (DONE, 0)


def test_the_relay_store_refuses_what_it_must(control):
    pc = control
    bad = [
        (HOST_KEY.upper(), VIEWER_KEY),
        (HOST_KEY, VIEWER_KEY[:63]),
        (HOST_KEY, HOST_KEY),
    ]
    for host, viewer in bad:
        message = request(3, host=host.encode(), viewer=viewer.encode())
        assert send(pc, message) == (FAILED, 13), (host, viewer)
    assert pc.registry.get(RELAY, "Enabled") in (None, 0)

    assert probe(pc, "relay", "enroll", HOST_KEY, VIEWER_KEY) == ["0"]
    assert pc.registry.get(RELAY, "Enabled") == 1
    assert pc.registry.get(RELAY, "ViewerKeyIDs") == [VIEWER_KEY]
    # Another account may not take the owner's viewers away.
    message = request(4, viewer=VIEWER_KEY.encode())
    assert send(pc, message, {"user": "other", "integrity": HIGH}) == (REJECTED, 0)
    assert send(pc, request(4, viewer=b"a")) == (FAILED, 13)
    assert pc.registry.get(RELAY, "ViewerKeyIDs") == [VIEWER_KEY]
    assert probe(pc, "relay", "remove", HOST_KEY) == ["0"]
    assert pc.registry.get(RELAY, "Enabled") == 0


def test_an_accounts_folder_that_a_user_could_have_placed_is_refused(control):
    pc = control
    accounts = pc.path(r"C:\ProgramData\Pelmar\Accounts")
    accounts.parent.mkdir(parents=True, exist_ok=True)
    message = request(3, host=HOST_KEY.encode(), viewer=VIEWER_KEY.encode())
    accounts.write_text("not a folder")
    assert send(pc, message) == (FAILED, 161)
    accounts.unlink()
    # A parent that an ordinary user made first.
    pc.stand_in.set("file-owner", "S-1-5-21-1-2-3-1001")
    assert send(pc, message) == (FAILED, 161)
    assert not accounts.exists()
    assert pc.registry.get(RELAY, "Enabled") in (None, 0)
    pc.stand_in.set("file-owner", "BA")
    assert send(pc, message) == (DONE, 0)
    assert accounts.is_dir()


def start_host(pc, mode):
    status, pid = map(int, probe(pc, "start", mode))
    return status, pid


def level(pc, pid):
    """The integrity that a process was started with, as the stand-in recorded it."""
    return next(e["level"] for e in reversed(pc.stand_in.get("process-levels")) if e["pid"] == pid)


def test_an_ordinary_start_hands_off_to_a_high_host_which_a_second_start_brings_back(pc):
    WM_SYSCOMMAND, SC_MINIMIZE = 0x112, 0xF020
    with running_service(pc, elevated=False):
        # The person starts the application at Medium integrity: the service starts the session's
        # host at High, which alone may be one, and the first start leaves.
        first = Process(pc)
        assert first.wait() == 0
        host = pc.wait_for_window(class_name=MAIN_WINDOW, visible=True)
        assert host.pid != first.pid and level(pc, host.pid) == HIGH

        def in_front():
            return [w.foreground for w in pc.windows(class_name=MAIN_WINDOW)] == [True]

        # The person turns to another program.
        host.post(WM_SYSCOMMAND, SC_MINIMIZE)
        pc.start("notepad")
        pc.click(pc.wait_for_window(class_name="Notepad"))
        wait_for(lambda: not in_front(), "another program in front")
        # A second start is handed off too, and the host comes back to the front.
        assert Process(pc).wait() == 0
        wait_for(in_front, "the host to come to the front")
        assert processes(pc, "PelmarWindows.exe") == [host.pid]


def test_a_host_is_started_on_request_and_comes_back_after_crashes_up_to_the_limit(control):
    pc = control
    status, pid = start_host(pc, 0)
    assert status == DONE and pid
    assert start_host(pc, 1) == (ALREADY_RUNNING, pid)
    for crash in range(5):
        pc.kill(pid)
        # The crash is seen by the next request at the latest, and the host is back at once.
        status, new = start_host(pc, 1)
        assert status == ALREADY_RUNNING and new != pid, crash
        pid = new
    pc.kill(pid)
    status, pid = start_host(pc, 1)
    assert status == DONE, "the sixth crash within ten minutes is not restarted"
    assert pc.registry.get(CONTROL, "UpdateRelaunch") in (None, "")


@pytest.mark.parametrize("exit_code", [3010, 3011])
def test_a_host_that_asks_comes_back_and_the_relaunch_list_empties(control, exit_code):
    pc = control
    status, pid = start_host(pc, 0)
    assert status == DONE
    pc.kill(pid, exit_code)
    mode = 1 if exit_code == 3010 else 0
    wait_for(
        lambda: f"|1:{mode};" in (pc.registry.get(CONTROL, "UpdateRelaunch") or ""),
        "the relaunch to be recorded",
    )
    # The supervision loop brings it back, and the list empties once the host says it is back.
    wait_for(lambda: pc.registry.get(CONTROL, "UpdateRelaunch") == "", "the host to be back")
    status, new = start_host(pc, 1)
    assert status == ALREADY_RUNNING and new != pid


def processes(pc, name):
    return [p["pid"] for p in pc.agent.call("list_processes") if p["name"].lower() == name.lower()]


def agent_status(pc, caller=None):
    """Present, available, relay owner, and available once the locked session is allowed."""
    pc.stand_in.set("pipe-caller", caller or {"integrity": HIGH})
    return tuple(map(int, probe(pc, "agent", "status")))


def header(command, length, version=1, magic=b"PMAG"):
    return magic + struct.pack("<HHI", version, command, length)


def agent_raw(pc, *messages, caller=None):
    """The agent's replies on one connection; None once it has ended the connection."""
    pc.stand_in.set("pipe-caller", caller or {"integrity": HIGH})
    lines = probe(pc, "agent", "raw", *(m.hex() for m in messages))
    if lines and lines[0] == "closed":
        return "closed " + lines[1]
    return [None if line == "none" else bytes.fromhex(line) for line in lines]


def moves(count, kind=0):
    return b"".join(struct.pack("<I", kind).ljust(40, b"\0") for _ in range(count))


def rect(left, top, right, bottom):
    return struct.pack("<iiii", left, top, right, bottom)


def capture_status(reply):
    return struct.unpack_from("<I", reply, 4)[0]


@pytest.fixture
def agent(control):
    """The service with its desktop agent answering."""
    wait_for(lambda: agent_status(control)[0] == 1, "the agent to answer")
    return control


def test_the_agent_follows_the_console_session_and_serves_it(agent):
    pc = agent
    assert agent_status(pc) == (1, 1, 0, 1)
    # Nobody is signed in any more: the agent is ended, and no logon-screen instance comes while
    # the relay is not enrolled.
    pc.stand_in.set("signed-in-sessions", [])
    wait_for(lambda: len(processes(pc, "PelmarControl.exe")) == 1, "the agent to be ended")
    assert agent_status(pc)[0] == 0
    assert not pc.stand_in.events("winlogon-process")
    pc.stand_in.set("signed-in-sessions", [1])
    wait_for(lambda: agent_status(pc)[0] == 1, "a new agent")


def test_the_agent_answers_only_well_formed_requests(agent):
    pc = agent
    hello = header(1, 0)
    flags = struct.unpack("<4sI", agent_raw(pc, hello)[0])[1]
    # Present, on the input desktop, and that is "Default"; not locked, no relay.
    assert flags == 16 | 4 | 1
    for message in [
        header(1, 4) + b"abcd",
        header(1, 0, version=2),
        header(1, 0, magic=b"PMAX"),
        header(1, 5) + b"abcd",
        header(7, 0),
        hello[:11],
        header(2, 2625) + bytes(2625),
        header(2, 2600) + moves(65),
        header(2, 39) + bytes(39),
        header(3, 12) + bytes(12),
    ]:
        # The connection is ended without a reply: the hello after it is not answered.
        assert agent_raw(pc, message, hello) == [None, None], message[:12].hex()

    def injected(records):
        reply = agent_raw(pc, header(2, len(records)) + records)[0]
        return struct.unpack("<4sI", reply)[1]

    assert injected(moves(64)) == 64
    # A hardware record stops the whole batch.
    assert injected(moves(3) + moves(1, kind=2)) == 0

    for box, status in [
        (rect(0, 0, 1, 10), 3),
        (rect(0, 0, 16385, 10), 3),
        (rect(10, 10, 0, 0), 3),
        (rect(-(2**31), 0, 2**31 - 1, 2), 3),
        (rect(0, 0, 16384, 2), 0),
    ]:
        assert capture_status(agent_raw(pc, header(3, 16) + box)[0]) == status, box.hex()


def test_captures_hand_a_section_over_once_for_each_size(agent):
    pc = agent
    lines = probe(pc, "agent", "capture", 0, 0, 64, 32, 0, 0, 64, 32, 8, 8, 72, 40, 0, 0, 16, 16)
    replies = [tuple(map(int, lines[i : i + 6])) for i in range(0, len(lines), 6)]
    # status, width, height, flags, frame, the first pixel's alpha through the caller's view.
    assert replies == [
        (0, 64, 32, 1, 1, 255),
        (0, 64, 32, 0, 2, 255),
        (0, 64, 32, 0, 3, 255),
        (0, 16, 16, 1, 4, 255),
    ], lines
    # On a secure desktop the capture says so.
    pc.stand_in.set("secure-desktop", True)
    assert tuple(map(int, probe(pc, "agent", "capture", 0, 0, 8, 8))) == (0, 8, 8, 1 | 2, 1, 255)


def test_the_agent_refuses_callers_it_must_not_serve(agent):
    pc = agent
    hello = header(1, 0)
    running = processes(pc, "PelmarControl.exe")
    # The label keeps a Medium caller out and the DACL another user; the agent cuts off a caller
    # from another session.
    assert agent_raw(pc, hello, caller={"integrity": MEDIUM}) == "closed 5"
    assert agent_raw(pc, hello, caller={"user": "other", "integrity": HIGH}) == "closed 5"
    assert agent_raw(pc, hello, caller={"session": 2, "integrity": HIGH}) == [None]
    for caller in [{"user": "other", "integrity": HIGH}, {"session": 2, "integrity": HIGH}]:
        assert agent_status(pc, caller) == (0, 0, 0, 0), caller
    # The refused ones did not end the agent. A refused connection can end before the listener has
    # made its next instance, leaving the pipe without one for a moment, and the client waits
    # before it connects again.
    seen = []

    def answers():
        seen.append(agent_status(pc))
        return seen[-1] == (1, 1, 0, 1)

    try:
        wait_for(answers, "the agent to answer again")
    except TimeoutError:
        raise AssertionError(
            f"the agent did not answer again; it answered {sorted(set(seen))}, and"
            f" PelmarControl.exe ran as {processes(pc, 'PelmarControl.exe')} (before: {running})"
        ) from None
    assert processes(pc, "PelmarControl.exe") == running


def test_the_agent_answers_again_once_all_its_instances_were_taken_and_let_go(agent):
    pc = agent
    holder = pc.start("control_probe", "agent", "hold", 8, stdin=subprocess.PIPE)
    wait_for(lambda: "held 8" in pc.output(), "eight idle connections")
    # Every instance is taken, and the listener waits for one to be free.
    assert agent_raw(pc, header(1, 0)) == "closed 231"
    # Once they all end, the pipe has no instance until the listener's next try makes it anew, and
    # that pipe is the agent's as much as the first was.
    holder.stdin.close()
    assert holder.wait() == 0
    wait_for(lambda: agent_status(pc) == (1, 1, 0, 1), "the agent to answer again")


def test_a_second_agent_of_the_session_cannot_take_its_pipe(agent):
    pc = agent
    pc.stand_in.set("local-system", True)
    try:
        # The first instance of its pipe exists already.
        assert pc.run("PelmarControl", "--agent", "1").returncode == 4
    finally:
        pc.stand_in.set("local-system", None)
    assert agent_status(pc) == (1, 1, 0, 1)


def test_a_locked_session_is_served_only_for_the_relay_owner(agent):
    pc = agent
    pc.stand_in.set("locked", True)
    hello = header(1, 0)
    capture = header(3, 16) + rect(0, 0, 8, 8)
    input = header(2, 40) + moves(1)
    hello_reply, input_reply, capture_reply = agent_raw(pc, hello, input, capture)
    flags = struct.unpack("<4sI", hello_reply)[1]
    # On the lock screen's desktop, which is not "Default".
    assert flags == 16 | 4 | 2
    assert struct.unpack("<4sI", input_reply)[1] == 0
    assert capture_status(capture_reply) == 1
    assert agent_status(pc) == (1, 0, 0, 0)

    # Once this user owns the enrolled relay, the agent serves the lock screen, and the
    # application uses it only once it allows the locked session.
    assert probe(pc, "relay", "enroll", HOST_KEY, VIEWER_KEY) == ["0"]
    hello_reply, input_reply, capture_reply = agent_raw(pc, hello, input, capture)
    assert struct.unpack("<4sI", hello_reply)[1] == 16 | 8 | 4 | 2
    assert struct.unpack("<4sI", input_reply)[1] == 1
    assert capture_status(capture_reply) == 0
    assert agent_status(pc) == (1, 0, 1, 1)

    # The owner is a SID, whatever the spelling of its text; another user's is not this one's.
    owner = pc.registry.get(RELAY, "OwnerSid")
    prefix, _, last = owner.rpartition("-")
    for spelling, served in [(f"{prefix.lower()}-0{last}", True), (owner + "0", False)]:
        pc.registry.set(RELAY, OwnerSid=spelling)
        flags = struct.unpack("<4sI", agent_raw(pc, hello)[0])[1]
        assert bool(flags & 8) == served, spelling


def test_with_nobody_signed_in_the_enrolled_relay_gets_a_logon_screen_instance(agent):
    pc = agent
    assert probe(pc, "relay", "enroll", HOST_KEY, VIEWER_KEY) == ["0"]
    owner = pc.registry.get(RELAY, "OwnerSid")
    account = pc.path(rf"C:\ProgramData\Pelmar\Accounts\{owner}.dpapi")
    pc.stand_in.set("signed-in-sessions", [])
    wait_for(lambda: agent_status(pc)[0] == 0, "the agent to be ended")
    # Without the owner's account in the machine store there is nothing to serve.
    assert not pc.stand_in.events("winlogon-process")
    assert not processes(pc, "PelmarWindows.exe")

    account.write_bytes(b"sealed")
    wait_for(lambda: processes(pc, "PelmarWindows.exe"), "the logon-screen instance")
    [started] = pc.stand_in.events("winlogon-process")
    assert processes(pc, "PelmarWindows.exe") == [started["process"]]
    # One that ends is started again, after a short wait.
    pc.kill(started["process"])
    wait_for(lambda: len(pc.stand_in.events("winlogon-process")) == 2, "a new instance")
    again = pc.stand_in.events("winlogon-process")[1]["process"]
    assert processes(pc, "PelmarWindows.exe") == [again]

    # Somebody signing in ends it and gets an agent instead.
    pc.stand_in.set("signed-in-sessions", [1])
    wait_for(lambda: not processes(pc, "PelmarWindows.exe"), "the instance to leave")
    wait_for(lambda: agent_status(pc)[0] == 1, "the agent")
    # After the owner revoked the viewers, signing out brings no instance back.
    assert probe(pc, "relay", "remove", HOST_KEY) == ["0"]
    pc.stand_in.set("signed-in-sessions", [])
    wait_for(lambda: agent_status(pc)[0] == 0, "the agent to be ended")
    assert not processes(pc, "PelmarWindows.exe")
    assert len(pc.stand_in.events("winlogon-process")) == 2


WTS_CONSOLE_CONNECT, WTS_CONSOLE_DISCONNECT, WTS_SESSION_LOGOFF = 1, 2, 6


def notify(pc, kind, session):
    """A session change, as the service manager tells the services of it."""
    heard = len(pc.stand_in.events("session-notice"))
    notices = pc.stand_in.get("session-notices") or []
    pc.stand_in.set("session-notices", notices + [{"type": kind, "session": session}])
    wait_for(lambda: len(pc.stand_in.events("session-notice")) > heard, "the notice")


def move_console(pc, session):
    """The console goes over to another session; in between it belongs to none."""
    old = pc.stand_in.get("console-session") or 1
    pc.stand_in.set("console-session", "detached")
    notify(pc, WTS_CONSOLE_DISCONNECT, old)
    pc.stand_in.set("console-session", session)
    notify(pc, WTS_CONSOLE_CONNECT, session)


def session_of(pc, pid):
    record = pc.stand_in.get(f"session-of-{pid}")
    return record and record["session"]


def in_session(pc, name, session, user=None):
    def placed(pid):
        record = pc.stand_in.get(f"session-of-{pid}") or {}
        return record.get("session") == session and user in (None, record.get("user"))

    return [pid for pid in processes(pc, name) if placed(pid)]


def end_user_processes(pc, session):
    """What a logoff does to the session's user: its processes end, here as if they crashed."""
    ending = in_session(pc, "PelmarWindows.exe", session, user=True)
    for pid in ending:
        pc.kill(pid)
    wait_for(lambda: not set(ending) & set(processes(pc, "PelmarWindows.exe")), "their end")


def agents(pc, session):
    return in_session(pc, "PelmarControl.exe", session)


def test_the_agent_and_the_logon_screen_instance_follow_the_console(agent):
    pc = agent
    pc.stand_in.set("signed-in-sessions", [1, 2])
    [first] = agents(pc, 1)
    # While the console is between sessions nobody there is served.
    pc.stand_in.set("console-session", "detached")
    notify(pc, WTS_CONSOLE_DISCONNECT, 1)
    wait_for(lambda: not agents(pc, 1), "the agent to be ended")
    pc.stand_in.set("console-session", 2)
    notify(pc, WTS_CONSOLE_CONNECT, 2)
    wait_for(lambda: agents(pc, 2), "an agent in session 2")
    # A program that session 2's user starts there is served by it, once the agent has come up.
    wait_for(lambda: agent_status(pc)[0] == 1, "the agent of session 2 to answer")
    assert agent_status(pc) == (1, 1, 0, 1)
    assert first not in processes(pc, "PelmarControl.exe")

    # Session 2's user, who owns the relay, logs off: the logon screen of session 2 gets the
    # instance.
    assert probe(pc, "relay", "enroll", HOST_KEY, VIEWER_KEY) == ["0"]
    owner = pc.registry.get(RELAY, "OwnerSid")
    pc.path(rf"C:\ProgramData\Pelmar\Accounts\{owner}.dpapi").write_bytes(b"sealed")
    pc.stand_in.set("signed-in-sessions", [1])
    notify(pc, WTS_SESSION_LOGOFF, 2)
    wait_for(lambda: not agents(pc, 2), "the agent of session 2 to be ended")
    started = pc.stand_in.wait_for_event("winlogon-process")["process"]
    assert session_of(pc, started) == 2
    assert processes(pc, "PelmarWindows.exe") == [started]

    # Back to session 1, where somebody is signed in: the instance leaves, an agent comes.
    move_console(pc, 1)
    wait_for(lambda: not processes(pc, "PelmarWindows.exe"), "the instance to leave")
    wait_for(lambda: agents(pc, 1), "an agent in session 1")
    assert len(pc.stand_in.events("winlogon-process")) == 1


@pytest.mark.parametrize("notice_first", [True, False], ids=["notice-first", "exit-first"])
def test_a_crashed_host_comes_back_and_a_logged_off_one_does_not(control, notice_first):
    pc = control
    pc.stand_in.set("signed-in-sessions", [1, 2])

    def start(session, mode=1):
        pc.stand_in.set("pipe-caller", {"integrity": HIGH, "session": session})
        return start_host(pc, mode)

    status, pid = start(2)
    assert status == DONE and session_of(pc, pid) == 2
    pc.kill(pid)
    # The crash is seen by the next request at the latest, and the host is back at once.
    status, again = start(2)
    assert status == ALREADY_RUNNING and again != pid and session_of(pc, again) == 2

    if notice_first:
        pc.stand_in.set("signed-in-sessions", [1])
        notify(pc, WTS_SESSION_LOGOFF, 2)
        end_user_processes(pc, 2)
    else:
        # The host ends while its user's token is still there: it looks like a crash, and it is
        # started again. The logoff ends that one too, and then the notice comes.
        end_user_processes(pc, 2)
        assert start(1)[0] in (DONE, ALREADY_RUNNING)
        wait_for(lambda: in_session(pc, "PelmarWindows.exe", 2), "the host to be started again")
        pc.stand_in.set("signed-in-sessions", [1])
        end_user_processes(pc, 2)
        notify(pc, WTS_SESSION_LOGOFF, 2)
    # Every request reaps first; after it nothing is started in the session that is gone.
    assert start(1)[0] in (DONE, ALREADY_RUNNING)
    assert not in_session(pc, "PelmarWindows.exe", 2)
    assert start(2) == (REJECTED, 0)
    assert pc.registry.get(CONTROL, "UpdateRelaunch") in (None, "")
    # Once somebody signs in to it again, the session gets a host on request.
    pc.stand_in.set("signed-in-sessions", [1, 2])
    status, pid = start(2)
    assert status == DONE and session_of(pc, pid) == 2


APP_ID = "PelmarRig"
CURRENT, NEWER = "0.1.0.0", "0.1.0.1"
UNINSTALL = rf"HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\{APP_ID}_is1"


def installer_runs(pc):
    log = pc.path(rf"{PROGRAM_FOLDER}\installer-runs.log")
    return log.read_text().splitlines() if log.exists() else []


@pytest.fixture
def key(pc):
    """The application as an installer laid it down, trusting a feed signed with this key."""
    key = UpdateKey()
    # A real file: the installer replaces it.
    pc.install(BUILD / "bin/PelmarWindows.exe")
    pc.registry.set(
        r"HKLM\SOFTWARE\Pelmar\Deployment", InstallerAppId=APP_ID, UpdatePublicKey=key.public_text
    )
    pc.registry.set(UNINSTALL, InstallLocation=PROGRAM_FOLDER, DisplayVersion=CURRENT)
    return key


def update_now(pc):
    assert send(pc, request(2)) == (DEFERRED, 0)


def test_a_signed_update_is_installed_for_the_machine_and_the_hosts_come_back(
    service, key, control
):
    pc = control
    publish(service, key, NEWER, installer(NEWER))
    # A host in the background, which nobody is using.
    status, pid = start_host(pc, 1)
    assert status == DONE
    update_now(pc)
    wait_for(
        lambda: pc.registry.get(CONTROL, "LastCheck") == f"applied {NEWER} exit 0",
        "the update to be applied",
        timeout=120,
    )
    (run,) = installer_runs(pc)
    assert "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP-" in run
    assert r'Updates\update.log"' in run and "/DIR" not in run
    assert pc.registry.get(CONTROL, "FailedVersion") == ""
    assert pc.registry.get(CONTROL, "FailedCount") == "0"
    # The host that quit for it is back, and the relaunch list is empty again.
    wait_for(lambda: pc.registry.get(CONTROL, "UpdateRelaunch") == "", "the host to be back")
    status, new = start_host(pc, 1)
    assert status == ALREADY_RUNNING and new != pid
    # The installer is checked before it runs, and nothing else is ever run.
    assert service.statuses("GET /downloads/*") == [200]


def test_an_installer_that_keeps_failing_is_tried_three_times(service, key, control):
    pc = control
    publish(service, key, NEWER, installer(NEWER, exit_code=3))
    for attempt in (1, 2, 3):
        update_now(pc)
        wait_for(
            lambda: pc.registry.get(CONTROL, "FailedCount") == str(attempt), f"attempt {attempt}"
        )
        wait_for(
            lambda: pc.registry.get(CONTROL, "LastCheck") == f"applied {NEWER} exit 3",
            "the outcome",
        )
        pc.registry.set(CONTROL, LastCheck="")
    assert pc.registry.get(CONTROL, "CheckedVersion") == NEWER
    update_now(pc)
    wait_for(lambda: pc.registry.get(CONTROL, "LastCheck"), "the next check")
    assert pc.registry.get(CONTROL, "LastCheck") == f"current {NEWER}"
    assert len(installer_runs(pc)) == 3


@pytest.mark.parametrize(
    "damage,status",
    [
        (
            lambda files, path: files.update({path: files[path][:-1] + b"x"}),
            "failed Update installer failed verification",
        ),
        (lambda files, path: files.clear(), "feed unavailable"),
    ],
    ids=["changed-installer", "no-feed"],
)
def test_an_update_that_cannot_be_trusted_is_never_run(service, key, control, damage, status):
    pc = control
    manifest = publish(service, key, NEWER, installer(NEWER))
    damage(service.state.update_files, manifest["path"])
    update_now(pc)
    wait_for(lambda: pc.registry.get(CONTROL, "LastCheck"), "the check")
    assert pc.registry.get(CONTROL, "LastCheck") == status
    assert not installer_runs(pc)
    assert pc.registry.get(CONTROL, "FailedVersion") is None


def test_an_update_waits_while_a_host_is_in_use(service, key, control):
    pc = control
    publish(service, key, NEWER, installer(NEWER))
    # A shown host that has the foreground is in use and does not quit.
    status, pid = start_host(pc, 0)
    assert status == DONE
    update_now(pc)
    wait_for(lambda: pc.registry.get(CONTROL, "LastCheck"), "the check", timeout=180)
    assert pc.registry.get(CONTROL, "LastCheck") == f"deferred {NEWER}"
    assert not installer_runs(pc)
    # The host was left alone and is served as before.
    assert start_host(pc, 1) == (ALREADY_RUNNING, pid)


STOP_PENDING, STOPPED_STATE = 3, 1


def linux_pid(pc, word):
    """The Linux process id of the PC's process whose command line holds `word`."""
    namespace = os.stat(f"/proc/{pc.pid}/ns/pid").st_ino
    for process in Path("/proc").glob("[0-9]*"):
        with contextlib.suppress(OSError):
            if os.stat(process / "ns/pid").st_ino == namespace and word in (
                process / "cmdline"
            ).read_bytes().split(b"\0"):
                return int(process.name)
    raise LookupError(word)


def test_a_stop_that_waits_for_a_hung_instance_reports_each_of_its_steps(agent):
    pc = agent
    assert probe(pc, "relay", "enroll", HOST_KEY, VIEWER_KEY) == ["0"]
    owner = pc.registry.get(RELAY, "OwnerSid")
    pc.path(rf"C:\ProgramData\Pelmar\Accounts\{owner}.dpapi").write_bytes(b"sealed")
    pc.stand_in.set("signed-in-sessions", [])
    started = pc.stand_in.wait_for_event("winlogon-process")["process"]
    # The logon-screen instance hangs and does not see its quit event.
    instance = linux_pid(pc, b"--logon-screen")
    os.kill(instance, signal.SIGSTOP)
    try:
        sc(pc, "stop", SERVICE)
        # 5 s for the instance to leave, then up to 3 s for it to be ended.
        wait_for(lambda: service_state(pc) == "STOPPED", "the service to stop", timeout=15)
    finally:
        os.kill(instance, signal.SIGCONT)
    reports = [e for e in pc.stand_in.events("service-status") if e["state"] == STOP_PENDING]
    # The stop asked for, the instance told to quit (5 s to leave), then ended (3 s to go); the
    # agent, if it still ran, ended last. Nothing rises while the instance is waited for.
    points = [(r["checkPoint"], r["waitHint"]) for r in reports]
    assert points[:3] == [(1, 5000), (2, 6000), (3, 5000)] and points[3:] in ([], [(4, 5000)])
    # The handler answers the stop; the loop that does the steps reports them, no timer of its own.
    assert [r["thread"] for r in reports] == ["handler"] + ["main"] * (len(reports) - 1)
    wait_for(lambda: started not in processes(pc, "PelmarWindows.exe"), "the instance to be ended")


def test_controls_that_the_service_does_not_handle_are_answered_as_such(control):
    pc = control
    # A control of the service's own range, which it does not use, and SERVICE_CONTROL_INTERROGATE,
    # which every service answers (Wine's manager answers it without asking the service).
    probe(pc, "service-control", SERVICE, 200)
    probe(pc, "service-control", SERVICE, 4)
    answers = {e["control"]: e["result"] for e in pc.stand_in.events("service-control")}
    assert answers[200] == 120 and answers.get(4, 0) == 0
    assert service_state(pc) == "RUNNING"


@pytest.mark.parametrize(
    "name, program",
    [(SERVICE, "PelmarControl"), ("PelmarVirtualDisplay", "PelmarVirtualDisplayService")],
)
def test_a_start_that_fails_once_registered_reports_the_service_stopped(pc, name, program):
    pc.stand_in.fail("service-start-event")
    sc(pc, "create", name, "binPath=", f'"{PROGRAM_FOLDER}\\{program}.exe" --service')
    sc(pc, "start", name)
    wait_for(lambda: "STOPPED" in sc(pc, "query", name), "the failed start")
    # ERROR_NOT_ENOUGH_MEMORY, from the event that could not be made.
    assert [(e["state"], e["exitCode"]) for e in pc.stand_in.events("service-status")] == [
        (STOPPED_STATE, 8)
    ]
    sc(pc, "delete", name)
