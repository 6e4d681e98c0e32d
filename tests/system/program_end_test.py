"""The end of the real program and what it leaves behind: SIGTERM, SIGINT and SIGHUP end it
as the tray's Quit does (exit code 0, a dictation under way named in the log, the user's
clipboard put back when a paste was under way), a start removes the temporary files and tray
picture folders of ended runs and never those of a running one, the tray's picture folder
goes at the end, and Quit says when it throws away a recording kept for sending again.

Usage: program_end_test.py PROGRAM TEST_SERVICE VARIANT, inside tests/harness/session --x11 --bus --pulse."""
import json
import os
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from tests.service.test_service import STREAM, UPLOAD, TestService  # noqa: E402
from tests.support import child_process  # noqa: E402
from tests.support.session_audio import play_into_microphone, spoken_clip  # noqa: E402
from tests.system.program import (SOURCE_DIR, FocusedEntry, Notifications, Parts, Program, catalogue_text,  # noqa: E402
                                  fail, wait_for, write_settings)
from tests.system.tray_panel import TrayPanel  # noqa: E402

USER_COPY = "the user's own words"
TRANSCRIPT = "test transcript"  # the service's answer to a recording it does not recognise
SETTINGS = {"setup_done": True, "sounds": False, "start_at_login_applied": True}


@dataclass
class Run:
    """What a variant works with: the program's path, the test service, and the parts it
    started, stopped when it ends."""
    program_path: str
    service: TestService
    parts: Parts

    def start_program(self, env=None):
        """The program as the desktop starts it at login; None in `env` leaves a variable out."""
        env = dict({"QUORBELL_API_BASE": self.service.base}, **(env or {}))
        program = Program(self.program_path, ["--hidden"], env)
        self.parts.append(program)
        program.wait_on_bus()
        return program

    def add(self, part):
        self.parts.append(part)
        return part


def ended(program, what):
    """The program's exit code once it has ended."""
    try:
        return program.process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        fail(f"the program did not end after {what}")


def expect_quit_as_by_the_tray(program, what, lines):
    code = ended(program, what)
    if code != 0:
        # A negative code is the signal that ended the process.
        fail(f"after {what} the program ended with {code}: {program.stderr()}")
    for line in lines:
        if line not in program.stderr():
            fail(f"after {what} no line {line!r} on standard error: {program.stderr()}")


def record(program, service):
    """Starts a dictation from a second start and speaks into it."""
    program.second_start("--toggle")
    service.wait_for("the recording's stream", lambda r: r["streams"])
    play_into_microphone(spoken_clip("end", "one two three four five"))


def signal_during_dictation(run):
    """Each signal ends the program with 0 and says what it dropped: twice while recording,
    once while the recording is being sent to a stream that never answers. So does one that
    comes as soon as the program's name is on the bus, while it still sets up its display."""
    program = run.start_program()
    program.process.send_signal(signal.SIGTERM)
    expect_quit_as_by_the_tray(program, "SIGTERM at the start", ["[quorbell] exit: quitting on SIGTERM"])
    for number, stop_first in ((signal.SIGTERM, False), (signal.SIGINT, True), (signal.SIGHUP, False)):
        name = signal.Signals(number).name
        run.service.reset()
        run.service.script([{"path": STREAM, "times": 0, "no_result": True}])
        program = run.start_program()
        record(program, run.service)
        dropped = "[quorbell] exit: the recording in progress is dropped"
        if stop_first:
            program.second_start("--toggle")
            dropped = "[quorbell] exit: the recording being sent is dropped"
        program.process.send_signal(number)
        expect_quit_as_by_the_tray(program, name, [f"[quorbell] exit: quitting on {name}", dropped])
        print(f"{name}: exit 0, {dropped!r}")


class ClipboardKeeper:
    """tests/fakes/clipboard_keeper.py: keeps CLIPBOARD alive when its owner leaves."""

    def __init__(self):
        self.process = child_process.start(["/usr/bin/python3", os.path.join(SOURCE_DIR, "tests", "fakes",
                                                                             "clipboard_keeper.py")],
                                           stdout=subprocess.PIPE, text=True)
        self.events = []
        self._changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_for("ready", lambda e: e.get("ready"))

    def _read(self):
        for line in self.process.stdout:
            with self._changed:
                self.events.append(json.loads(line))
                self._changed.notify_all()

    def wait_for(self, what, match, since=0, timeout=30):
        """The first event after the first `since` events that `match` takes."""
        with self._changed:
            found = self._changed.wait_for(
                lambda: next((e for e in self.events[since:] if match(e)), None), timeout)
        if not found:
            fail(f"the clipboard keeper saw no {what}: {self.events}")
        return found

    def stop(self):
        child_process.stop(self.process)


class UserCopy:
    """Text the user copied in another program (xclip, which serves it until another client
    takes the clipboard)."""

    def __init__(self, text):
        self.process = child_process.start(["xclip", "-selection", "clipboard", "-quiet"], stdin=subprocess.PIPE,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.process.stdin.write(text.encode())
        self.process.stdin.close()

    def stop(self):
        child_process.stop(self.process)


def clipboard_text():
    return subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, text=True,
                          timeout=10).stdout


def signal_after_paste(run):
    """SIGTERM as the words are pasted: the paste finishes, the user's own copy goes back on
    the clipboard before the program ends, and the desktop's keeper holds it afterwards."""
    keeper = run.add(ClipboardKeeper())
    program = run.start_program()
    entry = run.add(FocusedEntry("Dictation target"))
    run.add(UserCopy(USER_COPY))
    keeper.wait_for("copy of the user's text", lambda e: e.get("copied") == USER_COPY)

    record(program, run.service)
    seen = len(keeper.events)
    program.second_start("--toggle")
    # The words go on the clipboard marked as secret: the signal comes at once, well within
    # the time before the program puts the user's copy back.
    keeper.wait_for("fill with the words", lambda e: e.get("secret"), since=seen)
    signalled_at = time.monotonic()
    program.process.send_signal(signal.SIGTERM)
    code = ended(program, "SIGTERM")

    pasted = entry.wait_for_text(lambda text: text == TRANSCRIPT + " ")
    if pasted != TRANSCRIPT + " ":
        fail(f"the entry holds {pasted!r}, expected the words the paste was under way with")
    restored = keeper.wait_for("copy of the user's text put back", lambda e: e.get("copied") == USER_COPY,
                               since=seen, timeout=5)
    if restored["at"] < signalled_at:
        fail("the user's copy came back before the signal was sent: the check proves nothing on this machine")
    keeper.wait_for("take-over of the clipboard", lambda e: e.get("kept") == USER_COPY, since=seen)
    if clipboard_text() != USER_COPY:
        fail(f"the clipboard holds {clipboard_text()!r} after the program ended, expected the user's own copy")
    if code != 0:
        fail(f"the program ended with {code}: {program.stderr()}")
    print("the user's copy is back on the clipboard, the words were pasted, exit 0")


def ended_process_id():
    child = subprocess.Popen(["/bin/true"])
    child.wait()
    return child.pid


def tray_folders(base):
    return sorted(name for name in os.listdir(base) if name.startswith("quorbell-tray-"))


class HeldFolder:
    """A tray picture folder of another running instance: held under its lock by a process."""

    def __init__(self, path):
        os.makedirs(path)
        self.process = child_process.start(
            ["/usr/bin/python3", "-c", "import fcntl, os, sys, time\n"
             "fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)\n"
             "fcntl.flock(fd, fcntl.LOCK_EX)\nprint('held', flush=True)\ntime.sleep(3600)\n", path],
            stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "held":
            fail("the other instance's folder could not be held")

    def stop(self):
        child_process.stop(self.process)


def leftovers_of_ended_runs(run):
    """A start removes what ended runs left (temporary files of a settings, session or
    keyboard-permission save, tray picture folders) and keeps what running processes hold;
    its own picture folder goes when it quits. Once with a runtime folder, once without one,
    where the pictures go to the cache folder."""
    panel = run.add(TrayPanel())
    config = os.path.join(os.environ["XDG_CONFIG_HOME"], "quorbell-desktop")
    for runtime in (True, False):
        base = os.environ["XDG_RUNTIME_DIR"] if runtime else os.environ["XDG_CACHE_HOME"]
        dead, alive = ended_process_id(), os.getpid()
        left = [f"settings.json.tmp-{dead}-0", f"session.tmp-{dead}-3", f"keyboard-permission.tmp-{dead}-1"]
        in_use = [f"settings.json.tmp-{alive}-0"]
        for name in left + in_use:
            with open(os.path.join(config, name), "w") as f:
                f.write("{")
        stale = os.path.join(base, "quorbell-tray-stale1")
        os.makedirs(stale)
        with open(os.path.join(stale, "tray-1.png"), "wb") as f:
            f.write(b"png")
        held = run.add(HeldFolder(os.path.join(base, "quorbell-tray-held01")))

        program = run.start_program(None if runtime else {"XDG_RUNTIME_DIR": None})
        own = wait_for("the tray's picture folder", lambda: [
            name for name in tray_folders(base) if name not in ("quorbell-tray-stale1", "quorbell-tray-held01")
            and any(f.endswith(".png") for f in os.listdir(os.path.join(base, name)))])
        for name in left:
            if os.path.exists(os.path.join(config, name)):
                fail(f"{name}, left by an ended run, is still there")
        for name in in_use:
            if not os.path.exists(os.path.join(config, name)):
                fail(f"{name}, of a running process, was removed")
        if os.path.exists(stale):
            fail("the picture folder of an ended run is still there")
        if len(own) != 1:
            fail(f"expected one picture folder of the program, found {own}")

        panel.click(catalogue_text("desktop.tray.quit"))
        expect_quit_as_by_the_tray(program, "Quit", [])
        if tray_folders(base) != ["quorbell-tray-held01"]:
            fail(f"after Quit the picture folders are {tray_folders(base)}, expected only the other instance's")
        held.stop()
        for name in os.listdir(config):
            if ".tmp-" in name:
                os.remove(os.path.join(config, name))
        print(f"{'runtime' if runtime else 'cache'} folder: leftovers removed, the running one's kept, own folder gone")


def quit_with_kept_recording(run):
    """A recording kept for sending again is thrown away by Quit, which says so."""
    notifications = run.add(Notifications())
    panel = run.add(TrayPanel())
    run.service.script([{"path": STREAM, "refuse": True, "times": 0},
                    {"path": UPLOAD, "times": 0, "status": 503, "body": '{"error":"unavailable"}'}])
    program = run.start_program()
    record(program, run.service)
    program.second_start("--toggle")
    wait_for("the Retry entry", lambda: (panel.entry(catalogue_text("desktop.tray.retry")) or {}).get("enabled"))
    panel.click(catalogue_text("desktop.tray.quit"))
    expect_quit_as_by_the_tray(program, "Quit",
                               ["[quorbell] exit: the recording kept for sending again is discarded"])
    title, body = catalogue_text("desktop.notify.unsent.title"), catalogue_text("desktop.notify.unsent.discarded")
    wait_for("the notification that the kept recording is gone",
             lambda: any(title in line and body in line for line in notifications.shown()))
    print("Quit said the kept recording is discarded")


VARIANTS = {
    "signal_during_dictation": signal_during_dictation,
    "signal_after_paste": signal_after_paste,
    "leftovers_of_ended_runs": leftovers_of_ended_runs,
    "quit_with_kept_recording": quit_with_kept_recording,
}


def main(program_path, service_path, variant):
    write_settings(SETTINGS)
    service = TestService(service_path)
    with Parts([service]) as parts:
        VARIANTS[variant](Run(program_path, service, parts))
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:4])
