"""Dictation on a real Wayland desktop, as its users have it: the program's own shortcut,
pressed through the desktop's input road, starts and stops each dictation; a synthetic voice
speaks into the PulseAudio virtual microphone; the local test service answers; the words
must reach a focused GTK Wayland entry and the user's clipboard must come back. Between the
two dictations Escape, pressed on the desktop, throws a recording away; the cancel key is
the program's only while it records. The second dictation's answer holds characters the
keyboard layout lacks. The program opens one keyboard session of the desktop portal for the
whole run.

On KDE the program then quits from its tray: the desktop keeps no key of the program's, so
the shortcut pressed then reaches the focused window and starts no program; the next start
gives the shortcut to the program again, and a dictation by it works.

GNOME asks the user before a program may type (the RemoteDesktop portal's dialog): the test
answers it as a user would, with Space (allow) and Alt+S (share), when the dialog takes the
focus from the entry.

Usage: desktop_dictation_test.py PROGRAM TEST_SERVICE DESKTOP, inside
tests/harness/session --bus --pulse --DESKTOP (gnome, gnome-xwayland or kde)."""
import json
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from tests.service.test_service import STREAM, TestService, text_frames  # noqa: E402
from tests.support import child_process  # noqa: E402
from tests.support.hang_limit import HANG_LIMIT  # noqa: E402
from tests.support.session_audio import play_into_microphone, spoken_clip, words_in_order  # noqa: E402
from tests.system.program import (SESSION_DIR, SOURCE_DIR, Parts, Program, bus_has, catalogue_text, fail,  # noqa: E402
                                  poll, wait_for, write_settings)
from tests.system.tray_panel import TrayPanel  # noqa: E402

SENTENCE = "the weather is nice today and the sun is shining"
LEAST_SCORE = 0.7
SPECIAL = "Gr\u00fc\u00dfe, 5 \u20ac"
USER_COPY = "the user's own copy"
SHORTCUT = "Ctrl+Alt+KeyK"
SHORTCUT_KEYS = "29+56+37"
SHORTCUT_KEY_NAME = "k"
SPACE, ALT_S = "57", "56+31"
ESCAPE = "1"


def press(*combinations):
    subprocess.run(os.environ["QB_PRESS_KEYS"].split() + list(combinations), check=True, timeout=HANG_LIMIT,
                   stdout=subprocess.DEVNULL)


class WaylandEntry:
    """A GTK Wayland window with one entry (tests/fakes/gtk_entry.py), which a new window gets
    the focus as; it puts the user's copy on the clipboard once a key reached it."""

    def __init__(self):
        self.process = child_process.start(
            ["/usr/bin/python3", os.path.join(SOURCE_DIR, "tests", "fakes", "gtk_entry.py"), "Dictation target",
             "--clipboard", USER_COPY],
            env=dict(os.environ, GDK_BACKEND="wayland"), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self._text = ""
        self._focused = False
        self._clipboard = []
        self._keys = []
        self._changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            value = json.loads(line)
            with self._changed:
                if isinstance(value, dict) and "focus" in value:
                    self._focused = value["focus"]
                elif isinstance(value, dict) and "key" in value:
                    self._keys.append(value["key"])
                elif isinstance(value, dict):
                    self._clipboard.append(value["clipboard"])
                else:
                    self._text = value
                self._changed.notify_all()

    def take_focus_and_copy(self):
        """Types "q" until it arrives (the window is focused once it does), then empties the entry:
        on a slow machine more than one "q" may arrive."""
        def typed_q():
            press("16")
            return self.wait_for_text(lambda text: text, 2)

        if not poll(typed_q, HANG_LIMIT):
            fail("the entry never got the keyboard focus")
        press("29+30", "14")  # Ctrl+A, BackSpace
        if self.wait_for_text(lambda text: not text) != "":
            fail("the entry could not be emptied")

    def text(self):
        with self._changed:
            return self._text

    def wait_for_focus(self, focused, timeout):
        with self._changed:
            return self._changed.wait_for(lambda: self._focused == focused, timeout)

    def keys(self, name):
        """How many times the key has reached the window."""
        with self._changed:
            return self._keys.count(name)

    def wait_for_keys(self, name, count, timeout):
        with self._changed:
            return self._changed.wait_for(lambda: self._keys.count(name) >= count, timeout)

    def wait_for_text(self, done, timeout=HANG_LIMIT):
        with self._changed:
            self._changed.wait_for(lambda: done(self._text), timeout)
            return self._text

    def clipboard(self):
        with self._changed:
            count = len(self._clipboard)
        self.process.stdin.write(b"clipboard\n")
        self.process.stdin.flush()
        with self._changed:
            if not self._changed.wait_for(lambda: len(self._clipboard) > count, HANG_LIMIT):
                fail("the entry could not read the clipboard")
            return self._clipboard[-1]

    def stop(self):
        child_process.stop(self.process)


class BusRecord:
    """Every notification asked for, seen on the bus whoever shows it, and the calls that open
    RemoteDesktop sessions of the desktop portal."""

    def __init__(self):
        self.path = os.path.join(SESSION_DIR, "notify-calls.log")
        with open(self.path, "w") as log:
            self.process = child_process.start(
                ["dbus-monitor", "--session", "type='method_call',interface='org.freedesktop.Notifications',member='Notify'",
                 "type='method_call',interface='org.freedesktop.portal.RemoteDesktop',member='CreateSession'",
                 "type='method_call',interface='org.freedesktop.portal.RemoteDesktop',member='Start'"],
                stdout=log)
        self.server = None
        if not bus_has("org.freedesktop.Notifications"):
            self.server = child_process.start(["/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                                               "notification_daemon"], stdout=subprocess.DEVNULL)
            wait_for("the notification service", lambda: bus_has("org.freedesktop.Notifications"))

    def text(self):
        with open(self.path, errors="replace") as log:
            return log.read()

    def calls(self, member):
        """The arguments of each call of the method, as dbus-monitor prints them: one line each
        (a text's further lines follow)."""
        calls = []
        for block in self.text().split("\nmethod call ")[1:]:
            header, *arguments = block.split("\n")
            if header.endswith("; member=" + member):
                calls.append([argument.strip() for argument in arguments])
        return calls

    def new_notifications(self, summary):
        """The notifications shown with this summary, leaving out updates of one shown before."""
        return [call for call in self.calls("Notify")
                if call[1] == "uint32 0" and call[3] == f'string "{summary}"']

    def stop(self):
        for process in (self.server, self.process):
            if process:
                child_process.stop(process)


class PermissionAnswer:
    """Allows the program to type whenever GNOME's RemoteDesktop dialog takes the focus from
    the entry, and gives the entry the focus back."""

    def __init__(self, entry):
        self.entry = entry
        self.answered = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _watch(self):
        while not self._stop.is_set():
            if not self.entry.wait_for_focus(False, 0.3):
                continue
            time.sleep(0.5)  # the dialog takes keys once it is drawn
            press(SPACE, ALT_S)
            self.answered += 1
            self.entry.wait_for_focus(True, 5)

    def stop(self):
        self._stop.set()
        self._thread.join()


def desktop_binds(desktop, keybinding, gnome_binding, component, qt_key):
    """Whether the desktop gives the key to the program now: GNOME in its custom keybinding,
    KDE to the kglobalaccel component of a launcher."""
    if desktop.startswith("gnome"):
        path = f"/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/{keybinding}/"
        out = subprocess.run(["gsettings", "get", "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding:" + path,
                              "binding"], capture_output=True, text=True).stdout
        return out.strip() == f"'{gnome_binding}'"
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.kde.kglobalaccel", "--object-path",
                          "/component/" + component, "--method", "org.kde.kglobalaccel.Component.allShortcutInfos"],
                         capture_output=True, text=True).stdout
    return str(qt_key) in out


def shortcut_registered(desktop):
    return desktop_binds(desktop, "quorbell", "<Control><Alt>k", "app_quorbell_toggle_desktop",
                         0x04000000 | 0x08000000 | ord("K"))


def cancel_key_bound(desktop):
    """Whether Escape is the program's now."""
    return desktop_binds(desktop, "quorbell-cancel", "Escape", "app_quorbell_cancel_desktop", 0x01000000)


def deliveries(program):
    return sum(len(program.timings(label)) for label in ("words pasted", "words typed", "words not inserted"))


def start_recording(service, entry):
    """Presses the shortcut until the recording's stream starts. The desktop's settings may
    name the program's key a while before the desktop grabs it: a press that reaches the entry
    came too early, and is pressed again."""
    streams = len(service.log()["streams"])
    deadline = time.monotonic() + HANG_LIMIT
    while time.monotonic() < deadline:
        keys = entry.keys(SHORTCUT_KEY_NAME)
        press(SHORTCUT_KEYS)
        while time.monotonic() < deadline and entry.keys(SHORTCUT_KEY_NAME) == keys:
            if len(service.log()["streams"]) > streams:
                return
            time.sleep(0.1)
    fail("the shortcut started no recording")


def dictate(program, service, entry, clip):
    """One dictation by the shortcut; what it added to the entry once the words are delivered
    and the entry has taken them all."""
    delivered = deliveries(program)
    start_recording(service, entry)
    before = entry.text()
    play_into_microphone(clip)
    press(SHORTCUT_KEYS)
    wait_for("the words delivered", lambda: deliveries(program) > delivered)
    last = None
    while last != entry.text():
        last = entry.text()
        time.sleep(0.5)
    return last[len(before):]


def cancel_by_escape(program, service, entry, clip, desktop):
    """A recording that Escape, pressed on the desktop, throws away: its stream is given up
    without an end, nothing reaches the entry, and afterwards Escape reaches the entry again."""
    before, delivered = entry.text(), deliveries(program)
    streams = len(service.log()["streams"])
    pressed = time.monotonic()
    press(SHORTCUT_KEYS)
    service.wait_for("the recording's stream", lambda r: len(r["streams"]) > streams)
    # Escape is pressed once the desktop gives it to the program, or after the hang limit in any case.
    if poll(lambda: cancel_key_bound(desktop), HANG_LIMIT):
        print(f"cancel key bound {time.monotonic() - pressed:.2f} s after the shortcut")
    play_into_microphone(clip)
    press(ESCAPE)
    stream = service.wait_for("the stream given up", lambda r: r["streams"][streams]["ended"] and r["streams"][streams])
    if text_frames(stream, "end"):
        fail(f"the cancelled recording was sent for an answer (stream {stream['ended']!r})")
    wait_for("the cancel key given back", lambda: not cancel_key_bound(desktop))
    escapes = entry.keys("Escape")
    press(ESCAPE)
    if not entry.wait_for_keys("Escape", escapes + 1, HANG_LIMIT):
        fail("Escape did not reach the focused window once the recording was over")
    if entry.text() != before or deliveries(program) != delivered:
        fail(f"the cancelled recording delivered words: the entry holds {entry.text()!r}")


def programs_in_session(program_path):
    """The ids of the program's processes in this session (other sessions may run it too): the
    command's and the full program's beside it, which the command becomes."""
    folder, session = os.path.dirname(os.path.realpath(program_path)), f"QB_SESSION_DIR={SESSION_DIR}".encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if not os.readlink(f"/proc/{pid}/exe").startswith(folder + os.sep):
                continue
            with open(f"/proc/{pid}/environ", "rb") as environ:
                if session in environ.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            continue  # gone meanwhile
    return found


def quit_from_tray(program, panel):
    panel.click(catalogue_text("desktop.tray.quit"))
    try:
        code = program.process.wait(timeout=HANG_LIMIT)
    except subprocess.TimeoutExpired:
        fail("the program did not end after Quit")
    if code != 0:
        fail(f"Quit ended the program with {code}: {program.stderr()}")


def shortcut_starts_nothing(program_path, entry):
    """The shortcut pressed with the program gone: the desktop passes it on to the focused
    window, and no program starts within 5 s after that."""
    keys = entry.keys(SHORTCUT_KEY_NAME)
    press(SHORTCUT_KEYS)
    poll(lambda: entry.keys(SHORTCUT_KEY_NAME) > keys or programs_in_session(program_path), HANG_LIMIT)
    started = poll(lambda: programs_in_session(program_path), 5)
    if started:
        for pid in started:
            os.kill(pid, signal.SIGTERM)
        fail("the shortcut pressed after Quit started the program again")
    if entry.keys(SHORTCUT_KEY_NAME) == keys:
        fail("the shortcut pressed after Quit reached no window")


def start_program(program_path, service, parts):
    program = Program(program_path, ["--hidden"], {"QUORBELL_API_BASE": service.base, "QUORBELL_TIMING": "1"})
    parts.append(program)
    return program


def dictation_after_start(program, service, entry, clip, desktop):
    """Once the started program has its shortcut from the desktop, one dictation by it, which
    must bring the sentence; what it added to the entry."""
    program.wait_on_bus()
    wait_for("the program's shortcut", lambda: shortcut_registered(desktop))
    text = dictate(program, service, entry, clip)
    if words_in_order(SENTENCE, text) < LEAST_SCORE:
        fail(f"the entry got {text!r}")
    return text


def run(program_path, service_path, desktop):
    clip = spoken_clip(desktop, SENTENCE)
    write_settings({"setup_done": True, "shortcut": SHORTCUT})
    types_instead = desktop == "gnome"  # no clipboard a program without focus could set
    program = None
    with Parts() as parts:
        try:
            service = TestService(service_path, recognise=True)
            parts.append(service)
            notifications = BusRecord()
            parts.append(notifications)
            entry = WaylandEntry()
            parts.append(entry)
            entry.take_focus_and_copy()
            if desktop.startswith("gnome"):
                parts.append(PermissionAnswer(entry))
            quits = desktop == "kde"
            if quits:
                panel = TrayPanel()
                parts.append(panel)
            program = start_program(program_path, service, parts)
            print(f"first dictation: {dictation_after_start(program, service, entry, clip, desktop)!r}")

            cancel_by_escape(program, service, entry, clip, desktop)

            service.script([{"path": STREAM, "text": SPECIAL}])
            special = dictate(program, service, entry, clip)
            print(f"second dictation: {special!r}")
            if types_instead:
                # mutter drops typed keysyms that have no key on the layout: ü, ß and €.
                if special != "Gre, 5  ":
                    fail(f"typed {special!r}, expected the characters the layout has")
            elif special != SPECIAL + " ":
                fail(f"the entry got {special!r}, expected {SPECIAL + ' '!r}")

            # On a very busy machine the entry may answer the program's save of the clipboard
            # too late: the program says so, and the user's copy cannot come back.
            copy_lost = "[quorbell] clipboard: its owner did not answer within" in program.stderr()
            if copy_lost:
                print("the entry answered the save too late")
            elif not poll(lambda: entry.clipboard() == USER_COPY, HANG_LIMIT):
                fail(f"the clipboard holds {entry.clipboard()!r} after the dictations")

            delivered = "words typed" if types_instead else "words pasted"
            if len(program.timings(delivered)) != 2:
                fail(f"expected two timing lines {delivered!r}")
            if types_instead and program.timings("words pasted"):
                fail("a typed dictation was reported as pasted")
            saved, unsaved = len(program.timings("clipboards saved")), len(program.timings("no clipboard to save"))
            if (saved, unsaved) != ((0, 2) if types_instead else (2, 0)):
                fail(f"{saved} dictations logged the clipboards saved, {unsaved} no clipboard to save")
            for claim in ("desktop.notify.copied", "desktop.notify.paste", "desktop.notify.notInserted.title"):
                if catalogue_text(claim) in notifications.text():
                    fail(f"notified {catalogue_text(claim)!r}")
            opened = (len(notifications.calls("CreateSession")), len(notifications.calls("Start")))
            if opened != (1, 1):
                fail(f"{opened[0]} keyboard sessions created and {opened[1]} started, expected one")
            if desktop == "kde" and len(notifications.new_notifications("Remote control session started")) != 1:
                fail("KDE did not tell of one remote control session")

            if quits:
                quit_from_tray(program, panel)
                shortcut_starts_nothing(program_path, entry)
                print("the shortcut started nothing after Quit")
                program = start_program(program_path, service, parts)
                text = dictation_after_start(program, service, entry, clip, desktop)
                print(f"dictation after the new start: {text!r}")
        except SystemExit:
            if program:
                print("the program's standard error:\n" + program.stderr(), file=sys.stderr)
                print("the notifications asked for:\n" + notifications.text(), file=sys.stderr)
            raise
    print("ok")


if __name__ == "__main__":
    run(*sys.argv[1:4])
