#!/usr/bin/python3
# A fake xdg-desktop-portal with the RemoteDesktop interface (no host Registry, like
# Debian 12's portal), on the session bus. Prints one JSON line per call it receives.
#   --start-response N   the Response code of Start (0 allows, 1 refuses)
#   --restore-token T    returned by Start when allowed
#   --early              send each Response before the method's own reply
#   --fail-notify        NotifyKeyboardKeysym answers an error
#   --start-delay-ms N   Start's Response comes N ms after its reply (as after a dialog)
import argparse
import json
import sys

from gi.repository import Gio, GLib

parser = argparse.ArgumentParser()
parser.add_argument("--start-response", type=int, default=0)
parser.add_argument("--restore-token")
parser.add_argument("--early", action="store_true")
parser.add_argument("--fail-notify", action="store_true")
parser.add_argument("--start-delay-ms", type=int, default=0)
args = parser.parse_args()

XML = """
<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="NotifyKeyboardKeysym"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/></method>
  </interface>
</node>"""
SESSION_XML = """
<node><interface name="org.freedesktop.portal.Session"><method name="Close"/></interface></node>"""

PORTAL = "/org/freedesktop/portal/desktop"
node = Gio.DBusNodeInfo.new_for_xml(XML)
session_node = Gio.DBusNodeInfo.new_for_xml(SESSION_XML)
open_sessions = {}


def log(call, **fields):
    line = json.dumps(dict(call=call, **fields), sort_keys=True) + "\n"
    sys.stdout.write(line)
    sys.stdout.flush()


def sender_part(sender):
    return sender[1:].replace(".", "_")


def plain(options):
    return {key: options[key] for key in options.keys()}


def answer(connection, invocation, request_path, code, results, delay_ms=0):
    response = GLib.Variant("(ua{sv})", (code, results))
    def emit():
        connection.emit_signal(None, request_path, "org.freedesktop.portal.Request", "Response", response)
        return False
    if delay_ms:
        invocation.return_value(GLib.Variant("(o)", (request_path,)))
        GLib.timeout_add(delay_ms, emit)
    elif args.early:
        emit()
        invocation.return_value(GLib.Variant("(o)", (request_path,)))
    else:
        invocation.return_value(GLib.Variant("(o)", (request_path,)))
        emit()


def close_session(connection, sender, path, interface, method, params, invocation):
    log("Close", session=path)
    open_sessions.pop(path, None)
    invocation.return_value(None)


def method_call(connection, sender, path, interface, method, params, invocation):
    unpacked = params.unpack()
    if method == "CreateSession":
        options = unpacked[0]
        log(method, options=options)
        session = f"{PORTAL}/session/{sender_part(sender)}/{options['session_handle_token']}"
        open_sessions[session] = connection.register_object(
            session, session_node.interfaces[0], close_session, None, None)
        request = f"{PORTAL}/request/{sender_part(sender)}/{options['handle_token']}"
        answer(connection, invocation, request, 0, {"session_handle": GLib.Variant("s", session)})
    elif method == "SelectDevices":
        session, options = unpacked
        log(method, session=session, options=options)
        request = f"{PORTAL}/request/{sender_part(sender)}/{options['handle_token']}"
        answer(connection, invocation, request, 0, {})
    elif method == "Start":
        session, parent, options = unpacked
        log(method, session=session, parent=parent)
        request = f"{PORTAL}/request/{sender_part(sender)}/{options['handle_token']}"
        results = {"devices": GLib.Variant("u", 1)}
        if args.start_response == 0 and args.restore_token:
            results["restore_token"] = GLib.Variant("s", args.restore_token)
        answer(connection, invocation, request, args.start_response, results, args.start_delay_ms)
    elif method == "NotifyKeyboardKeysym":
        session, options, keysym, state = unpacked
        if args.fail_notify or session not in open_sessions:
            log(method, session=session, keysym=keysym, state=state, failed=True)
            invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "session is gone")
            return
        log(method, session=session, keysym=keysym, state=state)
        invocation.return_value(None)


def on_bus(connection, name):
    connection.register_object(PORTAL, node.interfaces[0], method_call, None, None)


def on_name(connection, name):
    log("ready")


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, None)
GLib.MainLoop().run()
