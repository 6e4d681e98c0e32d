/*
 * Carries closures to the default GLib main context and runs them there once. A posted task is
 * copied to the heap, owned by its source and deleted when the source is destroyed. The thread
 * check compares against an id that matches no running thread until `set_main_thread` is called.
 */
#include "platform/shell/main_loop.h"

#include <glib.h>

#include <atomic>
#include <thread>

#include "base/thread.h"

namespace qb::shell::detail {
namespace {

std::atomic<std::thread::id> main_thread_id{};

void run_task(const std::function<void()>& task) {
  (void)run_guarded("main loop task", task);  // logged there; nobody waits on a task
}

gboolean run_posted(gpointer data) {
  run_task(*static_cast<std::function<void()>*>(data));
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void set_main_thread() { main_thread_id = std::this_thread::get_id(); }

bool is_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void post_task(std::function<void()> task) {
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority, where busier sources could keep a task waiting.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(task)), free_posted);
  g_source_attach(source, g_main_context_default());
  // The context holds its own reference after the attach.
  g_source_unref(source);
}

void run_or_post(std::function<void()> task) {
  if (is_main_thread()) {
    run_task(task);
  } else {
    post_task(std::move(task));
  }
}

}  // namespace qb::shell::detail
