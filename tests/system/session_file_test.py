"""The real program started with a session file that is no regular file, which no start may
block on or read without end: a FIFO, or a link to /dev/zero. The program starts signed out
and says why, and the path is left as it was.

Usage: session_file_test.py PROGRAM VARIANT (fifo or dev_zero), inside tests/harness/session --x11 --bus."""
import os
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from tests.system.program import Parts, Program, fail, wait_for  # noqa: E402

APP, VARIANT = sys.argv[1], sys.argv[2]
FOLDER = os.path.join(os.environ["XDG_CONFIG_HOME"], "quorbell-desktop")
SESSION = os.path.join(FOLDER, "session")


def main():
    os.makedirs(FOLDER)
    if VARIANT == "fifo":
        os.mkfifo(SESSION)
    else:
        os.symlink("/dev/zero", SESSION)
    with Parts() as parts:
        program = Program(APP, ["--hidden"])
        parts.append(program)
        program.wait_on_bus()  # within its time limit: a start stuck on the file never gets there
        line = f"[quorbell] session: {SESSION} cannot be used (not a regular file); signed out"
        wait_for("the line on the session file", lambda: program.running() and line in program.stderr().splitlines())
        kept = stat.S_ISFIFO(os.lstat(SESSION).st_mode) if VARIANT == "fifo" else os.readlink(SESSION) == "/dev/zero"
        if not kept:
            fail("the session file was changed")
        program.running()
    print("ok")


main()
