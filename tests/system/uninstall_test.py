"""The real program started with "--report-uninstall" against the local test service: it
reports the device once, forgets the device id and takes its KDE launchers away, and their
keys from kglobalaccel (our fake), which keeps a key when its launcher goes; a second removal
sends nothing; a FIFO in place of settings.json is neither read nor replaced.

Usage: uninstall_test.py PROGRAM SERVICE, inside tests/harness/session --bus."""
import json
import os
import stat
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from tests.service.test_service import TestService  # noqa: E402
from tests.support import child_process  # noqa: E402
from tests.system.program import SOURCE_DIR, bus_has, fail, wait_for, write_settings  # noqa: E402

APP, SERVICE = sys.argv[1], sys.argv[2]
SETTINGS = os.path.join(os.environ["XDG_CONFIG_HOME"], "quorbell-desktop", "settings.json")
APPLICATIONS = os.path.join(os.environ["XDG_DATA_HOME"], "applications")
LAUNCHERS = [os.path.join(APPLICATIONS, name) for name in ("app.quorbell.toggle.desktop", "app.quorbell.cancel.desktop")]
DEVICE = "3f1c7a52-1b2e-4c8d-9a0b-5d6e7f809a1b"
# The fake kglobalaccel's state: the key each launcher's action holds (tests/fakes/kglobalaccel.py).
KDE_STATE = os.path.join(os.environ["XDG_RUNTIME_DIR"], "fake-kde")
KDE_KEYS = [os.path.join(KDE_STATE, name) for name in ("registered", "cancel-registered")]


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
    """Both launchers, and their keys held by kglobalaccel, as a running program leaves them."""
    os.makedirs(APPLICATIONS, exist_ok=True)
    for path in LAUNCHERS:
        with open(path, "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Quorbell\nExec=quorbell --toggle\n")
    for path, key in zip(KDE_KEYS, ("Ctrl+Alt+D", "Esc")):
        with open(path, "w") as f:
            f.write(key)


def kde_keys():
    """The keys kglobalaccel holds for the launchers' actions."""
    keys = []
    for path in KDE_KEYS:
        with open(path) as f:
            keys.append(f.read())
    return keys


def main():
    service = TestService(SERVICE)
    os.makedirs(KDE_STATE, exist_ok=True)
    fake = os.path.join(SOURCE_DIR, "tests", "fakes", "kglobalaccel.py")
    kglobalaccel = child_process.start(["/usr/bin/python3", fake, KDE_STATE])
    try:
        wait_for("kglobalaccel", lambda: bus_has("org.kde.kglobalaccel"))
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
        if kde_keys() != ["", ""]:
            fail(f"kglobalaccel still holds the keys {kde_keys()}, which would start the program")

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
        child_process.stop(kglobalaccel)
        service.stop()
    print("ok")


main()
