"""The `quorbell` launcher on a private display and session bus.

Beside a running instance it hands each command line over exactly as the full program's own
second start does (arguments, working folder, startup-notification id) and exits 0; a refused
hand-over ends with status 1 and the full program's message; it links none of the full
program's libraries. With no instance running it becomes the full program in the same
process, which takes the name and writes the launcher, not itself, into the start-at-login
entry. The uninstall report is never handed over.

Usage: launcher_test.py LAUNCHER FULL_PROGRAM, inside tests/harness/session --x11 --bus."""
import json
import os
import queue
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from tests.support import child_process  # noqa: E402
from tests.system.program import BUS_NAME, SOURCE_DIR, Program, fail, wait_for  # noqa: E402

LAUNCHER, FULL = sys.argv[1], sys.argv[2]
AUTOSTART = os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart", "app.quorbell.desktop.desktop")

# Command lines, and what the environment adds to them.
CASES = [
    (["--toggle"], {}),
    (["--toggle", "--toggle"], {}),
    (["--settings", "--toggle"], {}),
    ([], {}),
    (["--hidden"], {}),
    (["--help", "-x", "--toggle=1", "ünï cöde", "", "--gapplication-app-id=other"], {}),
    (["--toggle"], {"DESKTOP_STARTUP_ID": "desktop-start_TIME42", "XDG_ACTIVATION_TOKEN": "token-7"}),
    (["--toggle"], {"DESKTOP_STARTUP_ID": ""}),
]
# What the launcher may link: GIO, what every C++ program links, and the sanitizers' runtimes
# in the builds that check it with them.
ALLOWED_LIBRARIES = ("libgio-2.0.", "libgobject-2.0.", "libglib-2.0.", "libstdc++.", "libm.", "libgcc_s.", "libc.",
                     "libasan.", "libubsan.", "libtsan.")


class RecordingInstance:
    """tests/fakes/recording_instance.py: the command lines handed to it, in order."""

    def __init__(self, status):
        self.process = child_process.start(
            ["/usr/bin/python3", os.path.join(SOURCE_DIR, "tests", "fakes", "recording_instance.py"), str(status)],
            stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline() != "ready\n":
            fail("the recording instance did not start")
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(json.loads(line)) for line in self.process.stdout],
                         daemon=True).start()

    def next(self, what):
        try:
            return self.lines.get(timeout=30)
        except queue.Empty:
            fail(f"nothing handed over by {what}")

    def nothing_more(self, what):
        time.sleep(0.3)
        if not self.lines.empty():
            fail(f"{what} handed over {self.lines.get()}")

    def stop(self):
        child_process.stop(self.process)


def start(path, args, extra_env, cwd):
    """A run of `path` under the name "quorbell", as a desktop shortcut runs it."""
    return subprocess.run(["quorbell", *args], executable=path, cwd=cwd, env=dict(os.environ, **extra_env),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)


def needed_libraries(path):
    dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]


def expect_lean():
    heavy = [name for name in needed_libraries(LAUNCHER) if not name.startswith(ALLOWED_LIBRARIES)]
    if heavy:
        fail(f"the launcher links {heavy}")


def expect_same_hand_over(folder):
    instance = RecordingInstance(0)
    try:
        for args, extra_env in CASES:
            handed = {}
            for path in (LAUNCHER, FULL):
                done = start(path, args, extra_env, folder)
                if done.returncode != 0 or done.stdout:
                    fail(f"{path} {args} exited {done.returncode}, printing {done.stdout!r} {done.stderr!r}")
                handed[path] = instance.next(f"{path} {args}")
            if handed[LAUNCHER] != handed[FULL]:
                fail(f"{args} {extra_env}: the launcher handed over {handed[LAUNCHER]}, "
                     f"the full program {handed[FULL]}")
            if start(LAUNCHER, args, extra_env, folder).stderr:
                fail(f"the launcher {args} complained")
            instance.next(f"the launcher {args} again")
        # Not a start of the dictation program: the full program runs the report itself.
        done = start(LAUNCHER, ["--toggle", "--report-uninstall"], {"QUORBELL_API_BASE": "http://127.0.0.1:9"}, folder)
        if done.returncode != 0:
            fail(f"the uninstall report exited {done.returncode}: {done.stderr}")
        instance.nothing_more("the uninstall report")
    finally:
        instance.stop()


def expect_same_refusal(folder):
    instance = RecordingInstance(3)
    try:
        refusals = {path: start(path, ["--toggle"], {}, folder) for path in (LAUNCHER, FULL)}
    finally:
        instance.stop()
    message = "Quorbell failed to start: failed to forward arguments to the running instance: exit status 3\n"
    for path, done in refusals.items():
        if done.returncode != 1 or done.stderr != message:
            fail(f"{path} refused: exited {done.returncode} with {done.stderr!r}")


def owner_pid(name):
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name],
                         capture_output=True, text=True)
    found = re.fullmatch(r"\(uint32 (\d+),\)\n", out.stdout)
    return int(found.group(1)) if found else None


def expect_first_start_becomes_full_program():
    program = Program(LAUNCHER, ["--hidden"])
    try:
        program.wait_on_bus()
        if owner_pid(BUS_NAME) != program.pid:
            fail(f"the name is held by {owner_pid(BUS_NAME)}, not the started process {program.pid}")
        if os.path.realpath(f"/proc/{program.pid}/exe") != os.path.realpath(FULL):
            fail(f"the started process runs {os.readlink(f'/proc/{program.pid}/exe')}")
        entry = wait_for("the start-at-login entry", lambda: os.path.exists(AUTOSTART) and open(AUTOSTART).read())
        if f"\nExec={os.path.realpath(LAUNCHER)} --hidden\n" not in entry:
            fail(f"the start-at-login entry names another program: {entry}")
        program.second_start("--cancel")
        program.running()
    finally:
        program.stop()


expect_lean()
with tempfile.TemporaryDirectory() as work_folder:
    expect_same_hand_over(work_folder)
    expect_same_refusal(work_folder)
expect_first_start_becomes_full_program()
print("ok")
