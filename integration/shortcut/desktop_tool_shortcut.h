#pragma once
// The backends whose shortcut the desktop's own tools keep: GNOME's custom keybindings and
// KDE's launcher shortcut. The tools can take seconds, so every arm request runs on a thread
// of its own; under the backend's lock each applies the latest request, and the last request
// wins whatever order the threads run in.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "integration/shortcut/dictation_shortcut.h"

namespace qb {

class DesktopToolShortcut final : public DictationShortcut {
 public:
  struct Tools {
    ShortcutBackend backend = ShortcutBackend::Gnome;
    std::string arm_thread;  // the name of the threads that apply arm requests
    // Binds the stored cancel key (true) or unbinds it (false), waiting for the tools.
    std::function<void(bool armed)> arm_cancel_key;
    // Changes the dictation shortcut.
    std::function<Outcome(std::string_view accelerator)> set_shortcut;
  };
  explicit DesktopToolShortcut(Tools tools);

  ShortcutBackend backend() const override { return backend_; }
  void arm_cancel(bool arm) override;
  Outcome change_shortcut(std::string_view current, std::string_view next) override;

  // Waits until every arm request made so far has been applied.
  void settle() const;

 private:
  struct ArmRequests;

  ShortcutBackend backend_;
  std::string arm_thread_;
  std::function<Outcome(std::string_view)> set_shortcut_;
  // Shared with the arm threads, which may outlive this object.
  std::shared_ptr<ArmRequests> arm_requests_;
};

}  // namespace qb
