#include "platform/tray/stand_in_icon.h"

#include <gdk/gdkx.h>

namespace qb::tray {
namespace {

void open_menu(GtkMenu* menu) { gtk_menu_popup_at_pointer(menu, nullptr); }

}  // namespace

// GtkStatusIcon, deprecated in GTK 3, is GTK's one way into the X11 tray.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

StandInIcon::StandInIcon(GtkMenu* menu) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  icon_ = gtk_status_icon_new();
  gtk_status_icon_set_visible(icon_, FALSE);
  // A left click and a right click: the menu, as the item's panels show it.
  g_signal_connect_swapped(icon_, "activate", G_CALLBACK(open_menu), menu);
  g_signal_connect_swapped(icon_, "popup-menu", G_CALLBACK(open_menu), menu);
}

StandInIcon::~StandInIcon() {
  if (icon_) g_object_unref(icon_);
}

void StandInIcon::set_shown(bool shown) {
  if (icon_) gtk_status_icon_set_visible(icon_, shown);
}

void StandInIcon::set_tooltip(const std::string& tooltip) {
  if (!icon_) return;
  gtk_status_icon_set_title(icon_, tooltip.c_str());
  gtk_status_icon_set_tooltip_text(icon_, tooltip.c_str());
}

void StandInIcon::set_picture(const std::string& path) {
  if (icon_) gtk_status_icon_set_from_file(icon_, path.c_str());
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace qb::tray
