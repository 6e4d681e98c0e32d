#pragma once
// The tray item as panels read it: an org.kde.StatusNotifierItem object on the session bus,
// its menu beside it as a com.canonical.dbusmenu object, and the item told to every
// StatusNotifierWatcher that is on the bus or comes later.
//
// The watcher is watched only on the connection the item already stands on. Getting the
// bus and learning whether a watcher is there are two answers that a busy machine may hand
// over in either order; taken one after the other, the item is on the bus before any watcher
// hears of it, however late the bus comes. A watcher that refuses the item, as one does
// that owns its name a moment before it serves, is asked again until it takes it or goes.
// Main thread only.
#include <gtk/gtk.h>
#include <libdbusmenu-glib/server.h>

#include <functional>
#include <string>

namespace qb::tray {

class StatusNotifierItem {
 public:
  // `on_held` is called with true once a watcher has taken the item, and with false while
  // none holds it: none on the bus, the one there gone, or the bus out of reach.
  StatusNotifierItem(std::string id, std::string title, GtkMenu* menu, std::function<void(bool held)> on_held);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // The title doubles as the tooltip.
  void set_title(std::string title);
  // The picture, as the path of an image file.
  void set_icon(std::string path);

 private:
  static void bus_got(GObject* source, GAsyncResult* result, gpointer self);
  static void watcher_appeared(GDBusConnection* connection, const char* name, const char* owner, gpointer self);
  static void watcher_vanished(GDBusConnection* connection, const char* name, gpointer self);
  static void registered(GObject* source, GAsyncResult* result, gpointer self);
  static gboolean ask_again(gpointer self);
  static GVariant* property(GDBusConnection* connection, const char* sender, const char* path, const char* interface,
                            const char* name, GError** error, gpointer self);

  void export_on(GDBusConnection* connection);
  void register_with(const char* watcher);
  void ask_watcher();
  void stop_registering();
  void emit(const char* signal);

  std::string id_;
  std::string title_;
  std::string icon_;
  std::function<void(bool)> on_held_;
  DbusmenuServer* menu_server_ = nullptr;
  GCancellable* getting_bus_ = nullptr;
  // The watcher on the bus, and the call to it under way or the timer of the next one.
  std::string watcher_;
  GCancellable* registering_ = nullptr;
  guint asking_again_ = 0;
  guint ask_again_ms_ = 0;
  GDBusConnection* connection_ = nullptr;
  guint object_ = 0;
  guint watch_ = 0;
};

}  // namespace qb::tray
