#!/usr/bin/python3
"""A running instance under the program's name on the session bus that keeps every command
line handed to it: one JSON line per start on standard output with its arguments, working
folder and platform data, each answered with the exit status given as the only argument.
It prints "ready" once it holds the name."""
import json
import sys

from gi.repository import Gio

STATUS = int(sys.argv[1])


def on_command_line(app, command_line):
    if not command_line.get_is_remote():
        return 0  # its own start
    data = command_line.get_platform_data().unpack()
    if "cwd" in data:  # a byte string ending in NUL
        data["cwd"] = bytes(data["cwd"]).rstrip(b"\0").decode(errors="replace")
    print(json.dumps({"args": command_line.get_arguments(), "cwd": command_line.get_cwd(), "platform_data": data}),
          flush=True)
    return STATUS


app = Gio.Application(application_id="app.quorbell.desktop", flags=Gio.ApplicationFlags.HANDLES_COMMAND_LINE)
app.connect("command-line", on_command_line)
app.register(None)
if app.get_is_remote():
    sys.exit("another instance holds the name")
app.hold()
print("ready", flush=True)
app.run([sys.argv[0]])
