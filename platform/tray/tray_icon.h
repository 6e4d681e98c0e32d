#pragma once
// A status icon with its menu, exported over the session bus as a StatusNotifierItem with a
// dbusmenu; while no panel holds it, a GtkStatusIcon stands in on X11. Main thread only.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "platform/clipboard/clipboard_layer.h"

namespace qb::tray {

// One menu entry; an empty id makes a separator.
struct MenuEntry {
  std::string id;
  std::string label;
  bool enabled = true;
  // The key shown beside the label, in GTK's accelerator form ("<Control>space"); empty for
  // none. One GTK cannot read is left off.
  std::string accelerator;
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::vector<MenuEntry> menu;
  // Called on the main thread with the id of the chosen entry.
  std::function<void(const std::string& id)> on_chosen;
};

class TrayIcon {
 public:
  // The icon, shown at once without a picture; the error text when it cannot be made.
  static Expected<std::unique_ptr<TrayIcon>> create(TrayConfig config);
  virtual ~TrayIcon() = default;

  // Unknown ids are ignored.
  virtual void set_label(std::string_view id, std::string_view label) = 0;
  virtual void set_enabled(std::string_view id, bool enabled) = 0;
  virtual void set_accelerator(std::string_view id, std::string_view accelerator) = 0;
  virtual void set_tooltip(std::string_view tooltip) = 0;
  // Shown in its own colours. Written to a PNG file of a new name each time, since the
  // hosts read the picture from a file and keep what they read under its name. The files
  // live in a private folder of this process (removed by a later start when the process
  // ended without removing it).
  virtual Outcome set_picture(const clipboard::RgbaImage& picture) = 0;
  // Removes the picture files and their folder, as the program ends.
  virtual void remove_pictures() = 0;
};

}  // namespace qb::tray
