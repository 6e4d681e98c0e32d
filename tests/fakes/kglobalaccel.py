#!/usr/bin/python3
"""A stand-in for KDE's kglobalaccel on the session bus, for the launcher shortcut tests.

Like Plasma 5.27 it registers a launcher's key only when asked over its interface
(doRegister, then setShortcut); the fake kbuildsycoca drops the registration once the
launcher is gone. It answers allShortcutInfos for the toggle launcher's component with the
registered key (the file "registered" in the state folder given as argument: a KDE key
string or a Qt key code), as a Qt key code. Without a registered key the component does
not exist, as in KDE. State files that change its answers:
  user-key   a key the user chose in System Settings: setShortcut keeps it unless told
             not to load stored keys (flag NoAutoloading)
  locked     the user's key stays even then
  ignore     setShortcut registers nothing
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
    if kde_key.lstrip("-").isdigit():
        return int(kde_key)
    *mods, key = kde_key.split("+")
    code = sum(MODIFIERS[m] for m in mods)
    if key in NAMED:
        return code + NAMED[key]
    if len(key) > 1 and key[0] == "F" and key[1:].isdigit():
        return code + 0x0100002F + int(key[1:])
    return code + ord(key.upper())


def state_file(name):
    path = os.path.join(STATE, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return f.read().strip()


NO_AUTOLOADING = 4


class KGlobalAccel(dbus.service.Object):
    @dbus.service.method("org.kde.KGlobalAccel", in_signature="as")
    def doRegister(self, action):
        with open(os.path.join(STATE, "registrations"), "a") as log:
            log.write(" ".join(action) + "\n")

    @dbus.service.method("org.kde.KGlobalAccel", in_signature="asaiu", out_signature="ai")
    def setShortcut(self, action, keys, flags):
        if list(action[:2]) != ["app.quorbell.toggle.desktop", "_launch"] or state_file("ignore") is not None:
            return dbus.Array([], signature="i")
        user_key = state_file("user-key")
        keeps_user_key = user_key and (not flags & NO_AUTOLOADING or state_file("locked") is not None)
        registered = user_key if keeps_user_key else str(keys[0])
        with open(os.path.join(STATE, "registered"), "w") as f:
            f.write(registered)
        return dbus.Array([qt_code(registered)], signature="i")


class Component(dbus.service.Object):
    @dbus.service.method("org.kde.kglobalaccel.Component", out_signature="a(ssssssaiai)")
    def allShortcutInfos(self):
        key = state_file("registered")
        if key is None:
            raise dbus.exceptions.DBusException(
                "No such component", name="org.freedesktop.DBus.Error.UnknownObject")
        keys = dbus.Array([qt_code(key)] if key else [], signature="i")
        return [("app.quorbell.toggle.desktop", "Quorbell dictation", "default", "Default Context",
                 "_launch", "Launch Quorbell dictation", keys, keys)]


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName("org.kde.kglobalaccel", bus)
KGlobalAccel(bus, "/kglobalaccel")
Component(bus, "/component/app_quorbell_toggle_desktop")
GLib.MainLoop().run()
