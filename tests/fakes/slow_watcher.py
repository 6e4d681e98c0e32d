#!/usr/bin/python3
"""A panel's StatusNotifierWatcher that owns its name on the session bus some seconds before
it serves its object, as status-notifier-watcher does for a moment after it starts: an item
that tells it at once is refused, and is listed only if it tells it again.

It lists the items as status-notifier-watcher does: RegisteredSNIEntries holds (service,
object path) pairs. Argument: the seconds between taking the name and serving."""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME, PATH = "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.entries = []

    @dbus.service.method(NAME, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender):
        # An object path names an object of the caller; anything else a service of its own.
        entry = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        if entry not in self.entries:
            self.entries.append(entry)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if (interface, name) != (NAME, "RegisteredSNIEntries"):
            raise dbus.exceptions.DBusException(f"no property {name}",
                                                name="org.freedesktop.DBus.Error.UnknownProperty")
        return dbus.Array([dbus.Struct(entry, signature="ss") for entry in self.entries], signature="(ss)")


def serve(bus):
    Watcher(bus)
    return GLib.SOURCE_REMOVE


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
session = dbus.SessionBus()
name = dbus.service.BusName(NAME, session)
GLib.timeout_add(int(float(sys.argv[1]) * 1000), serve, session)
GLib.MainLoop().run()
