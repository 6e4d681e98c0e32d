"""A program started where the session bus cannot be reached, watched from outside: how it
ends, what it prints and whether it opens the display (through a DisplayDoor)."""
import os
import subprocess

from gi.repository import Gio, GLib

from tests.support import child_process
from tests.support.hang_limit import HANG_LIMIT
from tests.support.display_door import DisplayDoor

ADDRESS = "unix:path=/nonexistent"


def glib_reason():
    """What GLib says when it cannot connect to ADDRESS."""
    try:
        Gio.DBusConnection.new_for_address_sync(ADDRESS, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
                                                Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    except GLib.Error as error:
        return error.message
    raise RuntimeError(f"a bus answered at {ADDRESS}")


def why_not_refused(args, stderr, env=None):
    """Runs `args` with the session bus at ADDRESS. None when it ends within HANG_LIMIT
    seconds with status 1, `stderr` on standard error and nothing on standard output, never
    having opened the display; otherwise what it did."""
    door = DisplayDoor()
    try:
        start = child_process.start(args, env=dict(env or os.environ, DBUS_SESSION_BUS_ADDRESS=ADDRESS,
                                                   DISPLAY=door.display),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            printed, complained = start.communicate(timeout=HANG_LIMIT)
        except subprocess.TimeoutExpired:
            child_process.stop(start)
            printed, complained = start.communicate()
            return f"still ran after {HANG_LIMIT} s; it printed {printed!r} and {complained!r}"
        if start.returncode != 1 or complained != stderr:
            return f"exited {start.returncode} with {complained!r} on standard error"
        if printed:
            return f"printed {printed!r}"
        if door.clients():
            return "opened the display"
        return None
    finally:
        door.close()
