"""Quit from the tray while a dictation streams over wss to the test service's TLS front:
the program leaves with exit code 0 every time, whether it was recording or waiting for the
answer, with no crash of the threads still at work.

Usage: quit_test.py PROGRAM TEST_SERVICE, inside tests/harness/session --x11 --bus --pulse."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from tests.service.test_service import STREAM, TestService  # noqa: E402
from tests.support.hang_limit import HANG_LIMIT  # noqa: E402
from tests.support.session_audio import play_into_microphone, spoken_clip  # noqa: E402
from tests.system.program import SESSION_DIR, Program, catalogue_text, fail, wait_for, write_settings  # noqa: E402
from tests.system.tray_panel import TrayPanel  # noqa: E402

ROUNDS = 6


def certificate():
    """A self-signed certificate for localhost, which the program is told to trust."""
    cert, key = os.path.join(SESSION_DIR, "service.crt"), os.path.join(SESSION_DIR, "service.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost", "-days", "1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return cert, key


def quit_once(round_number, program_path, service, cert, panel):
    service.reset()
    # The stream takes the audio and never answers, so a dictation stays at work.
    service.script([{"path": STREAM, "times": 0, "no_result": True}])
    program = Program(program_path, ["--hidden"], {"QUORBELL_API_BASE": service.tls_base, "SSL_CERT_FILE": cert})
    try:
        program.wait_on_bus()
        panel.click(catalogue_text("desktop.tray.start"))
        service.wait_for("the recording's stream", lambda r: r["streams"])
        if round_number % 2:
            # Waiting for the answer rather than recording.
            play_into_microphone(spoken_clip("quit", "one two three"))
            panel.click(catalogue_text("desktop.tray.stop"))
        panel.click(catalogue_text("desktop.tray.quit"))
        try:
            code = program.process.wait(timeout=HANG_LIMIT)
        except subprocess.TimeoutExpired:
            fail(f"round {round_number}: the program did not end after Quit")
        if code != 0:
            fail(f"round {round_number}: exit code {code}: {program.stderr()}")
        wait_for("the tray item gone", lambda: panel.item() is None)
    finally:
        program.stop()


def run(program_path, service_path):
    write_settings({"setup_done": True, "sounds": False, "start_at_login_applied": True})
    cert, key = certificate()
    service = TestService(service_path, tls=(cert, key))
    panel = TrayPanel()
    try:
        for round_number in range(ROUNDS):
            quit_once(round_number, program_path, service, cert, panel)
    finally:
        panel.stop()
        service.stop()
    print("ok")


if __name__ == "__main__":
    run(*sys.argv[1:3])
