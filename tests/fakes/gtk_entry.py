#!/usr/bin/python3
# A window with one text entry. Prints the entry's text as a JSON string on every change.
# Usage: gtk_entry.py TITLE
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

window = Gtk.Window(title=sys.argv[1] if len(sys.argv) > 1 else "T")
entry = Gtk.Entry()


def changed(widget):
    line = json.dumps(widget.get_text(), ensure_ascii=False) + "\n"
    sys.stdout.buffer.write(line.encode("utf-8"))
    sys.stdout.buffer.flush()


entry.connect("changed", changed)
window.add(entry)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
