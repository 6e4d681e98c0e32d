"""The real program started with a FIFO as settings.json, which no start may block on.

set_aside: the FIFO is renamed to settings.json.bad and the program saves fresh settings
with a new device id in its place.
left_untouched: a folder already holds the name settings.json.bad, so the FIFO stays where
it is and the run saves nothing: neither the new device id at start nor the close hint
later. A second start with "--toggle" hands over without reading settings.json at all: it
neither blocks on the FIFO nor complains about it.

Usage: settings_file_test.py PROGRAM VARIANT, inside tests/harness/session --x11 --bus."""
import json
import os
import re
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from tests.system.program import (Notifications, Program, close_until_gone, fail, settings_window,  # noqa: E402
                                  wait_for)

APP, VARIANT = sys.argv[1], sys.argv[2]
FOLDER = os.path.join(os.environ["XDG_CONFIG_HOME"], "quorbell-desktop")
SETTINGS = os.path.join(FOLDER, "settings.json")
BAD = SETTINGS + ".bad"
PROBLEM = f"[quorbell] settings: {SETTINGS} cannot be used (not a regular file)"


def expect_line(line, stderr):
    if line not in stderr.splitlines():
        fail(f"no line {line!r} in: {stderr}")


def set_aside(program):
    expect_line(PROBLEM + "; kept as settings.json.bad, running on defaults", program.stderr())
    if not stat.S_ISFIFO(os.lstat(BAD).st_mode):
        fail("settings.json.bad is not the FIFO")
    with open(SETTINGS) as f:
        device_id = json.load(f)["device_id"]
    if not re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", device_id):
        fail("device id " + device_id)


def expect_untouched():
    if sorted(os.listdir(FOLDER)) != ["settings.json", "settings.json.bad"]:
        fail(f"the folder holds {sorted(os.listdir(FOLDER))}")
    if not stat.S_ISFIFO(os.lstat(SETTINGS).st_mode) or os.listdir(BAD):
        fail("settings.json or the folder settings.json.bad changed")


def left_untouched(program, notifier):
    line = PROBLEM + " and cannot be set aside (Is a directory); left untouched, running on defaults without saving"
    expect_line(line, program.stderr())
    expect_untouched()

    program.second_start("--settings")
    close_until_gone(wait_for("the settings window", settings_window))
    # The notification follows the close hint's save.
    wait_for("the still-running notification", lambda: any("Quorbell is still running" in entry for entry in notifier.shown()))
    expect_untouched()

    if program.second_start("--toggle").stderr:
        fail("the second start read the settings")
    program.second_start("--cancel")
    expect_untouched()


os.makedirs(FOLDER)
os.mkfifo(SETTINGS)
if VARIANT == "left_untouched":
    os.mkdir(BAD)

notifier = Notifications()
program = Program(APP, ["--hidden"])
try:
    program.wait_on_bus()  # within its time limit: a start stuck on the FIFO never gets there
    if VARIANT == "set_aside":
        set_aside(program)
    else:
        left_untouched(program, notifier)
finally:
    program.stop()
    notifier.stop()
print("ok")
