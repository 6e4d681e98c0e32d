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

APP = sys.argv[1]
CONFIG = os.path.join(os.environ["XDG_CONFIG_HOME"], "quorbell-desktop")
SETTINGS = os.path.join(CONFIG, "settings.json")
NOTIFY_LOG = os.path.join(os.environ["QB_SESSION_DIR"], "notify.log")


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def wait_for(what, check, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = check()
        if result:
            return result
        time.sleep(0.05)
    fail("timed out waiting for " + what)


def bus_has(name):
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                          "--object-path", "/org/freedesktop/DBus", "--method",
                          "org.freedesktop.DBus.NameHasOwner", name], capture_output=True, text=True)
    return "true" in out.stdout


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
    while settings_window():
        if time.monotonic() > deadline:
            fail("the settings window did not close")
        close_window(window_id)
        time.sleep(0.5)


def second_start(*args):
    done = subprocess.run([APP, *args], capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        fail(f"second start {args} exited {done.returncode}: {done.stderr}")


def notifications():
    if not os.path.exists(NOTIFY_LOG):
        return []
    with open(NOTIFY_LOG) as log:
        return [line for line in log if " Notify " in line]


notifier = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                             "notification_daemon", "-l", NOTIFY_LOG], stdout=subprocess.DEVNULL)
first = subprocess.Popen([APP, "--hidden"], stderr=subprocess.PIPE, text=True)
try:
    wait_for("the notification service", lambda: bus_has("org.freedesktop.Notifications"))
    wait_for("the program on the bus", lambda: bus_has("app.quorbell.desktop"))
    with open(SETTINGS) as f:
        device_id = json.load(f)["device_id"]
    if not re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", device_id):
        fail("device id " + device_id)
    if settings_window():
        fail("--hidden opened a window")

    # A Cancel while idle changes nothing; dictating is the dictation test's.
    second_start("--cancel", "--hidden")
    second_start("--settings")
    window = wait_for("the settings window", settings_window)

    close_until_gone(window)
    wait_for("the close hint to be stored", lambda: json.load(open(SETTINGS))["close_hint_shown"])
    wait_for("the still-running notification", lambda: any("Quorbell is still running" in line for line in notifications()))
    if first.poll() is not None:
        fail("the program ended when its window closed")

    second_start("--settings")
    window = wait_for("the settings window again", settings_window)
    close_until_gone(window)
    time.sleep(0.5)
    if len(notifications()) != 1:
        fail(f"expected one notification, got {notifications()}")
    if json.load(open(SETTINGS))["device_id"] != device_id:
        fail("the device id changed")
finally:
    first.terminate()
    notifier.terminate()
    try:
        first.wait(timeout=10)
    except subprocess.TimeoutExpired:
        first.kill()
print("ok")
