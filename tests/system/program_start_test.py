"""The real program on a private display and session bus: the first start stays alive with no
window, makes and saves a device id, a second start hands its arguments over and exits 0,
"--settings" opens the settings window (only then is WebKit loaded), and its first closing
leaves one "still running" notification and the hint stored, while the process keeps running."""
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from tests.system.program import (Notifications, Program, close_until_gone, fail, settings_window,  # noqa: E402
                                  wait_for)

APP = sys.argv[1]
SETTINGS = os.path.join(os.environ["XDG_CONFIG_HOME"], "quorbell-desktop", "settings.json")




def maps_webkit(pid):
    with open(f"/proc/{pid}/maps") as f:
        return "libwebkit2gtk" in f.read()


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
    if maps_webkit(first.pid):
        fail("WebKit was loaded before any window opened")
    first.second_start("--settings")
    window = wait_for("the settings window", settings_window)
    if not maps_webkit(first.pid):
        fail("the settings window opened without WebKit")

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
