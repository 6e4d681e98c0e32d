// Preloaded (LD_PRELOAD) into a program under test: every session bus asked for with
// g_bus_get from outside GIO is handed over kHeldForMs after GIO has it, as a busy machine
// may hand it over late. GIO's own requests, such as a name watch's, bind inside GIO and
// come as soon as ever, so the program meets the answers of its bus in the order a loaded
// machine can give them: the bus it asked for last of all.
#include <dlfcn.h>
#include <gio/gio.h>

#include <cstdlib>

namespace {

constexpr guint kHeldForMs = 2000;

// A bus got and not yet handed over.
struct Handover {
  GAsyncReadyCallback callback;
  gpointer user_data;
  GAsyncResult* result = nullptr;
};

gboolean hand_over(gpointer data) {
  auto* handover = static_cast<Handover*>(data);
  handover->callback(nullptr, handover->result, handover->user_data);
  g_object_unref(handover->result);
  delete handover;
  return G_SOURCE_REMOVE;
}

// Runs where the asker waits for the bus: its thread-default main context.
void hold(GObject*, GAsyncResult* result, gpointer data) {
  auto* handover = static_cast<Handover*>(data);
  handover->result = G_ASYNC_RESULT(g_object_ref(result));
  GSource* timer = g_timeout_source_new(kHeldForMs);
  g_source_set_callback(timer, hand_over, handover, nullptr);
  g_source_attach(timer, g_main_context_get_thread_default());
  g_source_unref(timer);
}

// The programs the one under test starts get their bus as usual.
[[gnu::constructor]] void leave_children_alone() { ::unsetenv("LD_PRELOAD"); }

}  // namespace

extern "C" void g_bus_get(GBusType bus_type, GCancellable* cancellable, GAsyncReadyCallback callback,
                          gpointer user_data) {
  static auto* const gio_bus_get = reinterpret_cast<decltype(&g_bus_get)>(dlsym(RTLD_NEXT, "g_bus_get"));
  if (bus_type != G_BUS_TYPE_SESSION) {
    gio_bus_get(bus_type, cancellable, callback, user_data);
    return;
  }
  gio_bus_get(bus_type, cancellable, hold, new Handover{callback, user_data});
}
