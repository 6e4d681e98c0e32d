"""The real program on a private display and session bus: the first start stays alive with no
window, makes and saves a device id, a second start hands its arguments over and exits 0,
"--settings" opens the settings window, and its first closing leaves one "still running"
notification and the hint stored, while the process keeps running."""
import json
import os
import re
import subprocess
import sys
import time

from Xlib import X, display, protocol

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from tests.system.program import Notifications, Program, fail, poll, wait_for  # noqa: E402

APP = sys.argv[1]
SETTINGS = os.path.join(os.environ["XDG_CONFIG_HOME"], "quorbell-desktop", "settings.json")


def settings_window():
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
    deadline = time.monotonic() + 30
    while True:
        close_window(window_id)
        if poll(lambda: not settings_window(), 1):
            return
        if time.monotonic() > deadline:
            fail("the settings window did not close")


notifier = Notifications()
first = Program(APP, ["--hidden"])
try:
    first.wait_on_bus()
    with open(SETTINGS) as f:
        device_id = json.load(f)["device_id"]
    if not re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", device_id):
        fail("device id " + device_id)
    if settings_window():
        fail("--hidden opened a window")

    # A Cancel while idle changes nothing; dictating is the dictation test's.
    first.second_start("--cancel", "--hidden")
    first.second_start("--settings")
    window = wait_for("the settings window", settings_window)

    close_until_gone(window)
    wait_for("the close hint to be stored", lambda: json.load(open(SETTINGS))["close_hint_shown"])
    wait_for("the still-running notification", lambda: any("Quorbell is still running" in line for line in notifier.shown()))
    first.running()

    first.second_start("--settings")
    window = wait_for("the settings window again", settings_window)
    close_until_gone(window)
    # Nothing marks a notification that is not shown: a second one gets half a second to come.
    time.sleep(0.5)
    if len(notifier.shown()) != 1:
        fail(f"expected one notification, got {notifier.shown()}")
    if json.load(open(SETTINGS))["device_id"] != device_id:
        fail("the device id changed")
finally:
    first.stop()
    notifier.stop()
print("ok")
