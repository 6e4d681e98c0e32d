"""The real program signed in, its settings window loading the account from the local test
service while the service answers with a member nested as deep as the program reads, one
level deeper, and 100,000 levels deep (a body of 200 KB). The program keeps running, keeps the
sign-in and answers the next load; the answer within the limit is taken as a signed-in user.

Usage: deep_answer_test.py PROGRAM SERVICE, inside tests/harness/session --x11 --bus."""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from tests.service.test_service import TestService, requests_to  # noqa: E402
from tests.system.program import (FocusedEntry, Parts, Program, fail, poll, settings_window,  # noqa: E402
                                  wait_for, write_settings)

APP, SERVICE = sys.argv[1], sys.argv[2]
CONFIG = os.path.join(os.environ["XDG_CONFIG_HOME"], "quorbell-desktop")
SESSION = os.path.join(CONFIG, "session")
DEPTH_LIMIT = 64
# A loaded machine may take long to start a web view; every wait is on a condition.
PAGE_WAIT_S = 120


def bootstrap_body(depth, email):
    """An account answer nested `depth` levels: the object, its quota, then arrays."""
    deep = "[" * (depth - 2) + "1" + "]" * (depth - 2)
    return '{"quota": {"state": "signed_in", "x": %s}, "user": {"email": "%s"}}' % (deep, email)


def focus(window):
    subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], check=True, timeout=60)


def stored_email():
    with open(os.path.join(CONFIG, "settings.json")) as f:
        return json.load(f).get("account_email")


def main():
    with Parts() as parts:
        service = TestService(SERVICE)
        parts.append(service)
        write_settings({"setup_done": True})
        with open(os.open(SESSION, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("token-1")

        # Refused answers first, one per load; each later load must still come.
        service.script([{"path": "/v1/bootstrap", "body": bootstrap_body(100000, "deep@example.com")}])
        program = Program(APP, env={"QUORBELL_API_BASE": service.base})
        parts.append(program)
        window = wait_for("the settings window", settings_window, PAGE_WAIT_S)
        loads = len(service.wait_for("the first account load", lambda record: requests_to(record, "/v1/bootstrap"),
                                     PAGE_WAIT_S))
        # The page loads the account again each time its window gets the focus back.
        other = FocusedEntry("Elsewhere")
        parts.append(other)
        other_window = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Elsewhere$"],
                                      capture_output=True, text=True, timeout=60).stdout.split()[0]
        for depth, email in ((DEPTH_LIMIT + 1, "deep@example.com"), (DEPTH_LIMIT, "limit@example.com")):
            # The last rule answers every later load, so what it leaves stays.
            service.script([{"path": "/v1/bootstrap", "body": bootstrap_body(depth, email),
                             "times": 0 if depth == DEPTH_LIMIT else 1}])
            deadline = time.monotonic() + PAGE_WAIT_S
            # A focus change while a load is on its way brings no new one: move it until one comes.
            bootstraps = lambda: len(requests_to(service.log(), "/v1/bootstrap"))  # noqa: E731
            while True:
                program.running()  # fails at once with how the program ended
                focus(other_window)
                focus(window)
                if poll(lambda: program.running() and bootstraps() > loads, 5):
                    break
                if time.monotonic() > deadline:
                    fail(f"no account load after the answer nested {depth} levels")
            loads = bootstraps()

        wait_for("the account within the limit taken", lambda: program.running() and
                 stored_email() == "limit@example.com", PAGE_WAIT_S)
        with open(SESSION) as f:
            if f.read() != "token-1":
                fail("the sign-in was not kept")
        if "deep@example.com" in open(os.path.join(CONFIG, "settings.json")).read():
            fail("a refused answer was taken")
        program.running()
    print("ok")


main()
