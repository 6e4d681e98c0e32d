#!/usr/bin/python3
"""A stand-in for xdg-desktop-portal on the session bus, with the GlobalShortcuts and the
RemoteDesktop interfaces (and no host Registry, like Debian 12's portal).

Every call it receives is printed on standard output as one JSON line ({"call": name, ...})
and kept for the test control's Calls(). Once it owns its name it prints {"call": "ready"}.

Options:
  --early              send each Response before the method's own reply (a client must have
                       subscribed before calling)
  --bind-response N    the Response code of BindShortcuts (0 success, 1 cancelled, 2 other)
  --bind-nothing       BindShortcuts answers success with no shortcut bound
  --start-response N   the Response code of Start (0 allows, 1 refuses)
  --restore-token T    returned by Start when allowed
  --start-delay-ms N   Start's Response comes N ms after its reply (as after a dialog)
  --fail-notify        NotifyKeyboardKeysym answers an error
  --color-scheme N     Settings' "color-scheme" (1 dark, 2 light; default 0, no preference)
  --settings-hang      Settings' Read never answers
Test control (interface app.quorbell.test.FakePortal): Calls() gives the calls received as
JSON text; Activate(id) sends GlobalShortcuts' "Activated" for the last session opened;
SetColorScheme(n) changes "color-scheme" and sends Settings' "SettingChanged".
"""
import argparse
import collections
import json
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.portal.Desktop"
PORTAL = "/org/freedesktop/portal/desktop"
CREATE_SESSION = """<method name="CreateSession">
  <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>"""

# A method call as the interfaces see it: who called, on which object, and how to answer.
Call = collections.namedtuple("Call", "sender path invocation")


def print_line(entry):
    sys.stdout.write(json.dumps(entry, sort_keys=True) + "\n")
    sys.stdout.flush()


def handle_path(kind, sender, token):
    """The path of a Request or Session object, made of the caller's name and its token."""
    return f"{PORTAL}/{kind}/{sender[1:].replace('.', '_')}/{token}"


def export(connection, path, handler):
    """Serves the interface described by handler.XML at path, each method by the handler's
    method of the same name."""
    interface = Gio.DBusNodeInfo.new_for_xml(f"<node>{handler.XML}</node>").interfaces[0]

    def method_call(connection, sender, path, interface_name, method, parameters, invocation):
        getattr(handler, method)(Call(sender, path, invocation), *parameters.unpack())

    return connection.register_object(path, interface, method_call, None, None)


class Portal:
    """What every portal interface shares: the record of calls, the Session objects and the
    answers through a Request object's Response signal."""

    XML = """<interface name="org.freedesktop.portal.Session"><method name="Close"/></interface>"""

    def __init__(self, connection, early):
        self.connection = connection
        self.early = early
        self.calls = []
        self.sessions = {}
        self.last_session = None

    def record(self, call, **fields):
        entry = dict(call=call, **fields)
        self.calls.append(entry)
        print_line(entry)

    def CreateSession(self, call, options):
        self.record("CreateSession", options=options)
        session = handle_path("session", call.sender, options["session_handle_token"])
        self.sessions[session] = export(self.connection, session, self)
        self.last_session = session
        self.respond(call, options, 0, {"session_handle": GLib.Variant("s", session)})

    def Close(self, call):
        self.record("Close", session=call.path)
        call.invocation.return_value(None)
        self.connection.unregister_object(self.sessions.pop(call.path))

    def respond(self, call, options, code, results, delay_ms=0):
        """Replies with the path of the call's Request and sends that Request's Response:
        right after the reply, before it when early, or delay_ms after it."""
        request = handle_path("request", call.sender, options["handle_token"])
        response = GLib.Variant("(ua{sv})", (code, results))

        def reply():
            call.invocation.return_value(GLib.Variant("(o)", (request,)))

        def send():
            self.connection.emit_signal(None, request, "org.freedesktop.portal.Request", "Response",
                                        response)
            return False

        if delay_ms:
            reply()
            GLib.timeout_add(delay_ms, send)
        elif self.early:
            send()
            reply()
        else:
            reply()
            send()


class SessionInterface:
    """A portal interface whose sessions open through CreateSession."""

    def __init__(self, portal):
        self.portal = portal

    def CreateSession(self, call, options):
        self.portal.CreateSession(call, options)


class GlobalShortcuts(SessionInterface):
    XML = f"""<interface name="org.freedesktop.portal.GlobalShortcuts">
  {CREATE_SESSION}
  <method name="BindShortcuts"><arg type="o" direction="in"/><arg type="a(sa{{sv}})" direction="in"/>
    <arg type="s" direction="in"/><arg type="a{{sv}}" direction="in"/><arg type="o" direction="out"/></method>
  <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{{sv}}"/></signal>
</interface>"""

    def __init__(self, portal, options):
        super().__init__(portal)
        self.options = options

    def BindShortcuts(self, call, session, shortcuts, parent_window, options):
        self.portal.record("BindShortcuts", session=session, shortcuts=shortcuts,
                           parent_window=parent_window)
        bound = [] if self.options.bind_nothing else [
            (shortcut_id, {"description": GLib.Variant("s", properties["description"]),
                           "trigger_description": GLib.Variant("s", properties["preferred_trigger"])})
            for shortcut_id, properties in shortcuts]
        self.portal.respond(call, options, self.options.bind_response,
                            {"shortcuts": GLib.Variant("a(sa{sv})", bound)})

    def activated(self, shortcut_id):
        self.portal.connection.emit_signal(
            None, PORTAL, "org.freedesktop.portal.GlobalShortcuts", "Activated",
            GLib.Variant("(osta{sv})", (self.portal.last_session, shortcut_id, 1, {})))


class RemoteDesktop(SessionInterface):
    XML = f"""<interface name="org.freedesktop.portal.RemoteDesktop">
  {CREATE_SESSION}
  <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{{sv}}" direction="in"/>
    <arg type="o" direction="out"/></method>
  <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/>
    <arg type="a{{sv}}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="NotifyKeyboardKeysym"><arg type="o" direction="in"/><arg type="a{{sv}}" direction="in"/>
    <arg type="i" direction="in"/><arg type="u" direction="in"/></method>
</interface>"""

    def __init__(self, portal, options):
        super().__init__(portal)
        self.options = options

    def SelectDevices(self, call, session, options):
        self.portal.record("SelectDevices", session=session, options=options)
        self.portal.respond(call, options, 0, {})

    def Start(self, call, session, parent_window, options):
        self.portal.record("Start", session=session, parent_window=parent_window)
        results = {"devices": GLib.Variant("u", 1)}
        allowed = self.options.start_response == 0
        if allowed and self.options.restore_token:
            results["restore_token"] = GLib.Variant("s", self.options.restore_token)
        self.portal.respond(call, options, self.options.start_response, results,
                            self.options.start_delay_ms)

    def NotifyKeyboardKeysym(self, call, session, options, keysym, state):
        if self.options.fail_notify or session not in self.portal.sessions:
            self.portal.record("NotifyKeyboardKeysym", session=session, keysym=keysym, state=state,
                               failed=True)
            call.invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "session is gone")
            return
        self.portal.record("NotifyKeyboardKeysym", session=session, keysym=keysym, state=state)
        call.invocation.return_value(None)


class Settings:
    XML = """<interface name="org.freedesktop.portal.Settings">
  <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="v" direction="out"/></method>
  <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
</interface>"""

    def __init__(self, portal, options):
        self.portal = portal
        self.color_scheme = options.color_scheme
        self.hang = options.settings_hang
        self.unanswered = []

    def Read(self, call, namespace, key):
        self.portal.record("Read", namespace=namespace, key=key)
        if self.hang:
            self.unanswered.append(call)  # kept, so the call stays open
        elif (namespace, key) == ("org.freedesktop.appearance", "color-scheme"):
            # The portal's own form: the value wrapped in one more variant.
            value = GLib.Variant("v", GLib.Variant("u", self.color_scheme))
            call.invocation.return_value(GLib.Variant("(v)", (value,)))
        else:
            call.invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such setting")

    def change(self, scheme):
        self.color_scheme = scheme
        self.portal.connection.emit_signal(
            None, PORTAL, "org.freedesktop.portal.Settings", "SettingChanged",
            GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme", GLib.Variant("u", scheme))))


class TestControl:
    XML = """<interface name="app.quorbell.test.FakePortal">
  <method name="Calls"><arg type="s" direction="out"/></method>
  <method name="Activate"><arg type="s" direction="in"/></method>
  <method name="SetColorScheme"><arg type="u" direction="in"/></method>
</interface>"""

    def __init__(self, portal, shortcuts, settings):
        self.portal = portal
        self.shortcuts = shortcuts
        self.settings = settings

    def SetColorScheme(self, call, scheme):
        self.settings.change(scheme)
        call.invocation.return_value(None)

    def Calls(self, call):
        call.invocation.return_value(GLib.Variant("(s)", (json.dumps(self.portal.calls),)))

    def Activate(self, call, shortcut_id):
        self.shortcuts.activated(shortcut_id)
        call.invocation.return_value(None)


def parse_options():
    parser = argparse.ArgumentParser()
    parser.add_argument("--early", action="store_true")
    parser.add_argument("--bind-response", type=int, default=0)
    parser.add_argument("--bind-nothing", action="store_true")
    parser.add_argument("--start-response", type=int, default=0)
    parser.add_argument("--restore-token")
    parser.add_argument("--start-delay-ms", type=int, default=0)
    parser.add_argument("--fail-notify", action="store_true")
    parser.add_argument("--color-scheme", type=int, default=0)
    parser.add_argument("--settings-hang", action="store_true")
    return parser.parse_args()


def main():
    options = parse_options()

    def on_bus(connection, name):
        portal = Portal(connection, options.early)
        shortcuts = GlobalShortcuts(portal, options)
        settings = Settings(portal, options)
        for interface in (shortcuts, RemoteDesktop(portal, options), settings,
                          TestControl(portal, shortcuts, settings)):
            export(connection, PORTAL, interface)

    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus,
                     lambda connection, name: print_line({"call": "ready"}), None)
    GLib.MainLoop().run()


main()
