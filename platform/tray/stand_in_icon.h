#pragma once
// The icon shown while no panel holds the tray item: a GtkStatusIcon in the X11 system tray,
// where trays without StatusNotifier support look. GTK can show one only in an X11 tray; on
// any other display such an icon is a shell without a widget that raises a GTK critical at
// every picture, so there the stand-in does nothing and the item waits, unseen, for a
// watcher. A click on it opens the menu. Main thread only.
#include <gtk/gtk.h>

#include <string>

namespace qb::tray {

class StandInIcon {
 public:
  explicit StandInIcon(GtkMenu* menu);
  ~StandInIcon();
  StandInIcon(const StandInIcon&) = delete;
  StandInIcon& operator=(const StandInIcon&) = delete;

  void set_shown(bool shown);
  void set_tooltip(const std::string& tooltip);
  // The picture, from an image file.
  void set_picture(const std::string& path);

 private:
  GtkStatusIcon* icon_ = nullptr;  // on X11 only
};

}  // namespace qb::tray
