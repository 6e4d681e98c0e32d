"""The program's window as a screen reader sees it, through AT-SPI on the private session bus:
the accessibility bus is started for the test (the session bus starts nothing on demand), and
the page's headings, buttons, fields and texts are found by role and name. Clicks and typing
are real X input at the places AT-SPI reports, so the page gets them exactly as from a user."""
import os
import subprocess

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

from tests.support import child_process  # noqa: E402
from tests.support.hang_limit import HANG_LIMIT  # noqa: E402
from tests.system.program import bus_has, wait_for  # noqa: E402

BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
MAX_DEPTH = 60


class AccessibilityBus:
    """The accessibility bus of the session; programs started after it, while it runs, expose
    their windows (the session turns that off for every other test)."""

    def __init__(self):
        self.process = child_process.start([BUS_LAUNCHER, "--launch-immediately"], stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
        wait_for("the accessibility bus", lambda: bus_has("org.a11y.Bus"))
        self.no_bridge = os.environ.pop("NO_AT_BRIDGE", None)

    def stop(self):
        if self.no_bridge is not None:
            os.environ["NO_AT_BRIDGE"] = self.no_bridge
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


def _walk(node, depth=0):
    if node is None or depth > MAX_DEPTH:
        return
    yield node
    for child in _children(node):
        yield from _walk(child, depth + 1)


def _describe(node):
    try:
        return node.get_role_name(), node.get_name()
    except gi.repository.GLib.Error:
        return None, None


def _matches(value, wanted):
    return wanted is None or (wanted(value or "") if callable(wanted) else value == wanted)


class Window:
    """The accessible tree of one application's windows."""

    def __init__(self, application_pid):
        self.pid = application_pid

    def _application(self):
        for application in _children(Atspi.get_desktop(0)):
            try:
                if application.get_process_id() == self.pid:
                    return application
            except gi.repository.GLib.Error:
                continue
        return None

    def nodes(self, role=None, name=None):
        """Every node shown now with this role and name (either may be None for any, or a test
        of the role or name)."""
        found = []
        for node in _walk(self._application()):
            node_role, node_name = _describe(node)
            if _matches(node_role, role) and _matches(node_name, name):
                found.append(node)
        return found

    def find(self, role, name):
        """The first node shown now with this role and name, or None."""
        return (self.nodes(role, name) or [None])[0]

    def names(self, role):
        return [_describe(node)[1] for node in self.nodes(role)]

    def texts(self):
        """Every text shown, in document order (hidden elements are not in the tree)."""
        shown = []
        for node in _walk(self._application()):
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

    def wait(self, what, role, name, timeout=HANG_LIMIT):
        """The first node with this role and name, waited for."""
        return wait_for(what, lambda: self.find(role, name), timeout)

    def wait_heading(self, text, timeout=HANG_LIMIT):
        return self.wait(f"the heading {text!r}", "heading", text, timeout)


def centre(node):
    extents = node.get_extents(Atspi.CoordType.SCREEN)
    return extents.x + extents.width // 2, extents.y + extents.height // 2


def click(node):
    """A real left click in the middle of the node."""
    x, y = centre(node)
    subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"], check=True, timeout=30)


def type_text(text):
    subprocess.run(["xdotool", "type", "--delay", "20", text], check=True, timeout=60)


def fill(node, text, timeout=HANG_LIMIT):
    """Clicks into a field, waits until it has the keyboard focus, types the text and waits
    until the field holds it: a click that missed, or keys that went elsewhere, fail here."""
    click(node)
    wait_for("the keyboard focus in the field", lambda: focused(node), timeout)
    type_text(text)
    wait_for(f"{text!r} in the field", lambda: text_of(node) == text, timeout)


def focused(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.FOCUSED)
    except gi.repository.GLib.Error:
        return False


def focus(node):
    """Moves the keyboard focus to the node, as a screen reader's user does."""
    return node.get_component_iface().grab_focus()


def text_of(node):
    """The whole text of an editable node."""
    text = node.get_text_iface()
    return text.get_text(0, text.get_character_count())
