#!/usr/bin/python3
# A window with one text entry. Prints the entry's text as a JSON string on every change.
# Usage: gtk_entry.py TITLE [--clipboard TEXT]
# With --clipboard the entry copies TEXT to the clipboard at its first change (a program
# that holds the keyboard focus may set it on every desktop), answers each line
# "clipboard" on standard input with the clipboard's text as {"clipboard": text}, tells
# each change of the window's focus as {"focus": true or false} and each key that reaches
# the window as {"key": its name}.
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

window = Gtk.Window(title=sys.argv[1] if len(sys.argv) > 1 else "T")
entry = Gtk.Entry()
clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
user_copy = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--clipboard" else None


def write(value):
    line = json.dumps(value, ensure_ascii=False) + "\n"
    sys.stdout.buffer.write(line.encode("utf-8"))
    sys.stdout.buffer.flush()


def changed(widget):
    global user_copy
    if user_copy is not None:
        clipboard.set_text(user_copy, -1)
        user_copy = None
    write(widget.get_text())


def command(source, condition):
    line = sys.stdin.readline()
    if not line:
        return False
    if line.strip() == "clipboard":
        clipboard.request_text(lambda board, text: write({"clipboard": text}))
    return True


entry.connect("changed", changed)
if user_copy is not None:
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
    window.connect("notify::is-active", lambda widget, spec: write({"focus": widget.props.is_active}))
    window.connect("key-press-event", lambda widget, event: write({"key": Gdk.keyval_name(event.keyval)}))
window.add(entry)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
