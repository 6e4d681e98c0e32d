#pragma once
// The AppIndicator behind the status icon. While no StatusNotifierWatcher is on the session
// bus, libayatana-appindicator3 stands in a GtkStatusIcon of its own; GTK can show one only
// in an X11 tray, and on any other display that icon is a shell without a widget that raises
// a GTK critical at every picture. Ours stands one in on X11 only; elsewhere the item waits,
// unseen, for a watcher to appear, and is registered with it when one does.
#include <libayatana-appindicator/app-indicator.h>

namespace qb::tray {

// A new indicator of the application-status category; the caller owns the reference.
AppIndicator* new_indicator(const char* id);

}  // namespace qb::tray
