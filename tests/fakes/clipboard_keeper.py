#!/usr/bin/python3
"""A desktop's clipboard keeper on X11, as GNOME's and KDE's keep the clipboard alive: each
time another client takes CLIPBOARD it copies the text (a text that its owner marks as secret
with x-kde-passwordManagerHint is not copied, and the older copy is dropped), and when that
owner leaves, it takes the clipboard over and offers its copy.

Prints one JSON line per event, with the monotonic time in seconds ("at"):
{"ready": true}, {"copied": text}, {"secret": true}, {"kept": text}."""
import json
import sys
import time

from Xlib import X, display
from Xlib.ext import xfixes
from Xlib.protocol import event

d = display.Display()
d.xfixes_query_version()
window = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
CLIPBOARD, TARGETS, UTF8, HINT, PROPERTY = (d.intern_atom(name) for name in (
    "CLIPBOARD", "TARGETS", "UTF8_STRING", "x-kde-passwordManagerHint", "_QB_KEEPER"))
SELECTION_NOTICE = d.query_extension("XFIXES").first_event + xfixes.XFixesSelectionNotify
d.xfixes_select_selection_input(window, CLIPBOARD, xfixes.XFixesSetSelectionOwnerNotifyMask
                                | xfixes.XFixesSelectionWindowDestroyNotifyMask
                                | xfixes.XFixesSelectionClientCloseNotifyMask)


def tell(**what):
    what["at"] = time.monotonic()
    sys.stdout.write(json.dumps(what, ensure_ascii=False) + "\n")
    sys.stdout.flush()


copy = None      # the text kept from the last owner
asking = None    # the target asked of the current owner: TARGETS, then UTF8_STRING


def ask(target, since):
    global asking
    asking = target
    window.convert_selection(CLIPBOARD, target, PROPERTY, since)


def owner_changed(notice):
    global copy, asking
    if notice.owner.id == window.id:
        return
    copy, asking = None, None
    if notice.owner.id != X.NONE:
        # Asked as of the new owner's time: an answer of an owner that has since gone fails.
        ask(TARGETS, notice.selection_timestamp)


def answered(notice):
    global copy, asking
    value = window.get_full_property(PROPERTY, X.AnyPropertyType) if notice.property != X.NONE else None
    if value is None:
        asking = None
    elif asking == TARGETS:
        if HINT in value.value:
            asking = None
            tell(secret=True)
        else:
            ask(UTF8, notice.time)
    elif asking == UTF8:
        copy, asking = bytes(value.value).decode("utf-8", "replace"), None
        tell(copied=copy)


def owner_left():
    if copy is not None:
        window.set_selection_owner(CLIPBOARD, X.CurrentTime)
        tell(kept=copy)


def serve(request):
    """Hands the copy to a client that reads the clipboard from us."""
    reply_property = request.property or request.target
    if request.target == TARGETS:
        request.requestor.change_property(reply_property, d.intern_atom("ATOM"), 32, [TARGETS, UTF8])
    elif request.target == UTF8 and copy is not None:
        request.requestor.change_property(reply_property, UTF8, 8, copy.encode("utf-8"))
    else:
        reply_property = X.NONE
    request.requestor.send_event(event.SelectionNotify(
        time=request.time, requestor=request.requestor, selection=request.selection, target=request.target,
        property=reply_property))


d.flush()
tell(ready=True)
while True:
    notice = d.next_event()
    # The library makes its own classes of the extension's events: told apart by their codes.
    if notice.type == SELECTION_NOTICE and notice.sub_code == xfixes.XFixesSetSelectionOwnerNotify:
        owner_changed(notice)
    elif notice.type == SELECTION_NOTICE:
        owner_left()
    elif notice.type == X.SelectionNotify:
        answered(notice)
    elif notice.type == X.SelectionRequest:
        serve(notice)
    d.flush()
