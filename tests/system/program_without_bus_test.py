"""The real program started where the session bus cannot be reached, with and without
"--toggle", first with no instance running and then beside a running one. Without the bus
a start cannot tell whether an instance runs, so each must end at once with status 1 and
the forwarding error, GLib's reason in it, before it opens the display: no window, no hot
key, no set-up and so no recording. The running instance goes on."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from tests.support.start_without_bus import glib_reason, why_not_refused  # noqa: E402
from tests.system.program import Program, fail  # noqa: E402

APP = sys.argv[1]
MESSAGE = f"Quorbell failed to start: failed to forward arguments to the running instance: {glib_reason()}\n"


def expect_refused_without_bus(where):
    for args in ([], ["--toggle"]):
        fault = why_not_refused([APP, *args], MESSAGE)
        if fault:
            fail(f"a start {args} without a bus {where} {fault}")


expect_refused_without_bus("and no instance running")

first = Program(APP, ["--hidden"])
try:
    first.wait_on_bus()
    expect_refused_without_bus("beside a running instance")
    first.running()
    # The instance still takes second starts that reach it.
    first.second_start("--cancel", "--hidden")
finally:
    first.stop()
print("ok")
