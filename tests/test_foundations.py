"""The base library and the translations in real processes, and the rig itself."""

import re
import socket
import subprocess
from pathlib import Path

import polib
import pytest

from rig.pc import GATEWAY, wait_for
from rig.pc.app import Process
from tools import check_layers, compile_translations

ROOT = Path(__file__).parents[1]
PREFERENCES = r"HKCU\Software\PelmarWindows\Preferences"
ENGLISH, KOREAN = "Use system language", "시스템 언어 따르기"


def test_language_follows_the_preference_then_windows(pc):
    for preference, windows, expected in [
        ("ko", ["en-US"], KOREAN),
        ("KO", ["en-US"], ENGLISH),
        ("en", ["ko-KR"], ENGLISH),
        ("", ["gsw-CH", "ko-KR", "en-US"], KOREAN),
        ("", ["xx"], ENGLISH),
    ]:
        pc.registry.set(PREFERENCES, UILanguage=preference)
        pc.stand_in.set("ui-languages", windows)
        assert pc.run("base_probe", "text").stdout.strip() == expected, (preference, windows)


def test_logon_screen_instance_ignores_stored_preferences(pc):
    pc.registry.set(PREFERENCES, AllowClipboard=1, AllowControl=0, SharedFolder=r"C:\secret")
    assert pc.run("base_probe", "machine-preferences").returncode == 0


def test_trace_log_is_cut_at_its_limit_and_a_failure_leaves_its_file(pc):
    log = pc.app_data / "connection-trace.log"
    pc.run("base_probe", "trace", "1", "7")
    assert re.fullmatch(rb"\d{13} pid=\d+ accepted value=7\n", log.read_bytes())
    assert [file.name for file in pc.app_data.iterdir()] == [log.name]

    log.write_text("x" * 262_143)
    pc.run("base_probe", "trace", "1", "7")
    assert log.stat().st_size > 262_144
    log.write_text("x" * 262_144)
    pc.run("base_probe", "trace", "17", "-3")
    assert re.fullmatch(rb"\d+ pid=\d+ signalRejected value=-3\n", log.read_bytes())

    failure = pc.app_data / "last-connection-failure.dat"
    assert re.fullmatch(rb"V1( \d+){7}\n\d{13} 17 -3 0 0 0 0 0\n", failure.read_bytes())
    assert set(pc.app_data.iterdir()) == {log, failure}


def test_a_crash_leaves_its_stack(pc):
    def lines_after_crash(depth):
        assert pc.run("base_probe", "crash", depth).returncode != 0
        return (pc.app_data / "crash-stack.txt").read_bytes().decode().split("\r\n")[:-1]

    deep = lines_after_crash(100)
    assert deep[0] == "exception=0xC0000005"
    assert len(deep) == 41
    assert all(re.match(r"base_probe\.exe\+0x[0-9A-F]+", line) for line in deep[1:])
    assert 2 < len(lines_after_crash(0)) < 20


def test_pcs_are_apart_and_have_no_way_out(world):
    first, second = world.add_pc(), world.add_pc()
    first.registry.set(PREFERENCES, KeepAwake=0)
    assert second.registry.values(PREFERENCES) == {}

    with socket.create_server((GATEWAY, 0)) as server:
        first.shell(f"echo >/dev/tcp/{GATEWAY}/{server.getsockname()[1]}")
        assert server.accept()[1][0] == first.address
    links = subprocess.check_output(["ip", "-brief", "link"], text=True)
    assert set(re.findall(r"^\w+", links, re.M)) == {"lo", "lan", "pc1", "pc2"}


def test_clicks_and_keys_reach_a_window(pc):
    pc.start("notepad")
    window = pc.wait_for_window(class_name="Notepad")
    editor = window.child(class_name="Edit")
    pc.click(editor)
    pc.type("Hello")
    wait_for(lambda: editor.read_text() == "Hello", "the typed text")
    assert pc.screenshot().getpixel(editor.centre) == (255, 255, 255)


@pytest.mark.parametrize(
    "text, fault",
    [
        ("\nCode {1} ", None),
        ("", "is empty"),
        ("\nCode ", "placeholder"),
        ("Code {1} ", "line feed"),
        ("\nCode {1}", "edge"),
    ],
)
def test_the_build_refuses_a_damaged_translation(tmp_path, text, fault):
    key = "\n코드 {1} "
    for name, translation in (("pelmar.pot", ""), ("en.po", text)):
        catalogue = polib.POFile()
        catalogue.append(polib.POEntry(msgid=key, msgstr=translation, comment="utf8"))
        catalogue.save(str(tmp_path / name))
    languages = ROOT / "src/i18n/language.cpp"
    errors = compile_translations.write_tables(tmp_path, languages, tmp_path / "out.cpp")
    assert [fault in error for error in errors] == ([True] if fault else [])


def test_the_build_refuses_an_unknown_key(tmp_path):
    translations = ROOT / "resources/translations"
    (tmp_path / "a.cpp").write_text('localize(L"시스템 언어 "\n  L"따르기"); localize(L"없는 글");')
    (error,) = compile_translations.check_uses(translations, tmp_path)
    assert "없는 글" in error


def test_folders_use_only_those_below_them():
    assert check_layers.problems(ROOT / "src") == []


def test_the_private_bytes_hold_what_the_program_allocates_and_not_wines_linux_side(pc):
    """What the endurance bench counts as a program's growth sees a leak of its heap."""
    idle, holding = Process(pc, "hold", 0, program="base_probe"), None
    try:
        holding = Process(pc, "hold", 64, program="base_probe")

        def held():
            less, more = idle.metrics(), holding.metrics()
            grown = more["resident_private_bytes"] - less["resident_private_bytes"] >= 64 << 20
            return (less, more) if grown else None

        less, more = wait_for(held, "the blocks held")
        for name in ("private_bytes", "resident_private_bytes"):
            assert 64 << 20 <= more[name] - less[name] < 72 << 20, name
        for name in ("linux_heap_bytes", "linux_other_bytes"):
            assert abs(more[name] - less[name]) < 8 << 20, name
    finally:
        for process in filter(None, (idle, holding)):
            pc.kill(process.pid)
