#pragma once
// One-shot tasks on the GTK main loop (the default main context).
#include <functional>

namespace qb::shell::detail {

// Marks the calling thread as the main thread.
void set_main_thread();
bool is_main_thread();

// Queues `task` on the main loop; it runs in order with other posted tasks.
void post_task(std::function<void()> task);
// Runs `task` now when called on the main thread, else posts it.
void run_or_post(std::function<void()> task);

}  // namespace qb::shell::detail
