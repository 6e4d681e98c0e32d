#!/usr/bin/python3
"""A stand-in for KDE's kglobalaccel on the session bus, for the launcher shortcut tests.

Like Plasma 5.27 it registers a launcher's key only when asked over its interface
(doRegister, then setShortcut), and keeps the key until unregister takes the action away:
a launcher that is gone keeps its key. Only the fake kbuildsycoca drops the toggle
launcher's registration once that launcher is gone, as the tests of the dictation shortcut
expect. It answers allShortcutInfos for each launcher's component with the registered key,
as a Qt key code; without a registered key the component does not exist, as in KDE.

State files in the state folder given as argument (a key is a KDE key string or a Qt key
code):
  registered         the toggle launcher's key
  cancel-registered  the cancel launcher's key
  registrations      one line per doRegister: the action's four names
  user-key           a key the user chose in System Settings for the toggle launcher:
                     setShortcut keeps it unless told not to load stored keys (flag
                     NoAutoloading); for the cancel launcher the key it holds is kept that way
  locked             the user's key stays even then
  ignore             setShortcut registers nothing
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
TOGGLE, CANCEL = "app.quorbell.toggle.desktop", "app.quorbell.cancel.desktop"
# Each launcher's registered key, and the key setShortcut keeps without NoAutoloading.
REGISTERED = {TOGGLE: "registered", CANCEL: "cancel-registered"}
STORED = {TOGGLE: "user-key", CANCEL: "cancel-registered"}
NO_AUTOLOADING = 4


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


def state_path(name):
    return os.path.join(STATE, name)


def state_file(name):
    if not os.path.exists(state_path(name)):
        return None
    with open(state_path(name)) as f:
        return f.read().strip()


class KGlobalAccel(dbus.service.Object):
    @dbus.service.method("org.kde.KGlobalAccel", in_signature="as")
    def doRegister(self, action):
        with open(state_path("registrations"), "a") as log:
            log.write(" ".join(action) + "\n")

    @dbus.service.method("org.kde.KGlobalAccel", in_signature="asaiu", out_signature="ai")
    def setShortcut(self, action, keys, flags):
        launcher = str(action[0])
        if launcher not in REGISTERED or action[1] != "_launch" or state_file("ignore") is not None:
            return dbus.Array([], signature="i")
        stored = state_file(STORED[launcher])
        keeps_stored = stored and (not flags & NO_AUTOLOADING or state_file("locked") is not None)
        registered = stored if keeps_stored else str(keys[0])
        with open(state_path(REGISTERED[launcher]), "w") as f:
            f.write(registered)
        return dbus.Array([qt_code(registered)], signature="i")

    @dbus.service.method("org.kde.KGlobalAccel", in_signature="ss", out_signature="b")
    def unregister(self, component, action):
        if component not in REGISTERED or action != "_launch" or state_file(REGISTERED[component]) is None:
            return False
        os.remove(state_path(REGISTERED[component]))
        return True


class Component(dbus.service.Object):
    def __init__(self, bus, launcher):
        super().__init__(bus, "/component/" + launcher.replace(".", "_"))
        self.launcher = launcher

    @dbus.service.method("org.kde.kglobalaccel.Component", out_signature="a(ssssssaiai)")
    def allShortcutInfos(self):
        key = state_file(REGISTERED[self.launcher])
        if key is None:
            raise dbus.exceptions.DBusException(
                "No such component", name="org.freedesktop.DBus.Error.UnknownObject")
        keys = dbus.Array([qt_code(key)] if key else [], signature="i")
        # KDE's order: action, its name, component, its name, context, its name, keys, default keys.
        return [("_launch", "Launch", self.launcher, "Quorbell", "default", "Default Context", keys, keys)]


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName("org.kde.kglobalaccel", bus)
KGlobalAccel(bus, "/kglobalaccel")
components = [Component(bus, launcher) for launcher in REGISTERED]
GLib.MainLoop().run()
