// Stand-ins for the parts of the running application that the desktop modules call, so
// their logic can be tested on its own. Each is weak: where the real one is linked in, it
// takes over. What the stand-ins were asked to do is recorded in `stand_ins()`.
#include "tests/support/desktop_stand_ins.h"

#include "desktop/i18n.h"
#include "desktop/settings.h"
#include "desktop/state.h"

#define QB_WEAK __attribute__((weak))

namespace qb {

StandIns& stand_ins() {
  static StandIns record;
  return record;
}

namespace {

// English texts of the keys the desktop modules look up.
const std::vector<std::pair<std::string_view, std::string_view>> kEnglish = {
    {"keys.alt", "Alt"},
    {"keys.ctrl", "Ctrl"},
    {"keys.shift", "Shift"},
    {"keys.space", "Space"},
    {"keys.enter", "Enter"},
    {"keys.esc", "Esc"},
    {"keys.tab", "Tab"},
    {"desktop.launcher.toggle", "Start or stop dictation"},
    {"desktop.launcher.cancel", "Cancel dictation (only while dictating)"},
    {"desktop.shortcut.cantUse", "That shortcut cannot be used in {desktop}."},
    {"desktop.shortcut.cantUseCancel", "That cancel key cannot be used in {desktop}."},
    {"desktop.shortcut.taken", "That shortcut is already used by another app ({error}). Choose another."},
    {"desktop.notify.chooseShortcut.title", "Choose a shortcut"},
    {"desktop.notify.chooseShortcut.text", "{keys} could not be used. Pick another in Quorbell settings."},
    {"desktop.notify.noShortcut.title", "Set up your shortcut"},
    {"desktop.notify.noShortcut.text",
     "Your desktop did not give Quorbell a shortcut. Open Quorbell settings to set one up."},
    {"desktop.notify.nextSteps.tray",
     "Press {keys} in any app to dictate. For settings, click the Quorbell icon in the system tray."},
    {"desktop.notify.nextSteps.topBar",
     "Press {keys} in any app to dictate. For settings, click the Quorbell icon in the top bar."},
    {"desktop.notify.outOfFree.title", "You're out of free dictation time"},
    {"desktop.notify.outOfFree.text", "Sign in for more free time."},
    {"desktop.notify.outOfTime.title", "You're out of dictation time"},
    {"desktop.notify.outOfTime.text", "Get Unlimited to keep dictating."},
};

}  // namespace

QB_WEAK std::string translate(std::string_view key, const MessageArgs& args) {
  std::string text(key);
  for (const auto& [k, v] : kEnglish) {
    if (k == key) text = v;
  }
  for (const auto& [name, value] : args) {
    std::string mark = "{" + name + "}";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

QB_WEAK const std::string& ui_language() {
  static const std::string english = "en";
  return english;
}

QB_WEAK State& app_state() { return stand_ins().state; }

QB_WEAK bool save_settings(const Settings& settings) {
  stand_ins().saved.push_back(settings);
  return true;
}

QB_WEAK void send_dictation_command(DictationCommand command) {
  stand_ins().commands.send(command);
}

QB_WEAK void set_tray_toggle_accelerator(std::string_view accelerator) {
  stand_ins().tray_accelerators.emplace_back(accelerator);
}

QB_WEAK void open_settings(std::string_view page) {
  stand_ins().settings_pages.send(std::string(page));
}

}  // namespace qb
