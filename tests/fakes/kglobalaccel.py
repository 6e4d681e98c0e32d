#!/usr/bin/python3
"""A stand-in for KDE's kglobalaccel on the session bus, for the launcher shortcut tests.

It answers allShortcutInfos for the toggle launcher's component with the key that the fake
kbuildsycoca registered (the file "registered" in the state folder given as argument), as
a Qt key code. Without a registered key the component does not exist, as in KDE.
"""
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

STATE = sys.argv[1]
MODIFIERS = {"Shift": 0x02000000, "Ctrl": 0x04000000, "Alt": 0x08000000, "Meta": 0x10000000}
NAMED = {"Space": 0x20, "Return": 0x01000004, "Tab": 0x01000001, "Esc": 0x01000000,
         "Up": 0x01000013, "Down": 0x01000015, "Left": 0x01000012, "Right": 0x01000014}


def qt_code(kde_key):
    *mods, key = kde_key.split("+")
    code = sum(MODIFIERS[m] for m in mods)
    if key in NAMED:
        return code + NAMED[key]
    if len(key) > 1 and key[0] == "F" and key[1:].isdigit():
        return code + 0x0100002F + int(key[1:])
    return code + ord(key.upper())


class Component(dbus.service.Object):
    @dbus.service.method("org.kde.kglobalaccel.Component", out_signature="a(ssssssaiai)")
    def allShortcutInfos(self):
        try:
            with open(os.path.join(STATE, "registered")) as registered:
                key = registered.read().strip()
        except FileNotFoundError:
            raise dbus.exceptions.DBusException(
                "No such component", name="org.freedesktop.DBus.Error.UnknownObject")
        keys = dbus.Array([qt_code(key)] if key else [], signature="i")
        return [("app.quorbell.toggle.desktop", "Quorbell dictation", "default", "Default Context",
                 "_launch", "Launch Quorbell dictation", keys, keys)]


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName("org.kde.kglobalaccel", bus)
Component(bus, "/component/app_quorbell_toggle_desktop")
GLib.MainLoop().run()
