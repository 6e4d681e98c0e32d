"""A second start hands its arguments and working folder to the running instance over
the session bus and exits 0; the first instance sees them in order. When the name is held
by something that is not an instance of ours, the start fails with the forwarding error.
A start that cannot reach the session bus, with or without "--toggle" and with or without
an instance running, fails the same way with GLib's reason before it opens the display or
sets anything up; a running instance hears nothing of it."""
import json
import os
import select
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from tests.support.start_without_bus import glib_reason, why_not_refused  # noqa: E402

APP = sys.argv[1]
ENV = dict(os.environ, QB_TEST_APP_ID="app.quorbell.test.single")
FORWARD_FAILED = "start failed: failed to forward arguments to the running instance: "

# Holds a bus name without answering as an application.
NAME_OWNER = """
import sys
from gi.repository import Gio, GLib
loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, sys.argv[1], Gio.BusNameOwnerFlags.NONE, None,
                 lambda connection, name: print("owned", flush=True), lambda connection, name: loop.quit())
loop.run()
"""


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def next_line(process, timeout=30):
    readable, _, _ = select.select([process.stdout], [], [], timeout)
    if not readable:
        fail("no line from the first instance")
    return process.stdout.readline()


def second_start(args, cwd):
    done = subprocess.run([APP, *args], cwd=cwd, env=ENV, capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        fail(f"second start {args} exited {done.returncode}: {done.stderr}")
    if done.stdout:
        fail(f"second start {args} ran as an instance of its own: {done.stdout}")


def expect_refused_without_bus(where):
    for args in ([], ["--toggle"]):
        fault = why_not_refused([APP, *args], FORWARD_FAILED + glib_reason() + "\n", ENV)
        if fault:
            fail(f"a start {args} without a bus {where} {fault}")


expect_refused_without_bus("and no instance running")
first = subprocess.Popen([APP, "--hidden"], stdout=subprocess.PIPE, env=ENV, text=True)
try:
    if next_line(first) != "ready\n":
        fail("the first instance did not set up")
    # Anything the instance heard of these would come before the second starts' lines.
    expect_refused_without_bus("beside a running instance")
    with tempfile.TemporaryDirectory() as folder:
        for args in (["--toggle"], ["--settings", "--toggle"], []):
            second_start(args, folder)
            seen = json.loads(next_line(first))
            if seen["args"] != [APP, *args]:
                fail(f"first instance saw {seen['args']} for {args}")
            if os.path.realpath(seen["cwd"]) != os.path.realpath(folder):
                fail(f"first instance saw the folder {seen['cwd']}, not {folder}")
        second_start(["--quit"], folder)
        next_line(first)
    if first.wait(timeout=30) != 0:
        fail(f"the first instance exited {first.returncode}")
finally:
    if first.poll() is None:
        first.kill()

stranger_name = "app.quorbell.test.stranger"
stranger = subprocess.Popen(["/usr/bin/python3", "-c", NAME_OWNER, stranger_name], stdout=subprocess.PIPE, text=True)
try:
    if next_line(stranger) != "owned\n":
        fail("the stranger did not take the name")
    done = subprocess.run([APP, "--toggle"], env=dict(ENV, QB_TEST_APP_ID=stranger_name), capture_output=True,
                          text=True, timeout=30)
    if done.returncode == 0 or FORWARD_FAILED not in done.stderr:
        fail(f"a start that cannot reach the holder of the name exited {done.returncode}: {done.stderr}")
finally:
    stranger.kill()
print("ok")
