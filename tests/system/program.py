"""The real program on the private desktop of tests/harness/session, and what a test sees of
it from outside: its name on the session bus, second starts, its lines on standard error,
the notifications it shows, its settings window and the text it pastes into a focused
window."""
import json
import os
import re
import subprocess
import sys
import threading
import time

from Xlib import X, display, protocol

from tests.support import child_process
from tests.support.hang_limit import HANG_LIMIT

BUS_NAME = "app.quorbell.desktop"
SESSION_DIR = os.environ.get("QB_SESSION_DIR", "")
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def poll(check, timeout):
    """Polls `check` until it gives a true value, which is returned; None after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.05)


def wait_for(what, check, timeout=HANG_LIMIT):
    """Polls `check` until it gives a true value, which is returned; fails after `timeout` s."""
    result = poll(check, timeout)
    if not result:
        fail("timed out waiting for " + what)
    return result


def bus_has(name):
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                          "--object-path", "/org/freedesktop/DBus", "--method",
                          "org.freedesktop.DBus.NameHasOwner", name], capture_output=True, text=True)
    return "true" in out.stdout


def write_settings(values):
    """settings.json with these values; the program takes defaults for the rest."""
    folder = os.path.join(os.environ["XDG_CONFIG_HOME"], "quorbell-desktop")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "settings.json"), "w") as f:
        json.dump(values, f)


def settings_window():
    """The X id of the shown settings window; None while there is none."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quorbell$"], capture_output=True, text=True)
    ids = out.stdout.split()
    return int(ids[0]) if ids else None


def close_window(window_id):
    # What a window manager sends when the user closes a window.
    d = display.Display()
    window = d.create_resource_object("window", window_id)
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    window.send_event(event, event_mask=X.NoEventMask)
    d.flush()
    d.close()


def close_until_gone(window_id):
    # Like a user pressing the close button again when a busy desktop did not react.
    deadline = time.monotonic() + HANG_LIMIT
    while True:
        close_window(window_id)
        if poll(lambda: not settings_window(), 1):
            return
        if time.monotonic() > deadline:
            fail("the settings window did not close")


def catalogue_text(key, **values):
    """The English text of a catalogue key ("desktop.notify.failed"), placeholders filled."""
    with open(os.path.join(SOURCE_DIR, "i18n", "en.json")) as f:
        text = json.load(f)[key.replace(".", "_")]
    for name, value in values.items():
        text = text.replace("{" + name + "}", value)
    return text


class Parts(list):
    """What a test started, each with a stop(): stopped in reverse order when the block ends,
    however it ends."""

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        for part in reversed(self):
            part.stop()


class Program:
    """The program started as the desktop starts it, its standard error kept in a file."""

    def __init__(self, path, args=(), env=None):
        """`env` is added to the test's environment; a variable given as None is left out."""
        self.path = path
        self.env = {name: value for name, value in dict(os.environ, **(env or {})).items() if value is not None}
        self.stderr_path = os.path.join(SESSION_DIR, "quorbell.stderr")
        with open(self.stderr_path, "w") as stderr:
            self.process = child_process.start([path, *args], env=self.env, stdin=subprocess.DEVNULL,
                                               stdout=subprocess.DEVNULL, stderr=stderr)
        self.pid = self.process.pid

    def wait_on_bus(self):
        wait_for("the program on the bus", lambda: self.running() and bus_has(BUS_NAME))

    def running(self):
        if self.process.poll() is not None:
            fail(f"the program ended with {self.process.returncode}: {self.stderr()}")
        return True

    def second_start(self, *args):
        """Starts the program again with these arguments; its finished run (exit 0)."""
        done = subprocess.run([self.path, *args], env=self.env, capture_output=True, text=True, timeout=HANG_LIMIT)
        if done.returncode != 0:
            fail(f"second start {args} exited {done.returncode}: {done.stderr}")
        return done

    def stderr(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def timing_lines(self):
        """Every timing line so far as (milliseconds since the stop press, label), in order."""
        return [(int(ms), label) for ms, label in re.findall(r"^\[timing\] +(\d+) ms  (.*)$", self.stderr(), re.M)]

    def timings(self, label):
        """The milliseconds of each timing line with this label, in order."""
        return [ms for ms, line_label in self.timing_lines() if line_label == label]

    def stop(self):
        child_process.stop(self.process)


class Notifications:
    """The notification service on the session bus, logging every Notify call."""

    def __init__(self):
        self.log_path = os.path.join(SESSION_DIR, "notify.log")
        self.process = child_process.start(["/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                                            "notification_daemon", "-l", self.log_path],
                                           stdout=subprocess.DEVNULL)
        wait_for("the notification service", lambda: bus_has("org.freedesktop.Notifications"))

    def _calls(self, method):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as log:
            return [line for line in log if f" {method} " in line]

    def shown(self):
        """The logged Notify calls, one line each. The service numbers them from 1 in this order."""
        return self._calls("Notify")

    def withdrawn(self):
        """The ids of the notifications taken back with CloseNotification, in order."""
        return [int(line.split()[-1]) for line in self._calls("CloseNotification")]

    def stop(self):
        child_process.stop(self.process)


class FocusedEntry:
    """A GTK window with one text entry that holds the keyboard focus (tests/fakes/gtk_entry.py)."""

    def __init__(self, title):
        self.process = child_process.start(["/usr/bin/python3", os.path.join(SOURCE_DIR, "tests", "fakes", "gtk_entry.py"),
                                            title], stdout=subprocess.PIPE)
        self._text = ""
        self._changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        # Searched again until found: a search fails when a window goes away while it runs.
        window = wait_for(f"the window {title!r}", lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], capture_output=True, text=True).stdout.split())[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True, timeout=30)

    def _read(self):
        for line in self.process.stdout:
            with self._changed:
                self._text = json.loads(line)
                self._changed.notify_all()

    def text(self):
        with self._changed:
            return self._text

    def wait_for_text(self, done, timeout=HANG_LIMIT):
        """Waits until `done(text)` holds; gives the text then, or as it is after `timeout` s."""
        with self._changed:
            self._changed.wait_for(lambda: done(self._text), timeout)
            return self._text

    def stop(self):
        child_process.stop(self.process)
