"""The real program started with "--report-uninstall" against the local test service: it
reports the device once, forgets the device id and takes its KDE launchers away; a second
removal sends nothing; a FIFO in place of settings.json is neither read nor replaced.

Usage: uninstall_test.py PROGRAM SERVICE, inside tests/harness/session --bus."""
import json
import os
import stat
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from tests.service.test_service import TestService  # noqa: E402
from tests.system.program import fail, write_settings  # noqa: E402

APP, SERVICE = sys.argv[1], sys.argv[2]
SETTINGS = os.path.join(os.environ["XDG_CONFIG_HOME"], "quorbell-desktop", "settings.json")
APPLICATIONS = os.path.join(os.environ["XDG_DATA_HOME"], "applications")
LAUNCHERS = [os.path.join(APPLICATIONS, name) for name in ("app.quorbell.toggle.desktop", "app.quorbell.cancel.desktop")]
DEVICE = "3f1c7a52-1b2e-4c8d-9a0b-5d6e7f809a1b"


def uninstall(service, *args):
    """Runs the removal (exit 0 within its time limits); its standard error."""
    done = subprocess.run([APP, *args], env=dict(os.environ, QUORBELL_API_BASE=service.base),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        fail(f"{args} exited {done.returncode}: {done.stderr}")
    return done.stderr


def uninstall_requests(service):
    return [r["target"] for r in service.log()["requests"] if r["path"] == "/v1/uninstall"]


def plant_launchers():
    os.makedirs(APPLICATIONS, exist_ok=True)
    for path in LAUNCHERS:
        with open(path, "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Quorbell\nExec=quorbell --toggle\n")


def main():
    service = TestService(SERVICE)
    try:
        write_settings({"device_id": DEVICE, "language": "de", "shortcut": "Ctrl+Alt+KeyD"})
        plant_launchers()
        # Anywhere on the command line.
        stderr = uninstall(service, "--toggle", "--report-uninstall")
        if "[quorbell] uninstall reported" not in stderr.splitlines():
            fail("no report line in: " + stderr)
        if uninstall_requests(service) != ["/v1/uninstall?d=" + DEVICE]:
            fail(f"expected one report, the service saw {uninstall_requests(service)}")
        with open(SETTINGS) as f:
            kept = json.load(f)
        if kept["device_id"] != "" or kept["language"] != "de" or kept["shortcut"] != "Ctrl+Alt+KeyD":
            fail(f"only the device id may change: {kept}")
        if any(os.path.exists(path) for path in LAUNCHERS):
            fail("the KDE launchers are still there")

        plant_launchers()
        uninstall(service, "--report-uninstall")
        if len(uninstall_requests(service)) != 1:
            fail("a second removal reported again")
        if any(os.path.exists(path) for path in LAUNCHERS):
            fail("the second removal left the KDE launchers")

        os.remove(SETTINGS)
        os.mkfifo(SETTINGS)
        uninstall(service, "--report-uninstall")  # would hang on a plain open of the FIFO
        if not stat.S_ISFIFO(os.stat(SETTINGS).st_mode) or os.path.exists(SETTINGS + ".bad"):
            fail("the FIFO in place of settings.json was replaced or set aside")
        if len(uninstall_requests(service)) != 1:
            fail("a removal without usable settings reported")
    finally:
        service.stop()
    print("ok")


main()
