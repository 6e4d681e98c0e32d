// A program that ends while a thread still translates: static destructors then run beside
// that thread, so the catalogue it reads must outlive them. Built with ThreadSanitizer, a
// catalogue torn down under the thread is reported and the program fails.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "app/i18n.h"
#include "base/thread.h"

namespace {
std::atomic<bool> translated{false};  // trivially destructible: valid to the very end
}  // namespace

int main() {
  const bool started = qb::spawn_resident_thread("translator", [] {
    while (true) {
      if (qb::translate("desktop.notify.stillRunning").empty()) std::abort();
      translated.store(true);
    }
  });
  if (!started) return 1;
  while (!translated.load()) {
  }
  std::puts("ending while a thread translates");
  return 0;  // static destructors run now, the thread still translating
}
