"""The panel's side of the program's tray: a StatusNotifierWatcher on the private session bus
(status-notifier-watcher), and the item's menu read and clicked over D-Bus as a panel does
(com.canonical.dbusmenu GetLayout and Event)."""
import subprocess

from gi.repository import Gio, GLib

from tests.support import child_process
from tests.support.hang_limit import HANG_LIMIT
from tests.system.program import bus_has, wait_for

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM_ID = "quorbell"


class TrayPanel:
    def __init__(self):
        self.process = child_process.start(["status-notifier-watcher"], stdout=subprocess.DEVNULL)
        wait_for("the StatusNotifierWatcher", lambda: bus_has(WATCHER))
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def stop(self):
        child_process.stop(self.process)

    def _call(self, service, path, interface, method, args):
        return self.bus.call_sync(service, path, interface, method, args, None, Gio.DBusCallFlags.NONE,
                                  HANG_LIMIT * 1000, None).unpack()

    def _property(self, service, path, interface, name):
        return self._call(service, path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", (interface, name)))[0]

    def item(self):
        """(service, object path) of the program's registered item; None while there is none.
        A desktop may show items of its own (KDE's portal one for its remote control)."""
        for service, path in self._property(WATCHER, "/StatusNotifierWatcher", WATCHER, "RegisteredSNIEntries"):
            try:
                if self._property(service, path, "org.kde.StatusNotifierItem", "Id") == ITEM_ID:
                    return service, path
            except GLib.Error:
                continue  # gone meanwhile
        return None

    def _menu_address(self):
        service, path = wait_for("the program's tray item", self.item)
        return service, self._property(service, path, "org.kde.StatusNotifierItem", "Menu")

    def menu(self):
        """The entries as {"id", "label", "enabled"}, separators left out."""
        service, menu = self._menu_address()
        _, (_, _, children) = self._call(service, menu, "com.canonical.dbusmenu", "GetLayout",
                                         GLib.Variant("(iias)", (0, -1, ["label", "enabled", "type"])))
        entries = []
        for child_id, properties, _ in children:
            if properties.get("type") == "separator":
                continue
            entries.append({"id": child_id, "label": properties.get("label", ""),
                            "enabled": properties.get("enabled", True)})
        return entries

    def entry(self, label):
        return next((entry for entry in self.menu() if entry["label"] == label), None)

    def click(self, label):
        """Clicks the entry once it is there and enabled."""
        entry = wait_for(f"the enabled tray entry {label!r}",
                         lambda: (lambda e: e if e and e["enabled"] else None)(self.entry(label)))
        service, menu = self._menu_address()
        self._call(service, menu, "com.canonical.dbusmenu", "Event",
                   GLib.Variant("(isvu)", (entry["id"], "clicked", GLib.Variant("i", 0), 0)))
