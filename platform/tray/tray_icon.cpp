#include "platform/tray/tray_icon.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "base/files.h"
#include "base/owned_folder.h"
#include "platform/clipboard/png.h"
#include "platform/tray/stand_in_icon.h"
#include "platform/tray/status_notifier_item.h"

namespace qb::tray {
namespace {

// The pictures a host may still be reading: older files are removed.
constexpr size_t kKeptPictures = 3;

class StatusNotifierTray final : public TrayIcon {
 public:
  StatusNotifierTray(TrayConfig config, OwnedFolder picture_dir)
      : on_chosen_(std::move(config.on_chosen)), picture_dir_(std::move(picture_dir)) {
    // Made before the entries are added, because add_entry attaches the shown keys to this group.
    accelerators_ = gtk_accel_group_new();
    menu_ = GTK_MENU(gtk_menu_new());
    // A new menu has a floating reference; sinking it makes the reference ours, which the
    // destructor gives back.
    g_object_ref_sink(menu_);
    gtk_menu_set_accel_group(menu_, accelerators_);
    for (const MenuEntry& entry : config.menu) add_entry(entry);
    gtk_widget_show_all(GTK_WIDGET(menu_));
    stand_in_ = std::make_unique<StandInIcon>(menu_);
    stand_in_->set_tooltip(config.tooltip);
    item_ = std::make_unique<StatusNotifierItem>(config.id, config.tooltip, menu_,
                                                 [this](bool held) { stand_in_->set_shown(!held); });
  }

  ~StatusNotifierTray() override {
    // The item and the stand-in show the menu: they go first.
    item_.reset();
    stand_in_.reset();
    g_object_unref(menu_);
    g_object_unref(accelerators_);
    remove_pictures();
  }

  void set_label(std::string_view id, std::string_view label) override {
    if (GtkMenuItem* item = find(id)) gtk_menu_item_set_label(item, std::string(label).c_str());
  }

  void set_enabled(std::string_view id, bool enabled) override {
    if (GtkMenuItem* item = find(id)) gtk_widget_set_sensitive(GTK_WIDGET(item), enabled);
  }

  void set_accelerator(std::string_view id, std::string_view accelerator) override {
    GtkMenuItem* item = find(id);
    if (!item) return;
    auto shown = shown_keys_.find(std::string(id));
    // GTK removes an accelerator only by its exact key and modifiers, so the pair shown last is
    // looked up here. Without this step the old key would stay on the entry beside the new one.
    if (shown != shown_keys_.end()) {
      gtk_widget_remove_accelerator(GTK_WIDGET(item), accelerators_, shown->second.first, shown->second.second);
      shown_keys_.erase(shown);
    }
    guint key = 0;
    GdkModifierType modifiers{};
    gtk_accelerator_parse(std::string(accelerator).c_str(), &key, &modifiers);
    // Empty or unreadable text parses to key 0. The old key is already off by then, so the entry
    // is left with none.
    if (key == 0) return;
    // Shown only: the keys reach the program through the shortcut backends.
    gtk_widget_add_accelerator(GTK_WIDGET(item), "activate", accelerators_, key, modifiers, GTK_ACCEL_VISIBLE);
    shown_keys_[std::string(id)] = {key, modifiers};
  }

  void set_tooltip(std::string_view tooltip) override {
    item_->set_title(std::string(tooltip));
    stand_in_->set_tooltip(std::string(tooltip));
  }

  Outcome set_picture(const clipboard::RgbaImage& picture) override {
    Expected<std::vector<uint8_t>> png = clipboard::encode_png(picture);
    if (!png) return fail(png.error());
    std::string file = picture_dir_.path() + "/tray-" + std::to_string(++pictures_made_) + ".png";
    if (!write_file_atomic(file, std::string(png->begin(), png->end()), 0644)) return fail(std::strerror(errno));
    // Both readers get the new path before any older file is deleted, so neither is left pointing
    // at a removed one.
    item_->set_icon(file);
    stand_in_->set_picture(file);
    pictures_.push_back(file);
    // With three kept, the fourth picture, tray-4.png, pushes out tray-1.png, and files 2 to 4
    // remain.
    while (pictures_.size() > kKeptPictures) {
      ::unlink(pictures_.front().c_str());
      pictures_.pop_front();
    }
    return {};
  }

  void remove_pictures() override {
    pictures_.clear();
    picture_dir_.remove();
  }

 private:
  void add_entry(const MenuEntry& entry) {
    GtkWidget* widget = entry.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.label.c_str());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    // A separator stops here: it has no place in items_, so no id reaches it, and it never reports
    // a choice.
    if (entry.id.empty()) return;
    // Has to come before set_accelerator, which finds the widget through this map.
    items_[entry.id] = GTK_MENU_ITEM(widget);
    gtk_widget_set_sensitive(widget, entry.enabled);
    set_accelerator(entry.id, entry.accelerator);
    // The widget owns this copy of the id and frees it with g_free; the config it came from is
    // gone once the constructor returns.
    g_object_set_data_full(G_OBJECT(widget), "qb-tray-id", g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                       static_cast<StatusNotifierTray*>(self)->chosen(item);
                     }),
                     this);
  }

  void chosen(GtkMenuItem* item) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qb-tray-id"));
    if (id && on_chosen_) on_chosen_(id);
  }

  GtkMenuItem* find(std::string_view id) const {
    auto found = items_.find(std::string(id));
    return found == items_.end() ? nullptr : found->second;
  }

  std::function<void(const std::string&)> on_chosen_;
  OwnedFolder picture_dir_;
  GtkAccelGroup* accelerators_ = nullptr;
  GtkMenu* menu_ = nullptr;
  std::unique_ptr<StandInIcon> stand_in_;
  std::unique_ptr<StatusNotifierItem> item_;
  // Borrowed pointers: the menu owns the widgets, so they hold only as long as menu_ does.
  std::map<std::string, GtkMenuItem*> items_;
  std::map<std::string, std::pair<guint, GdkModifierType>> shown_keys_;
  std::deque<std::string> pictures_;
  // Only counts up, so a file name is not used twice in one run, even after its file was deleted.
  unsigned long pictures_made_ = 0;
};

// A private folder for the pictures: in the runtime folder when there is one (GLib gives
// the cache folder without one). Folders of ended runs are removed there and in /tmp.
Expected<OwnedFolder> make_picture_dir() {
  Expected<OwnedFolder> folder = OwnedFolder::make({g_get_user_runtime_dir(), g_get_tmp_dir()}, "quorbell-tray-");
  if (!folder) return fail("no folder for the tray pictures: " + folder.error());
  return folder;
}

}  // namespace

Expected<std::unique_ptr<TrayIcon>> TrayIcon::create(TrayConfig config) {
  Expected<OwnedFolder> dir = make_picture_dir();
  if (!dir) return fail(dir.error());
  return std::unique_ptr<TrayIcon>(std::make_unique<StatusNotifierTray>(std::move(config), std::move(*dir)));
}

}  // namespace qb::tray
