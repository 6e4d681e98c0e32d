#pragma once
// Monitors as the shell reports them.
#include <gtk/gtk.h>

#include <optional>

#include "platform/shell/shell.h"

namespace qb::shell::detail {

// Height in physical pixels and scale of a GDK monitor; none for null.
inline std::optional<Monitor> monitor_of(GdkMonitor* monitor) {
  if (!monitor) return std::nullopt;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  int scale = gdk_monitor_get_scale_factor(monitor);
  return Monitor{static_cast<double>(geometry.height) * scale, static_cast<double>(scale)};
}

}  // namespace qb::shell::detail
