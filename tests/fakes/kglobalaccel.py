#!/usr/bin/python3
"""A stand-in for KDE's kglobalaccel on the session bus, for the launcher shortcut tests.

As Plasma 5.27 does, it registers a launcher's key only when asked over its interface
(doRegister, then setShortcut) and keeps what an action holds, "no key" too, after its
launcher is gone (KDE's key then still starts the gone launcher's command). setShortcut
keeps what the action holds unless told not to load stored keys (flag NoAutoloading); only
an action that never held anything takes the given key without it. It answers allShortcutInfos for
each launcher's component with the key, as a Qt key code; a component never registered
does not exist, as in KDE. It has no unregister: KWin 5.27 crashes when an action is
unregistered while the launch its key started is under way.

State files in the state folder given as argument (a key is a KDE key string or a Qt key
code):
  registered         the toggle launcher's key (one a user chose in System Settings, say);
                     empty: the action holds no key; missing: it never held anything
  cancel-registered  the same for the cancel launcher
  registrations      one line per doRegister: the action's four names
  locked             a key the toggle or cancel action holds stays, whatever is asked
  ignore             setShortcut changes nothing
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
# Each launcher's key.
REGISTERED = {TOGGLE: "registered", CANCEL: "cancel-registered"}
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


def registered(launcher):
    """Whether kglobalaccel knows the launcher's action: asked for by doRegister, or holding
    a state from earlier."""
    names = state_file("registrations") or ""
    return (state_file(REGISTERED[launcher]) is not None
            or any(line.split()[0] == launcher for line in names.splitlines()))


class KGlobalAccel(dbus.service.Object):
    @dbus.service.method("org.kde.KGlobalAccel", in_signature="as")
    def doRegister(self, action):
        with open(state_path("registrations"), "a") as log:
            log.write(" ".join(action) + "\n")

    @dbus.service.method("org.kde.KGlobalAccel", in_signature="asaiu", out_signature="ai")
    def setShortcut(self, action, keys, flags):
        launcher = str(action[0])
        if (launcher not in REGISTERED or action[1] != "_launch" or not registered(launcher)
                or state_file("ignore") is not None):
            return dbus.Array([], signature="i")
        held = state_file(REGISTERED[launcher])
        if held is not None and (not flags & NO_AUTOLOADING or (held and state_file("locked") is not None)):
            key = held
        else:
            key = str(keys[0]) if keys else ""
            with open(state_path(REGISTERED[launcher]), "w") as f:
                f.write(key)
        return dbus.Array([qt_code(key)] if key else [], signature="i")


class Component(dbus.service.Object):
    def __init__(self, bus, launcher):
        super().__init__(bus, "/component/" + launcher.replace(".", "_"))
        self.launcher = launcher

    @dbus.service.method("org.kde.kglobalaccel.Component", out_signature="a(ssssssaiai)")
    def allShortcutInfos(self):
        if not registered(self.launcher):
            raise dbus.exceptions.DBusException(
                "No such component", name="org.freedesktop.DBus.Error.UnknownObject")
        key = state_file(REGISTERED[self.launcher])
        keys = dbus.Array([qt_code(key)] if key else [], signature="i")
        # KDE's order: action, its name, component, its name, context, its name, keys, default keys.
        return [("_launch", "Launch", self.launcher, "Quorbell", "default", "Default Context", keys, keys)]


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName("org.kde.kglobalaccel", bus)
KGlobalAccel(bus, "/kglobalaccel")
components = [Component(bus, launcher) for launcher in REGISTERED]
GLib.MainLoop().run()
