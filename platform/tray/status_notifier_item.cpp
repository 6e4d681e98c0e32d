/*
 * Puts the tray icon on the session bus and keeps offering it to the panel's watcher. The
 * constructor asks for the bus without waiting; bus_got passes the connection to export_on, which
 * publishes the object and then looks out for a watcher. One that appears is asked to take the
 * item, again after growing waits while it refuses, and on_held_ hears whether the item is held.
 * Callbacks get a raw pointer to the item, so pending calls are cancelled before it goes.
 */
#include "platform/tray/status_notifier_item.h"

#include <libdbusmenu-gtk/parser.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/log.h"

namespace qb::tray {
namespace {

constexpr char kItemPath[] = "/StatusNotifierItem";
// The menu server and the Menu property both use this path, so panels find the menu where it is
// served.
constexpr char kMenuPath[] = "/StatusNotifierItem/Menu";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
// A refused item asks again after the first wait, each wait twice the one before, up to
// the last.
constexpr guint kFirstAskAgainMs = 100;
constexpr guint kLastAskAgainMs = 5000;

// ItemIsMenu: a click on the icon opens the menu; the item has no action of its own.
constexpr char kItemXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Id" type="s" access="read"/>
    <property name="Category" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <signal name="NewTitle"/>
    <signal name="NewToolTip"/>
    <signal name="NewIcon"/>
  </interface>
</node>)xml";

GDBusInterfaceInfo* item_interface() {
  static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return node->interfaces[0];
}

// Whether the call was given up: its item is gone, or waits for another watcher. The error
// of a call given up is freed.
bool given_up(GError* error) {
  // On true the caller must return without touching its item, which may be deleted already. On
  // false the error is still the caller's.
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return false;
  g_error_free(error);
  return true;
}

// The error's text; the error is freed.
std::string take_message(GError* error) {
  std::string text = error->message;
  g_error_free(error);
  return text;
}

void cancel(GCancellable*& cancellable) {
  if (!cancellable) return;
  g_cancellable_cancel(cancellable);
  g_clear_object(&cancellable);
}

}  // namespace

StatusNotifierItem::StatusNotifierItem(std::string id, std::string title, GtkMenu* menu,
                                       std::function<void(bool held)> on_held)
    : id_(std::move(id)), title_(std::move(title)), on_held_(std::move(on_held)) {
  menu_server_ = dbusmenu_server_new(kMenuPath);
  DbusmenuMenuitem* root = dbusmenu_gtk_parse_menu_structure(GTK_WIDGET(menu));
  dbusmenu_server_set_root(menu_server_, root);
  g_object_unref(root);
  getting_bus_ = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SESSION, getting_bus_, bus_got, this);
}

StatusNotifierItem::~StatusNotifierItem() {
  // Pending calls and the watch end first, so nothing calls back into a dead item. The object goes
  // before the connection it is registered on.
  cancel(getting_bus_);
  stop_registering();
  if (watch_) g_bus_unwatch_name(watch_);
  if (object_) g_dbus_connection_unregister_object(connection_, object_);
  g_clear_object(&connection_);
  g_object_unref(menu_server_);
}

void StatusNotifierItem::set_title(std::string title) {
  // Stored before the signals, which carry no value: a panel reads the property again. The tooltip
  // shows the title, hence both.
  title_ = std::move(title);
  emit("NewTitle");
  emit("NewToolTip");
}

void StatusNotifierItem::set_icon(std::string path) {
  icon_ = std::move(path);
  emit("NewIcon");
}

void StatusNotifierItem::bus_got(GObject*, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_finish(result, &error);
  if (!connection && given_up(error)) return;
  auto* item = static_cast<StatusNotifierItem*>(self);
  g_clear_object(&item->getting_bus_);
  if (connection) {
    item->export_on(connection);
    return;
  }
  log_error("tray", "no session bus for the tray icon: " + take_message(error));
  item->on_held_(false);
}

void StatusNotifierItem::export_on(GDBusConnection* connection) {
  // Takes over the reference g_bus_get_finish gave; the destructor releases it.
  connection_ = connection;
  static const GDBusInterfaceVTable vtable = {nullptr, property, nullptr, {}};
  GError* error = nullptr;
  object_ = g_dbus_connection_register_object(connection_, kItemPath, item_interface(), &vtable, this, nullptr, &error);
  if (!object_) {
    log_error("tray", "the tray icon could not be put on the session bus: " + take_message(error));
    on_held_(false);
    return;
  }
  // Starts only once the object is there, so a watcher that takes the item can read it. GDBus
  // reports the present state first, so on_held_(false) also comes when there is no watcher to
  // begin with.
  watch_ = g_bus_watch_name_on_connection(connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, watcher_appeared,
                                          watcher_vanished, this, nullptr);
}

void StatusNotifierItem::watcher_appeared(GDBusConnection*, const char*, const char* owner, gpointer self) {
  static_cast<StatusNotifierItem*>(self)->register_with(owner);
}

void StatusNotifierItem::watcher_vanished(GDBusConnection*, const char*, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  item->stop_registering();
  item->on_held_(false);
}

// Each watcher that appears is told anew: a panel restarted keeps no item of ours.
void StatusNotifierItem::register_with(const char* watcher) {
  stop_registering();
  // The watcher's unique bus name, so a later ask cannot reach another process that took over the
  // well-known name.
  watcher_ = watcher;
  ask_again_ms_ = kFirstAskAgainMs;
  ask_watcher();
}

void StatusNotifierItem::ask_watcher() {
  // No call may be pending here, as its cancellable would be overwritten; register_with and
  // ask_again see to that.
  registering_ = g_cancellable_new();
  g_dbus_connection_call(connection_, watcher_.c_str(), kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", kItemPath), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, registering_,
                         registered, this);
}

void StatusNotifierItem::registered(GObject* source, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply && given_up(error)) return;
  auto* item = static_cast<StatusNotifierItem*>(self);
  g_clear_object(&item->registering_);
  if (reply) {
    g_variant_unref(reply);
    item->on_held_(true);
    return;
  }
  // Said once for each watcher; it is asked again quietly.
  std::string problem = take_message(error);
  // The wait is still the first one only at a watcher's first refusal.
  if (item->ask_again_ms_ == kFirstAskAgainMs) log_error("tray", "the panel did not take the tray icon yet: " + problem);
  // The item is used after this, so on_held_ must not delete it.
  item->on_held_(false);
  item->asking_again_ = g_timeout_add(item->ask_again_ms_, ask_again, item);
  // The waits run 100, 200, 400, 800, 1600, 3200 and then 5000 ms, as 6400 is cut to the limit.
  item->ask_again_ms_ = std::min(item->ask_again_ms_ * 2, kLastAskAgainMs);
}

gboolean StatusNotifierItem::ask_again(gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  // The source ends with this return, so its id is forgotten; otherwise stop_registering would
  // remove a source that no longer exists.
  item->asking_again_ = 0;
  item->ask_watcher();
  return G_SOURCE_REMOVE;
}

void StatusNotifierItem::stop_registering() {
  cancel(registering_);
  if (asking_again_) g_source_remove(asking_again_);
  asking_again_ = 0;
}

// Each property in kItemXml needs a branch here that gives the type declared there.
GVariant* StatusNotifierItem::property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                       GError**, gpointer self) {
  const auto* item = static_cast<const StatusNotifierItem*>(self);
  const std::string_view property = name;
  if (property == "Id") return g_variant_new_string(item->id_.c_str());
  if (property == "Category") return g_variant_new_string("ApplicationStatus");
  if (property == "Status") return g_variant_new_string("Active");
  if (property == "Title") return g_variant_new_string(item->title_.c_str());
  if (property == "ToolTip") {
    // An empty array has no child to take its type from, so the element type is named.
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         item->title_.c_str(), "");
  }
  if (property == "IconName") return g_variant_new_string(item->icon_.c_str());
  if (property == "ItemIsMenu") return g_variant_new_boolean(TRUE);
  if (property == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

void StatusNotifierItem::emit(const char* signal) {
  // Before the object is published nothing is sent; a panel reads the stored values later.
  if (!object_) return;
  g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, kItemInterface, signal, nullptr, nullptr);
}

}  // namespace qb::tray
