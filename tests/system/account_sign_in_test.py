"""The real program against the local test service: its settings window opens on the Account
page, a user types an e-mail address and the code from the mail with the real keyboard, and
the page turns into the signed-in account; the program keeps the session.

The page is read the way a screen reader reads it (the accessibility bus of the private
session), and the keys go through the X server.

Usage: account_sign_in_test.py PROGRAM SERVICE, inside tests/harness/session --x11 --bus."""
import base64
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from tests.service.test_service import TestService, header, requests_to  # noqa: E402
from tests.system.accessible import AccessibilityBus, Window, focus, focused, type_text  # noqa: E402
from tests.system.program import Parts, Program, catalogue_text, fail, settings_window, wait_for, write_settings  # noqa: E402

APP, SERVICE = sys.argv[1], sys.argv[2]
CONFIG = os.path.join(os.environ["XDG_CONFIG_HOME"], "quorbell-desktop")
ADDRESS = "ada@example.com"
CODE = "424242"  # the code the test service accepts
# A loaded machine may take long to start a web view; every wait is on a condition.
PAGE_WAIT_S = 120


def keys(*args):
    subprocess.run(["xdotool", *args], check=True, timeout=60)


def body_of(request):
    return json.loads(base64.b64decode(request["body_base64"]))


def main():
    with Parts() as parts:
        service = TestService(SERVICE)
        parts.append(service)
        parts.append(AccessibilityBus())
        write_settings({"setup_done": True})
        program = Program(APP, env={"QUORBELL_API_BASE": service.base})
        parts.append(program)

        # The window opens on the Account page, signed out.
        window_id = wait_for("the settings window", settings_window, PAGE_WAIT_S)
        email_label = catalogue_text("settings.signin.emailLabel")
        window = Window(program.pid)
        email = wait_for("the e-mail field", lambda: program.running() and window.find("entry", email_label),
                         PAGE_WAIT_S)
        service.wait_for("the account asked for", lambda record: requests_to(record, "/v1/bootstrap"), PAGE_WAIT_S)

        keys("windowfocus", "--sync", str(window_id))
        focus(email)
        wait_for("the focus in the e-mail field", lambda: focused(email), PAGE_WAIT_S)
        type_text(ADDRESS)
        keys("key", "Return")
        started = service.wait_for("the code e-mailed", lambda record: requests_to(record, "/auth/app/email/start"),
                                   PAGE_WAIT_S)
        if body_of(started[0]).get("email") != ADDRESS:
            fail(f"the code went to {body_of(started[0])}")

        # The page moves the focus to the code field by itself.
        code_label = catalogue_text("desktop.settings.codeLabel")
        wait_for("the focus in the code field", lambda: (
            lambda field: field and focused(field))(window.find("entry", code_label)), PAGE_WAIT_S)
        type_text(CODE[:3] + " " + CODE[3:])
        keys("key", "Return")

        verified = service.wait_for("the code checked", lambda record: requests_to(record, "/auth/app/email/verify"),
                                    PAGE_WAIT_S)
        if body_of(verified[0]).get("code") != CODE:
            fail(f"the code sent was {body_of(verified[0])}")
        service.wait_for("the account asked for as signed in", lambda record: any(
            header(request, "Authorization") == "Bearer email-session-token"
            for request in requests_to(record, "/v1/bootstrap")), PAGE_WAIT_S)

        # The page shows the signed-in account in place of the sign-in.
        signed_in = catalogue_text("settings.account.signedIn")
        shown = wait_for("the signed-in account on the page", lambda: (
            lambda texts: signed_in in texts and "Ada Lovelace" in texts and texts)(window.texts()), PAGE_WAIT_S)
        if ADDRESS not in shown:
            fail(f"the page does not show the address: {shown}")
        for label in (email_label, code_label):
            if window.find("entry", label):
                fail(f"the field {label!r} is still shown")

        with open(os.path.join(CONFIG, "settings.json")) as f:
            if json.load(f).get("account_email") != ADDRESS:
                fail("the account's address was not kept")
        program.running()
    print("ok")


main()
