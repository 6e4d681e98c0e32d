"""What a screen reader sees of the program's windows: the accessibility bus of the private
session (started here, since the session bus starts nothing on demand) and the tree of
the program's pages as WebKit reports it, with their texts and the focused control."""
import os
import subprocess

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

from tests.support import child_process  # noqa: E402

LAUNCHER = "/usr/libexec/at-spi-bus-launcher"


class AccessibilityBus:
    """The accessibility bus and its launcher, which ends the bus when it is stopped. The
    programs the test starts from then on show their windows to it."""

    def __init__(self):
        os.environ.pop("NO_AT_BRIDGE", None)
        self.process = child_process.start([LAUNCHER, "--launch-immediately"], stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)

    def ready(self):
        out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                              "--method", "org.a11y.Bus.GetAddress"], capture_output=True, text=True)
        return out.returncode == 0 and "unix:" in out.stdout

    def stop(self):
        child_process.stop(self.process)


def _children(node):
    try:
        count = node.get_child_count()
    except gi.repository.GLib.Error:
        return []
    children = []
    for index in range(count):
        try:
            child = node.get_child_at_index(index)
        except gi.repository.GLib.Error:
            continue
        if child is not None:
            children.append(child)
    return children


def _walk(node):
    yield node
    for child in _children(node):
        yield from _walk(child)


def _role(node):
    try:
        return node.get_role_name()
    except gi.repository.GLib.Error:
        return ""


def _name(node):
    try:
        return node.get_name() or ""
    except gi.repository.GLib.Error:
        return ""


def window(title):
    """The top-level window of that title on the desktop, or None."""
    desktop = Atspi.get_desktop(0)
    for application in _children(desktop):
        for frame in _children(application):
            if _name(frame) == title:
                return frame
    return None


def find(root, role, name):
    """The first element below `root` with that role and accessible name, or None."""
    for node in _walk(root):
        if _role(node) == role and _name(node) == name:
            return node
    return None


def focused(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.FOCUSED)
    except gi.repository.GLib.Error:
        return False


def focus(node):
    """Moves the keyboard focus to the element, as a screen reader's user does."""
    return node.get_component_iface().grab_focus()


def texts(root):
    """Every text shown below `root`, in document order (hidden elements are not in the tree)."""
    shown = []
    for node in _walk(root):
        text = node.get_text_iface()
        if text is None or _children(node):
            continue
        try:
            value = text.get_text(0, -1).strip()
        except gi.repository.GLib.Error:
            continue
        if value:
            shown.append(value)
    return shown
