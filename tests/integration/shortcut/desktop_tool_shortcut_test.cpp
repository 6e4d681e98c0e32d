// The arm requests of the backends whose desktop tools keep the shortcut, with recording
// stand-ins for the tools.
#include "integration/shortcut/desktop_tool_shortcut.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/channel.h"
#include "base/guarded.h"
#include "tests/support/expected_checks.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using test::failure_of;

// What one backend's tools were asked, in order.
struct ToolRecord {
  // Requests are applied on another thread while the test may read, so both lists are guarded.
  Guarded<std::vector<bool>> applied;
  Guarded<std::vector<std::string>> shortcuts;

  // The tools keep a pointer to this record, so it must outlive the backend; the tests declare it
  // first for that reason.
  DesktopToolShortcut::Tools tools(ShortcutBackend backend, std::function<void()> on_apply = [] {}) {
    return {.backend = backend,
            .arm_thread = "test cancel key",
            .arm_cancel_key =
                [this, on_apply](bool armed) {
                  applied.with([&](std::vector<bool>& list) { list.push_back(armed); });
                  // Runs after the entry is made and outside the list's lock, so a hook that
                  // blocks does not keep others from reading the list.
                  on_apply();
                },
            .set_shortcut = [this](std::string_view accelerator) -> Outcome {
              shortcuts.with([&](std::vector<std::string>& list) { list.emplace_back(accelerator); });
              // Stands for a tool that says no. The request is recorded before that, so refused
              // ones are in the list too.
              if (accelerator == "Ctrl+Numpad1") return fail("refused");
              return {};
            }};
  }
};

TEST(DesktopToolShortcut, EveryRequestAppliesTheLatestOneSoTheLastWins) {
  ToolRecord record;
  auto [entered_tx, entered] = make_channel<bool>();
  auto [gate_tx, gate] = make_channel<bool>();
  // std::function needs a callable that can be copied; the shared pointer lets the copies use one
  // receiver.
  auto gate_rx = std::make_shared<Receiver<bool>>(std::move(gate));
  bool first = true;
  DesktopToolShortcut backend(record.tools(ShortcutBackend::Gnome, [&, entered_tx, gate_rx] {
    // Only the first application waits at the gate; the later ones pass straight through.
    if (!std::exchange(first, false)) return;
    entered_tx.send(true);
    gate_rx->recv();  // the tool is slow: the next requests wait for the lock meanwhile
  }));
  backend.arm_cancel(true);
  // The first request must be inside the tool before the others are made, or it could already pick
  // up a later value.
  ASSERT_TRUE(entered.recv_for(5s).value);
  backend.arm_cancel(false);
  backend.arm_cancel(true);
  backend.arm_cancel(false);
  gate_tx.send(true);
  backend.settle();
  // Four requests, four applications. The first had read true before the gate; the other three run
  // after it and each reads the latest request, false, so even the third one's true is never
  // applied.
  EXPECT_EQ(record.applied.get(), (std::vector<bool>{true, false, false, false}));
}

TEST(DesktopToolShortcut, EachBackendKeepsItsOwnRequests) {
  ToolRecord gnome_record, kde_record;
  DesktopToolShortcut gnome(gnome_record.tools(ShortcutBackend::Gnome));
  DesktopToolShortcut kde(kde_record.tools(ShortcutBackend::Kde));
  gnome.arm_cancel(true);
  gnome.settle();
  kde.arm_cancel(false);
  // Settling in between lets false be applied before true is asked for; otherwise both could be
  // applied as true.
  kde.settle();
  kde.arm_cancel(true);
  kde.settle();
  EXPECT_EQ(gnome_record.applied.get(), std::vector<bool>{true});
  EXPECT_EQ(kde_record.applied.get(), (std::vector<bool>{false, true}));
  EXPECT_EQ(gnome.backend(), ShortcutBackend::Gnome);
  EXPECT_EQ(kde.backend(), ShortcutBackend::Kde);
}

TEST(DesktopToolShortcut, AChangeGoesToTheToolWithItsAnswer) {
  ToolRecord record;
  DesktopToolShortcut backend(record.tools(ShortcutBackend::Kde));
  // The second argument is the new shortcut and the one passed to the tool. failure_of gives
  // nullopt for success and the tool's message for a failure.
  EXPECT_EQ(failure_of(backend.change_shortcut("Ctrl+Space", "Alt+KeyQ")), std::nullopt);
  EXPECT_EQ(failure_of(backend.change_shortcut("Alt+KeyQ", "Ctrl+Numpad1")), "refused");
  EXPECT_EQ(record.shortcuts.get(), (std::vector<std::string>{"Alt+KeyQ", "Ctrl+Numpad1"}));
  EXPECT_TRUE(record.applied.get().empty()) << "a change arms nothing";
}

}  // namespace
}  // namespace qb
