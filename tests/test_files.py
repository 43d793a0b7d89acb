"""The file channel of a host session: a scripted viewer against the application itself."""

import asyncio
import contextlib
import hashlib
import os

import pytest

from rig.pc import wait_for
from rig.pc.app import PREFERENCES, App, Id
from rig.peers.files import (
    FAILED,
    ClipboardChannel,
    MediaChannel,
    NOTHING_TO_RESUME,
    FileChannel,
    chunk,
    manifest,
)
from rig.peers.phone import Phone
from rig.peers.viewer import FILES_HELLO, SCREEN_HELLO, Viewer, until

RECEIVED = r"C:\users\user\Received"
OUTSIDE = r"C:\users\user\Private"


def sha(data):
    return hashlib.sha256(data).hexdigest()


class FileHost:
    """The application, signed in, receiving into its own folder."""

    def __init__(self, pc, service):
        self.pc, self._service = pc, service
        self.folder = pc.path(RECEIVED)
        self.folder.mkdir(parents=True, exist_ok=True)
        pc.path(OUTSIDE).mkdir(parents=True, exist_ok=True)
        (pc.path(OUTSIDE) / "secret.txt").write_bytes(b"secret")
        pc.registry.set(
            PREFERENCES,
            ReceiveFolder=RECEIVED,
            SharedFolder=RECEIVED,
            AllowFileRead=1,
            AllowFileWrite=1,
            AllowClipboard=1,
        )
        self.process = App(pc)
        self.process.sign_in(service)
        self.id = wait_for(self._hosting, "the PC to be announced")[0]

    def _hosting(self):
        return [d.id for d in list(self._service.state.devices.values()) if d.hosting]

    def kill(self):
        self.pc.kill(self.process.pid)
        wait_for(lambda: self.process.exit_code() is not None, "the host to end")

    def restart(self):
        """Signed in still, the application takes up sharing again."""
        # As the service would once the killed host's presence has lapsed.
        self._service.state.devices[self.id].hosting = False
        self.process = App(self.pc)
        wait_for(self._hosting, "the PC to be announced again")

    def names(self):
        return sorted(path.name for path in self.folder.iterdir())

    @contextlib.asynccontextmanager
    async def files(self, phone, hello=FILES_HELLO):
        self.route = route = await phone.request_session(self.id)
        line = await phone.join(route)
        await line.greet(**hello)
        async with Viewer(line) as viewer:
            permissions = await viewer.message("windowsPermissions")
            self.viewer = viewer
            yield await FileChannel(viewer).opened(), permissions
            viewer.send("endSession", viewer.session_id)
            sessions = self._service.state.sessions
            await until(lambda: route["id"] not in sessions, "the session's release")


@pytest.fixture
def host(pc, service):
    return FileHost(pc, service)


async def test_uploads_and_downloads_arrive_whole_and_nothing_is_overwritten(host, phone):
    payload, empty = os.urandom(50_000), b""
    (host.folder / "there.bin").write_bytes(os.urandom(30_000) + b"end")
    async with host.files(phone) as (files, permissions):
        assert permissions["windowsFileTransferResumeVersion"] == 1
        assert (await files.upload("photo.jpg", payload))[0] == "complete"
        assert (await files.upload("empty.txt", empty))[0] == "complete"
        assert sha((host.folder / "photo.jpg").read_bytes()) == sha(payload)
        assert (host.folder / "empty.txt").read_bytes() == b""

        assert sha(await files.download("there.bin")) == sha(
            (host.folder / "there.bin").read_bytes()
        )
        assert await files.download("empty.txt") == b""

        # Same name, other contents: the transfer runs to its end and is then refused.
        assert await files.upload("photo.jpg", b"other") == ("failure", FAILED)
        assert sha((host.folder / "photo.jpg").read_bytes()) == sha(payload)

        # A hash that the bytes do not have.
        wrong = manifest("wrong.bin", payload, sha256=sha(b"not it"))
        assert await files.upload("wrong.bin", payload, offer=wrong) == ("failure", FAILED)
    assert host.names() == ["empty.txt", "photo.jpg", "there.bin"]


async def test_a_killed_host_resumes_for_the_same_viewer_only(host, phone, service):
    payload = os.urandom(100_000)
    offer = manifest("big.bin", payload)
    async with host.files(phone) as (files, _):
        assert await files.upload("big.bin", payload, stop_after=40_960, offer=offer) == (
            "stopped",
            40_960,
        )
        host.kill()
        # The viewer gives up the session that the host can no longer end.
        await phone.request("DELETE", f"/v1/windows/sessions/{host.route['id']}")
    assert [name for name in host.names() if name.startswith(".pelmar-")]
    assert "big.bin" not in host.names()

    host.restart()
    async with Phone(service, name="Tablet") as stranger:
        async with host.files(stranger) as (files, _):
            files.send({"resume": {}})
            assert await files.next() == ("failure", {"_0": NOTHING_TO_RESUME})

    async with host.files(phone) as (files, _):
        files.send({"resume": {}})
        kind, fields = await files.next()
        assert (kind, fields) == ("ready", {"_0": offer["id"], "_1": 40_960})
        files.send(chunk(offer["id"], 40_960, payload))
        assert await files.follow(offer, payload) == ("complete", offer["id"])
    assert sha((host.folder / "big.bin").read_bytes()) == sha(payload)
    assert host.names() == ["big.bin"]


async def test_no_name_reaches_outside_the_receive_folder(host, phone):
    folder, outside = host.folder, host.pc.path(OUTSIDE)
    (folder / ".hidden.txt").write_bytes(b"hidden")
    # Relative, so that they resolve inside the PC.
    (folder / "link.txt").symlink_to("../Private/secret.txt")
    (folder / "linked").symlink_to("../Private", target_is_directory=True)
    assert (folder / "link.txt").read_bytes() == b"secret"
    os.link(outside / "secret.txt", folder / "hard.txt")
    (folder / "plain.txt").write_bytes(b"plain")
    before = sorted(path.name for path in outside.iterdir())
    # The short alias that the file system gives the dot-led name, which does name that file.
    cmd = r"C:\windows\system32\cmd.exe"
    listing = host.pc.run(cmd, "/c", "dir", "/x", "/a", RECEIVED).stdout
    (alias,) = [line.split()[-2] for line in listing.splitlines() if line.endswith(" .hidden.txt")]
    assert "~" in alias, listing
    assert host.pc.run(cmd, "/c", "type", rf"{RECEIVED}\{alias}").stdout == "hidden"
    hostile = [
        "../Private/secret.txt",
        "..",
        ".",
        "",
        r"..\Private\secret.txt",
        "/secret.txt",
        r"C:\users\user\Private\secret.txt",
        "Private/secret.txt",
        "CON",
        "nul.txt",
        "COM1",
        "LPT1.log",
        "plain.txt:stream",
        "plain.txt::$DATA",
        "plain.txt.",
        "plain.txt ",
        ".hidden.txt",
        alias,
        "link.txt",
        "linked",
        "hard.txt",
        "linked/secret.txt",
        "a" * 241,
        "x\x00y",
        "tab\there",
    ]
    async with host.files(phone) as (files, _):
        for name in hostile:
            assert await files.download(name) == FAILED, name
            got = await files.upload(name, b"evil")
            assert got == ("failure", FAILED), name
        assert await files.download("plain.txt") == b"plain"
    assert sorted(path.name for path in outside.iterdir()) == before
    assert (outside / "secret.txt").read_bytes() == b"secret"
    assert host.names() == [".hidden.txt", "hard.txt", "link.txt", "linked", "plain.txt"]
    assert (folder / ".hidden.txt").read_bytes() == b"hidden"


async def test_a_full_disk_or_a_withdrawn_right_leaves_no_partial_file(host, phone):
    payload = os.urandom(40_000)
    async with host.files(phone) as (files, _):
        host.pc.stand_in.set("full-folder", RECEIVED)
        assert await files.upload("full.bin", payload) == ("failure", FAILED)
        assert host.pc.stand_in.events("disk-full")
        assert host.names() == []
        host.pc.stand_in.set("full-folder", None)

        offer = manifest("withdrawn.bin", payload)
        assert await files.upload("", payload, stop_after=8192, offer=offer) == ("stopped", 8192)
        assert len(host.names()) == 1
        host.pc.registry.set(PREFERENCES, AllowFileWrite=0)
        await host.viewer.message(
            "windowsPermissions", lambda p: not p["capabilities"]["fileWrite"]
        )
        assert host.names() == []
        files.send(chunk(offer["id"], 8192, payload))
        assert (await files.next())[0] == "failure"
        assert host.names() == []


async def test_the_media_library_pages_and_serves_ranges_in_both_forms(host, phone):
    data = os.urandom(300_000)
    (host.folder / "movie.mp4").write_bytes(data)
    for index in range(5):
        (host.folder / f"clip{index}.txt").write_bytes(b"clip")
    async with host.files(phone):
        media = await MediaChannel(host.viewer).opened()
        (location,) = await media.ask(path="", page=0)
        (root,) = location["entries"]
        assert root["name"] == RECEIVED and root["directory"]
        revision = location["capabilities"]["windowsRootIdentity"]

        pages = await media.ask(
            path=root["path"], page=0, windowsIdentityVersion=1, windowsRootIdentity=revision
        )
        assert [len(p["entries"]) for p in pages] == [2, 2, 2]
        assert [p["finished"] for p in pages] == [False, False, True] and "nextPage" not in pages[
            -1
        ]
        entries = {e["name"]: e for p in pages for e in p["entries"]}
        movie = entries["movie.mp4"]
        assert movie["size"] == len(data) and movie["path"] == root["path"] + "/movie.mp4"

        for binary in (False, True):
            assert (
                await media.read(movie["path"], movie["revision"], 0, 262_144, binary)
                == data[:262_144]
            )
            assert (
                await media.read(movie["path"], movie["revision"], 290_000, 262_144, binary)
                == data[290_000:]
            )
            assert await media.read(movie["path"], movie["revision"], len(data), 1, binary) == b""
        binary = await media.ask(
            path=movie["path"],
            revision=movie["revision"],
            offset=0,
            count=262_144,
            binaryReplyVersion=1,
        )
        assert [len(r["data"]) for r in binary] == [32_739] * 8 + [232]
        plain = await media.ask(
            path=movie["path"], revision=movie["revision"], offset=0, count=262_144
        )
        assert len(plain) == 16

        # What no longer matches gets the one general error.
        stale = await media.read(movie["path"], "1:2:3:4:5:6", 0, 10, True)
        assert stale.startswith("파일이나 접근 권한이 변경됐거나")
        changed = await media.ask(
            path=root["path"], page=0, windowsIdentityVersion=1, windowsRootIdentity="0" * 64
        )
        assert changed[0]["error"] == stale
        for hostile in ("../", root["path"] + "/../x", root["path"] + "/.hidden", "C:/Windows"):
            assert "error" in (await media.ask(path=hostile, page=0))[0], hostile

        # A folder swapped for a link between the listing and the read reaches nothing outside.
        sub = host.folder / "sub"
        sub.mkdir()
        (sub / "secret.txt").write_bytes(b"public")
        (listed,) = await media.ask(path=root["path"] + "/sub", page=0)
        (inside,) = listed["entries"]
        assert await media.read(inside["path"], inside["revision"], 0, 6, True) == b"public"
        sub.rename(host.folder / "sub.old")
        sub.symlink_to("../Private", target_is_directory=True)
        assert (sub / "secret.txt").read_bytes() == b"secret"
        for binary in (False, True):
            swapped = await media.read(inside["path"], inside["revision"], 0, 6, binary)
            assert swapped == stale, binary
        assert "error" in (await media.ask(path=root["path"] + "/sub", page=0))[0]


async def test_a_viewer_that_stops_reading_loses_the_media_library_alone(host, phone):
    data = os.urandom(262_144)
    (host.folder / "movie.mp4").write_bytes(data)
    async with host.files(phone) as (files, _):
        media = await MediaChannel(host.viewer).opened()
        (location,) = await media.ask(path="", page=0)
        (listing,) = await media.ask(path=location["entries"][0]["path"], page=0)
        (movie,) = [e for e in listing["entries"] if e["name"] == "movie.mp4"]
        channel = host.viewer.channels[MediaChannel.LABEL]
        reports = len(host.viewer.messages["windowsPermissions"])
        with media.reader_stopped():
            for _ in range(4):
                media.send(path=movie["path"], revision=movie["revision"], offset=0, count=262_144)
            # Nothing leaves for ten seconds; a little longer, and the host gives up.
            await asyncio.sleep(12)
            assert len(host.viewer.packets[MediaChannel.LABEL]) == 2, "nothing was taken"
        await until(lambda: channel.readyState == "closed", "the media channel's end")
        await until(
            lambda: len(host.viewer.messages["windowsPermissions"]) > reports,
            "the permissions report",
        )
        payload = os.urandom(20_000)
        await files.upload("after.bin", payload)
        assert (host.folder / "after.bin").read_bytes() == payload
        assert not host.viewer.messages["sessionEnded"]


async def test_clipboard_text_goes_both_ways_within_its_limit_and_its_right(host, phone):
    agent = host.pc.agent
    async with host.files(phone) as (_, permissions):
        assert permissions["capabilities"]["clipboard"]
        clipboard = await ClipboardChannel(host.viewer).opened()
        sent = "안녕하세요, 파일 😀 and \U0001f1f0\U0001f1f7"
        assert await clipboard.write(sent) == "ok"
        assert agent.call("clipboard_text") == sent

        assert agent.call("set_clipboard_text", text="한국어 🎉 복사")
        got = await clipboard.read()
        flips = [p["capabilities"]["clipboard"] for p in host.viewer.messages["windowsPermissions"]]
        assert got == ("한국어 🎉 복사", "ok"), f"clipboard permission over time: {flips}"

        assert await clipboard.write("가" * 5_333) == "ok"
        assert await clipboard.write("가" * 5_334) == "busy"
        assert agent.call("set_clipboard_text", text="a" * 16_000)
        assert await clipboard.read() == ("a" * 16_000, "ok")
        assert agent.call("set_clipboard_text", text="a" * 16_001)
        assert await clipboard.read() == (None, "tooLarge")

        host.pc.registry.set(PREFERENCES, AllowClipboard=0)
        await host.viewer.message(
            "windowsPermissions", lambda p: not p["capabilities"]["clipboard"]
        )
        assert await clipboard.write("not allowed") == "denied"
        assert await clipboard.read() == (None, "denied")
        assert agent.call("clipboard_text") == "a" * 16_001

    # Clipboard text is in no log and no report.
    kept = [p.read_bytes() for p in host.pc.app_data.rglob("*") if p.is_file()]
    kept += [str(report).encode() for report in list(host._service.state.reports)]
    for text in (sent, "한국어 🎉 복사"):
        for encoded in (text.encode(), text.encode("utf-16-le")):
            assert not [k for k in kept if encoded in k]


async def test_a_broken_file_channel_closes_alone_and_the_picture_goes_on(host, phone):
    async with host.files(phone, SCREEN_HELLO) as (files, _):
        viewer = host.viewer
        await viewer.message("ready")
        video = lambda: sum(
            len(p) for label, p in viewer.packets.items() if label.startswith("brim")
        )
        await until(lambda: video() > 0, "the picture")
        files.send(b"{" * 16_385)
        await until(
            lambda: viewer.channels["files"].readyState == "closed", "the file channel's end"
        )
        await viewer.message("windowsPermissions", lambda p: not p["capabilities"]["fileWrite"])
        shown = video()
        await until(lambda: video() > shown, "more of the picture")
        assert not viewer.messages["sessionEnded"]


ADD_LOCATION, SHOW_LOCATION, CHANGE_RECEIVE_FOLDER = 116, 122, 184


def choose_folder(app, button, folder):
    """Picks a folder in the dialog that a settings button opens, by typing its path."""
    app.press(Id.SETTINGS)
    app.press(button)
    dialog = app.dialog()
    app.pc.type(folder)
    app.pc.press("Return")
    wait_for(lambda: not app.pc.windows(handle=dialog.handle), "the folder dialog to close")


async def test_the_settings_page_changes_what_a_viewer_reaches(host, phone):
    app, pc = host.process, host.pc
    media, inbox = r"C:\users\user\Media", r"C:\users\user\Inbox"
    for folder in (media, inbox):
        pc.path(folder).mkdir(parents=True)
    (pc.path(media) / "song.mp3").write_bytes(b"song")
    choose_folder(app, ADD_LOCATION, media)
    wait_for(
        lambda: pc.registry.get(PREFERENCES, "AdditionalSharedFolders") == [media],
        "the new shared location",
    )
    # The new location is the one selected; a folder that has gone is not opened.
    opened = len(pc.stand_in.events("shell-open"))
    app.press(SHOW_LOCATION)
    (shown,) = wait_for(lambda: pc.stand_in.events("shell-open")[opened:], "File Explorer")
    assert shown["target"] == media
    pc.path(media).rename(pc.path(media + ".gone"))
    app.press(SHOW_LOCATION)
    texts = [c.text for c in app.dialog().children()]
    assert (
        "Couldn't open the shared location. Check that the drive is connected and accessible."
        in texts
    )
    app.answer("OK")
    pc.path(media + ".gone").rename(pc.path(media))
    choose_folder(app, CHANGE_RECEIVE_FOLDER, inbox)
    wait_for(lambda: pc.registry.get(PREFERENCES, "ReceiveFolder") == inbox, "the receive folder")

    async with host.files(phone) as (files, permissions):
        assert permissions["capabilities"]["fileWrite"]
        listing = await MediaChannel(host.viewer).opened()
        (page,) = await listing.ask(path="", page=0)
        assert [e["name"] for e in page["entries"]] == [RECEIVED, media]
        (songs,) = await listing.ask(path=page["entries"][1]["path"], page=0)
        assert [e["name"] for e in songs["entries"]] == ["song.mp3"]
        payload = os.urandom(10_000)
        await files.upload("sent.bin", payload)
        assert (pc.path(inbox) / "sent.bin").read_bytes() == payload

    # Refused, with their texts, and nothing is saved.
    link = pc.path(r"C:\users\user\Link")
    link.symlink_to("Media", target_is_directory=True)
    choose_folder(app, ADD_LOCATION, r"C:\users\user\Link")
    app.wait_for_text("View files · Select the real folder behind the linked path")
    assert pc.registry.get(PREFERENCES, "AdditionalSharedFolders") == [media]
    full = [rf"C:\users\user\L{n}" for n in range(15)]
    for folder in full:
        pc.path(folder).mkdir()
    pc.registry.set(PREFERENCES, AdditionalSharedFolders=full)
    extra = r"C:\users\user\Extra"
    pc.path(extra).mkdir()
    choose_folder(app, ADD_LOCATION, extra)
    assert "You can add up to 16 shared locations." in [c.text for c in app.dialog().children()]
    app.answer("OK")
    assert pc.registry.get(PREFERENCES, "AdditionalSharedFolders") == full
    # One already shared, in other letter case, is only selected.
    choose_folder(app, ADD_LOCATION, full[3].upper())
    assert pc.registry.get(PREFERENCES, "AdditionalSharedFolders") == full
