"""The program's window as a screen reader sees it, through AT-SPI on the private session bus:
the accessibility bus is started for the test, and the page's headings, buttons, fields and
texts are found by role and name. Clicks and typing are real X input at the places AT-SPI
reports, so the page gets them exactly as from a user."""
import os
import subprocess

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

from tests.support import child_process  # noqa: E402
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


def _walk(node, depth=0):
    if node is None or depth > MAX_DEPTH:
        return
    yield node
    try:
        count = node.get_child_count()
    except gi.repository.GLib.Error:
        return
    for index in range(count):
        try:
            child = node.get_child_at_index(index)
        except gi.repository.GLib.Error:
            continue
        yield from _walk(child, depth + 1)


def _describe(node):
    try:
        return node.get_role_name(), node.get_name()
    except gi.repository.GLib.Error:
        return None, None


class Window:
    """The accessible tree of one application's windows."""

    def __init__(self, application_pid):
        self.pid = application_pid

    def _application(self):
        desktop = Atspi.get_desktop(0)
        for index in range(desktop.get_child_count()):
            application = desktop.get_child_at_index(index)
            try:
                if application and application.get_process_id() == self.pid:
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
            named = name is None or (name(node_name or "") if callable(name) else node_name == name)
            roled = role is None or (role(node_role or "") if callable(role) else node_role == role)
            if roled and named:
                found.append(node)
        return found

    def names(self, role):
        return [_describe(node)[1] for node in self.nodes(role)]

    def wait(self, what, role, name, timeout=60):
        """The first node with this role and name, waited for."""
        return wait_for(what, lambda: (self.nodes(role, name) or [None])[0], timeout)

    def wait_heading(self, text, timeout=60):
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


def text_of(node):
    """The whole text of an editable node."""
    text = node.get_text_iface()
    return text.get_text(0, text.get_character_count())
