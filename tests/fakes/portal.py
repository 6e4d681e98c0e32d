#!/usr/bin/python3
"""A stand-in for xdg-desktop-portal's GlobalShortcuts on the session bus.

Options:
  --bind-response N   the Response code of BindShortcuts (0 success, 1 cancelled, 2 other)
  --early             send each Response before the method's reply (a client must have
                      subscribed before calling)
Test control (interface app.quorbell.test.FakePortal): Calls() gives the calls received as
JSON text; Activate(id) sends "Activated" for the last session.
"""
import argparse
import json

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.GlobalShortcuts"

parser = argparse.ArgumentParser()
parser.add_argument("--bind-response", type=int, default=0)
parser.add_argument("--early", action="store_true")
options = parser.parse_args()


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, code, results):
        pass


def sender_part(sender):
    return sender[1:].replace(".", "_")


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.calls = []
        self.session = None

    def answer(self, path, code, results):
        request = Request(self.bus, path)

        def send():
            request.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
            request.remove_from_connection()
            return False

        if options.early:
            send()
        else:
            GLib.idle_add(send)

    @dbus.service.method(IFACE, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, opts, sender):
        self.calls.append({"method": "CreateSession", "options": {k: str(v) for k, v in opts.items()}})
        path = f"{PATH}/request/{sender_part(sender)}/{opts['handle_token']}"
        self.session = f"{PATH}/session/{sender_part(sender)}/{opts['session_handle_token']}"
        self.answer(path, 0, {"session_handle": dbus.String(self.session)})
        return dbus.ObjectPath(path)

    @dbus.service.method(IFACE, in_signature="oa(sa{sv})sa{sv}", out_signature="o",
                         sender_keyword="sender")
    def BindShortcuts(self, session, shortcuts, parent, opts, sender):
        self.calls.append({
            "method": "BindShortcuts", "session": str(session), "parent_window": str(parent),
            "shortcuts": [[str(i), {k: str(v) for k, v in d.items()}] for i, d in shortcuts],
        })
        path = f"{PATH}/request/{sender_part(sender)}/{opts['handle_token']}"
        results = {"shortcuts": dbus.Array([], signature="(sa{sv})")}
        self.answer(path, options.bind_response, results)
        return dbus.ObjectPath(path)

    @dbus.service.signal(IFACE, signature="osta{sv}")
    def Activated(self, session, shortcut_id, timestamp, opts):
        pass

    @dbus.service.method("app.quorbell.test.FakePortal", out_signature="s")
    def Calls(self):
        return json.dumps(self.calls)

    @dbus.service.method("app.quorbell.test.FakePortal", in_signature="s")
    def Activate(self, shortcut_id):
        self.Activated(dbus.ObjectPath(self.session), shortcut_id, dbus.UInt64(1),
                       dbus.Dictionary({}, signature="sv"))


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
portal = Portal(bus)
name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
GLib.MainLoop().run()
