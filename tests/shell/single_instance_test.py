"""A second start hands its arguments and working folder to the running instance over
the session bus and exits 0; the first instance sees them in order."""
import json
import os
import select
import subprocess
import sys
import tempfile

APP = sys.argv[1]
ENV = dict(os.environ, QB_TEST_APP_ID="app.quorbell.test.single")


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


first = subprocess.Popen([APP, "--hidden"], stdout=subprocess.PIPE, env=ENV, text=True)
try:
    if next_line(first) != "ready\n":
        fail("the first instance did not set up")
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
print("ok")
