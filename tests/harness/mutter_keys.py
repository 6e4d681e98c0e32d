#!/usr/bin/python3
"""Presses keys in a GNOME Shell session through mutter's own remote desktop interface
(org.gnome.Mutter.RemoteDesktop), which asks the user nothing.

  mutter_keys.py CODE[+CODE...] ...   Linux key codes, pressed in order, released in reverse
  mutter_keys.py --hold               keeps one input session open until ended: a headless
                                      seat has a keyboard only while one is open
"""
import sys
import time

from gi.repository import Gio, GLib

SERVICE = "org.gnome.Mutter.RemoteDesktop"
SESSION = "org.gnome.Mutter.RemoteDesktop.Session"


def call(bus, path, interface, method, arguments=None, reply=None):
    return bus.call_sync(SERVICE, path, interface, method, arguments, reply, Gio.DBusCallFlags.NONE, 60000, None)


def key(bus, session, code, pressed):
    call(bus, session, SESSION, "NotifyKeyboardKeycode", GLib.Variant("(ub)", (code, pressed)))


def main(arguments):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    session = call(bus, "/org/gnome/Mutter/RemoteDesktop", SERVICE, "CreateSession", None,
                   GLib.VariantType("(o)")).unpack()[0]
    call(bus, session, SESSION, "Start")
    time.sleep(0.3)
    # The first key of a new input session is lost: a lone Shift goes first.
    key(bus, session, 42, True)
    key(bus, session, 42, False)
    if arguments == ["--hold"]:
        print("holding", flush=True)
        GLib.MainLoop().run()
    time.sleep(0.1)
    for combination in arguments:
        codes = [int(code) for code in combination.split("+")]
        for code in codes:
            key(bus, session, code, True)
            time.sleep(0.05)
        for code in reversed(codes):
            key(bus, session, code, False)
            time.sleep(0.05)
    time.sleep(0.3)
    call(bus, session, SESSION, "Stop")


main(sys.argv[1:])
