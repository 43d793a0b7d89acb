"""The commands of ./dev, run inside the toolchain with the checkout as the current folder."""

import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from tools import check_layers
from tools import package as packaging

BUILD = Path("build")
# Fingerprints of translation units that clang-tidy passed, so that a warm lint checks only changes.
TIDY_PASSED = Path("/opt/tidy")
CORES = len(os.sched_getaffinity(0))


def call(*command):
    status = subprocess.call([str(word) for word in command])
    if status != 0:
        sys.exit(status)


def caller_path(text):
    """Where a path that the user typed is found inside the toolchain."""
    relative = os.path.relpath(Path(os.environ["PELMAR_CALLER"], text), os.environ["PELMAR_CALLER"])
    if relative.startswith(".."):
        sys.exit(f"dev: {text} is outside the current folder, which is all that ./dev can see.")
    return Path("/run/caller", relative)


def configure():
    if not (BUILD / "build.ninja").exists():
        call("cmake", "-G", "Ninja", "-B", BUILD, "--toolchain", "third_party/mingw.cmake")


def jobs():
    return os.environ.get("PELMAR_JOBS", CORES)


def build(*targets):
    configure()
    call("ninja", "-C", BUILD, "-j", jobs(), "-l", 2 * CORES, *(targets or ["programs"]))


def pytest(*arguments):
    from rig.pc import template

    template.prepare()
    call(sys.executable, "-m", "pytest", *arguments)


def test(*filters):
    """Builds only what the filters can reach. Words that start with a dash go to pytest."""
    targets, arguments = {"rig"}, []
    for word in filters:
        if unit := re.fullmatch(r"src/(\w+)/?(?:::(.+))?", word):
            targets.add(f"{unit[1]}_test")
            arguments.append(f"tests/test_units.py::test_units[{unit[1]}]")
            if unit[2]:
                os.environ["GTEST_FILTER"] = unit[2]
        elif word.startswith("-"):
            arguments.append(word)
        elif word.startswith("tests/") and not word.startswith("tests/test_units"):
            targets |= {"programs", "probes"}
            arguments.append(word)
        else:
            targets.add("all")
            arguments += [word] if word.startswith("tests/") else ["-k", word]
    everything = len(targets) == 1 or "all" in targets
    build(*(targets if not everything else ["all"]))
    if everything or any("test_fuzz" in word for word in arguments):
        build_fuzz()
    # A scenario keeps a little more than one core busy; PELMAR_JOBS caps them too.
    workers = 0 if "-s" in arguments else max(1, min(CORES * 3 // 4, int(jobs())))
    pytest("-n", workers, "--dist=worksteal" if workers else "--dist=no", *arguments)


def bench(*words):
    build("programs", "rig", "probes")
    pytest("-o", "python_files=bench_*.py", *(["-k", " and ".join(words)] if words else []))


def wine(program=None, *arguments):
    from rig.pc import World

    if program is None:
        sys.exit("dev: wine needs a program.")
    build("programs", "rig", "probes")
    with World() as world:
        pc = world.add_pc()
        if "/" in program:
            program = pc.install(caller_path(program))
        sys.exit(pc.start(program, *arguments, stdin=None, stdout=None, stderr=None).wait())


def run(*arguments):
    from rig.pc import GATEWAY, SERVICE_HOST, World, wait_for
    from rig.pc.app import App, Id, english
    from rig.service import Service

    match arguments:
        case []:
            shown, file = BUILD / "screenshot.png", BUILD / "screenshot.png"
        case ["--screenshot", shown]:
            file = caller_path(shown)
        case _:
            sys.exit("Usage: ./dev run [--screenshot FILE]")
    build("programs", "rig")
    with World() as world, Service(SERVICE_HOST, GATEWAY) as service:
        world.trusted_roots.append(service.root_certificate)
        host = App(world.add_pc("office", screen=(1024, 768)))
        viewer = App(world.add_pc("laptop", screen=(1280, 800)))
        for app in (host, viewer):
            app.sign_in(service)
        host.press(Id.HOME)
        viewer.connect_to("OFFICE")
        status = viewer.viewer_window().child(id=Id.VIEWER_STATUS)
        wait_for(lambda: status.read_text().startswith(english("연결됨")), "the first picture")
        viewer.pc.settled_screenshot().save(file, "PNG")
    print(f"One PC shows the other's screen. The viewer's screen is in {shown}")


FUZZ = BUILD / "fuzz"
CORPUS = Path("fuzz/corpus")


def harnesses():
    return sorted(p.stem for p in Path("fuzz").glob("*.cpp") if p.stem != "platform")


def build_fuzz():
    """The harnesses, built for Linux with clang and the sanitizers."""
    if not (FUZZ / "build.ninja").exists():
        compilers = ["-DCMAKE_C_COMPILER=clang-19", "-DCMAKE_CXX_COMPILER=clang++-19"]
        call("cmake", "-G", "Ninja", "-S", "fuzz", "-B", FUZZ, *compilers)
    call("ninja", "-C", FUZZ, "-j", jobs(), "-l", 2 * CORES)


def fuzz(*arguments):
    """Runs harnesses from their committed corpus, as many at once as PELMAR_JOBS allows. What they
    find is kept in build/fuzz/corpus, and a crash in build/fuzz/crashes; --keep folds what was
    found into the committed corpus, smallest first."""
    names, minutes, keep = [], 5.0, False
    words = list(arguments)
    while words:
        match words.pop(0):
            case "--minutes" if words:
                minutes = float(words.pop(0))
            case "--keep":
                keep = True
            case name if name in harnesses():
                names.append(name)
            case _:
                sys.exit(f"Usage: ./dev fuzz [--minutes N] [--keep] [{'|'.join(harnesses())}...]")
    build_fuzz()
    (FUZZ / "crashes").mkdir(exist_ok=True)

    def run_one(name):
        found, seeds = FUZZ / "corpus" / name, CORPUS / name
        found.mkdir(parents=True, exist_ok=True)
        program = [(FUZZ / f"fuzz_{name}").resolve()]
        if keep:
            # Edges alone, without hit counts: the smallest corpus that reaches the same code.
            command = [*program, "-set_cover_merge=1", "-use_counters=0", seeds, found]
        else:
            command = [*program, f"-max_total_time={int(minutes * 60)}", "-print_final_stats=1"]
            command += [f"-artifact_prefix={FUZZ}/crashes/{name}-", found, seeds]
            if (dictionary := Path("fuzz", f"{name}.dict")).exists():
                command.append(f"-dict={dictionary}")
        with open(FUZZ / f"{name}.log", "w") as log:
            status = subprocess.call([str(word) for word in command], stdout=log, stderr=log)
        print(f"{name}: {'passed' if status == 0 else 'FAILED'}, see {FUZZ}/{name}.log", flush=True)
        return status == 0

    with ThreadPoolExecutor(int(jobs())) as pool:
        if not all(list(pool.map(run_one, names or harnesses()))):
            sys.exit(1)


def package():
    build("programs")
    print(*packaging.write(sorted(BUILD.glob("bin/*.exe")), BUILD), sep="\n")


def sources(*suffixes):
    folders = ["cmake", "fuzz", "src", "rig", "tests", "tools"]
    return sorted(p for f in folders for p in Path(f).rglob("*") if p.suffix in suffixes)


def format_files(files, check):
    ours = [Path(file) for file in files if not str(file).startswith("third_party/")]
    if cpp := [file for file in ours if file.suffix in (".cpp", ".h")]:
        call("clang-format-19", *(["--dry-run", "--Werror"] if check else ["-i"]), *cpp)
    if python := [file for file in ours if file.suffix == ".py"]:
        call("black", "--quiet", *(["--check", "--diff"] if check else []), *python)


def format(*files):
    format_files(files, check=False)


def lint(*files):
    format_files(files or sources(".cpp", ".h", ".py"), check=True)
    call(sys.executable, "-m", "pyflakes", *sources(".py"))
    call("shellcheck", "--external-sources", "dev", ".ci/run")
    if problems := check_layers.problems(Path("src")):
        sys.exit("\n".join(problems))
    build("all")
    tidy(files or [r"^/pelmar/src/.*(?<!_test)\.cpp$"])


def tidy(patterns):
    """Runs clang-tidy on the translation units that match, except those whose preprocessed text,
    command and checks it passed before."""
    units = json.loads((BUILD / "compile_commands.json").read_text())
    units = [unit for unit in units if any(re.search(p, unit["file"]) for p in patterns)]
    checker = subprocess.run(["clang-tidy-19", "--version"], capture_output=True, check=True)
    basis = checker.stdout + Path(".clang-tidy").read_bytes()

    def fingerprint(unit):
        words = shlex.split(unit["command"])
        output = words.index("-o")
        del words[output : output + 2]
        words = [word for word in words if word != "-c"] + ["-E", "-o", "-"]
        text = subprocess.run(words, cwd=unit["directory"], capture_output=True).stdout
        return hashlib.sha256(basis + unit["command"].encode() + text).hexdigest()

    with ThreadPoolExecutor(int(jobs())) as pool:
        prints = list(pool.map(fingerprint, units))
        due = [
            (unit, done) for unit, done in zip(units, prints) if not (TIDY_PASSED / done).exists()
        ]
        if due:
            print(f"clang-tidy: {len(due)} of {len(units)} files changed since they last passed")
        failed = sum(not passed for passed in pool.map(lambda entry: tidy_one(*entry), due))
    if failed:
        sys.exit(f"clang-tidy: {failed} files have findings")


def tidy_one(unit, fingerprint):
    """Checks one translation unit and remembers it when it passes."""
    checked = subprocess.run(
        ["clang-tidy-19", "-p", BUILD, "-quiet", unit["file"]], capture_output=True, text=True
    )
    if checked.returncode != 0:
        print(checked.stdout, checked.stderr, sep="", end="", flush=True)
        return False
    (TIDY_PASSED / fingerprint).touch()
    return True


COMMANDS = {
    command.__name__: command
    for command in (run, test, build, wine, bench, fuzz, lint, format, package)
}

if __name__ == "__main__":
    try:
        COMMANDS[sys.argv[1]](*sys.argv[2:])
    except KeyboardInterrupt:
        sys.exit(130)
