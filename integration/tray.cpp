#include "integration/tray.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/build_config.h"
#include "app/i18n.h"
#include "app/settings.h"
#include "app/state.h"
#include "base/guarded.h"
#include "base/thread.h"
#include "insertion/clipboard.h"
#include "integration/browser_opener.h"
#include "integration/panel_appearance.h"
#include "integration/quit_step.h"
#include "integration/settings_window.h"
#include "integration/shortcut/shortcut_text.h"
#include "integration/tray_picture.h"
#include "platform/tray/tray_icon.h"

namespace qb {
namespace {

constexpr char kTooltip[] = "Quorbell";
constexpr char kCancelKey[] = "Escape";

// The tray once built, and the state it was last asked to show. Each request to show a
// state takes the next sequence number; the main thread applies a picture only when no
// later request has been applied, so a slow picture never covers a newer state.
struct Tray {
  shell::AppHandle app;
  std::unique_ptr<tray::TrayIcon> icon;
  struct Shown {
    DictationState state = DictationState::Idle;
    uint64_t sequence = 0;
  };
  Guarded<Shown> shown;
  uint64_t applied = 0;  // main thread only
};

// Set once by build_tray and never destroyed: threads reach it until the process ends.
std::atomic<Tray*> TRAY{nullptr};

// Runs `change` on the tray's icon on the main thread; nothing without a tray.
void on_tray(std::function<void(Tray&)> change) {
  Tray* tray = TRAY.load();
  if (!tray) return;
  tray->app.run_on_main([tray, change = std::move(change)] { change(*tray); });
}

std::string gtk_accelerator(std::string_view accelerator) {
  return gnome_binding_from_accelerator(accelerator).value_or("");
}

struct StateLook {
  const char* toggle_label;
  bool toggle_enabled;
  bool cancel_enabled;
  std::string tooltip;
};

StateLook look_of(DictationState state) {
  switch (state) {
    case DictationState::Recording: return {"desktop.tray.stop", true, true, translate("desktop.tray.tipListening")};
    case DictationState::Sending: return {"desktop.tray.sending", false, false, translate("desktop.tray.tipTyping")};
    case DictationState::Idle:
    case DictationState::Done: break;
  }
  return {"desktop.tray.start", true, false, kTooltip};
}

void show(DictationState state, uint64_t sequence) {
  if (!TRAY.load()) return;
  auto picture = std::make_shared<RgbaImage>(tray_icon_image(state));
  StateLook look = look_of(state);
  std::string toggle_label = translate(look.toggle_label);
  on_tray([=](Tray& tray) {
    if (sequence < tray.applied) return;
    tray.applied = sequence;
    // A failed step leaves what was shown before; the others still run.
    (void)tray.icon->set_picture(*picture);
    tray.icon->set_label("toggle", toggle_label);
    tray.icon->set_enabled("toggle", look.toggle_enabled);
    tray.icon->set_enabled("cancel", look.cancel_enabled);
    tray.icon->set_tooltip(look.tooltip);
  });
}

std::vector<tray::MenuEntry> menu_entries(const std::string& shortcut) {
  return {
      {"toggle", translate("desktop.tray.start"), true, gtk_accelerator(shortcut)},
      {"cancel", translate("desktop.tray.cancel"), false, gtk_accelerator(kCancelKey)},
      {"copy_last", translate("desktop.tray.copyLast"), false, ""},
      {"retry", translate("desktop.tray.retry"), false, ""},
      {},
      {"account", translate("common.signIn"), true, ""},
      {"settings", translate("common.settings"), true, ""},
      {"help", translate("settings.side.help"), true, ""},
      {},
      {"quit", translate("desktop.tray.quit"), true, ""},
  };
}

}  // namespace

void remove_tray_pictures() {
  if (Tray* tray = TRAY.load()) tray->icon->remove_pictures();
}

Outcome build_tray(const shell::AppHandle& app) {
  std::string shortcut = app_state().settings.with([](const Settings& s) { return s.shortcut; });
  Expected<std::unique_ptr<tray::TrayIcon>> icon = tray::TrayIcon::create(
      {.id = "quorbell",
       .tooltip = kTooltip,
       .menu = menu_entries(shortcut),
       .on_chosen = [app](const std::string& id) { on_tray_menu(app, id); }});
  if (!icon) return fail(icon.error());
  auto* tray = new Tray{.app = app, .icon = std::move(*icon)};
  TRAY.store(tray);
  watch_appearance(redraw_tray);
  refresh_tray_menu();
  // The first picture waits for the desktop's settings: made on a job, not here.
  spawn_thread("tray picture", redraw_tray);
  return {};
}

void show_state_in_tray(DictationState state) {
  Tray* tray = TRAY.load();
  if (!tray) return;
  uint64_t sequence = tray->shown.with([state](Tray::Shown& shown) {
    shown.state = state;
    return ++shown.sequence;
  });
  show(state, sequence);
}

void redraw_tray() {
  Tray* tray = TRAY.load();
  if (!tray) return;
  Tray::Shown shown = tray->shown.get();
  show(shown.state, shown.sequence);
}

void set_tray_toggle_accelerator(std::string_view accelerator) {
  on_tray([key = gtk_accelerator(accelerator)](Tray& tray) { tray.icon->set_accelerator("toggle", key); });
}

void refresh_tray_menu() {
  if (!TRAY.load()) return;
  State& state = app_state();
  std::optional<std::string> email = state.settings.with([](const Settings& s) { return s.account_email; });
  std::string account = email ? translate("desktop.tray.account", {{"email", *email}}) : translate("common.signIn");
  bool has_transcript = state.last_transcript.with([](const auto& text) { return text.has_value(); });
  bool has_recording = state.retry_recording.with([](const auto& kept) { return kept.has_value(); });
  on_tray([=](Tray& tray) {
    tray.icon->set_label("account", account);
    tray.icon->set_enabled("copy_last", has_transcript);
    tray.icon->set_enabled("retry", has_recording);
  });
}

void on_tray_menu(const shell::AppHandle& app, const std::string& id) {
  if (id == "toggle") {
    send_dictation_command(DictationCommand::Toggle);
  } else if (id == "cancel") {
    send_dictation_command(DictationCommand::Cancel);
  } else if (id == "retry") {
    send_dictation_command(DictationCommand::Retry);
  } else if (id == "account") {
    open_settings("account");
  } else if (id == "settings") {
    open_settings("dictation");
  } else if (id == "help") {
    (void)open_page(app, HELP_URL);
  } else if (id == "copy_last") {
    std::optional<std::string> text = app_state().last_transcript.get();
    // The clipboard may wait for its owner: off the main thread.
    if (text) spawn_thread("copy last", [text = std::move(*text)] { (void)set_clipboard_text(text); });
  } else if (id == "quit") {
    quit_program(app);
  }
}

}  // namespace qb
