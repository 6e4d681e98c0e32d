#include "insertion/paste.h"

#include <X11/keysym.h>

#include <thread>

#include "app/desktop_session.h"
#include "app/timing_log.h"
#include "base/lib.h"
#include "base/log.h"
#include "base/thread.h"
#include "insertion/uinput.h"
#include "platform/x11_input/x11_input.h"

namespace qb {
namespace {

constexpr int32_t kPressed = 1;
constexpr int32_t kReleased = 0;

// Linux input key codes.
constexpr uint16_t kLeftCtrl = 29, kLeftShift = 42, kKeyV = 47, kInsert = 110, kSpace = 57;

// Holds the virtual keyboard's lock for the whole sequence. At the first failed write the
// keys of `release_codes` are released (failures ignored) and the write error returned.
Outcome press_on_virtual_keyboard(const PasteEnvironment& env, const std::vector<UinputKey>& keys,
                                  const std::vector<uint16_t>& release_codes) {
  return env.virtual_keyboard->with([&](int fd) -> Outcome {
    if (fd == -1) return fail("no virtual keyboard");
    for (const UinputKey& key : keys) {
      Outcome written = env.emit_key(fd, key.code, key.value);
      if (written) continue;
      // Best effort: the failed write is what gets reported.
      for (uint16_t code : release_codes) (void)env.emit_key(fd, code, kReleased);
      return fail("virtual keyboard: " + written.error());
    }
    return {};
  });
}

bool virtual_keyboard_ready_in(const PasteEnvironment& env) { return env.virtual_keyboard->get() != -1; }

using Clock = std::chrono::steady_clock;

// Opens a fresh input-simulation layer and sends the steps, the first not before
// `not_before`: the connection is made while the caller's wait runs. The layer closes at
// the end. Success gives the instant of the last event.
Expected<Clock::time_point> press_on_x11(const PasteEnvironment& env,
                                         const std::vector<X11KeyStep>& steps,
                                         Clock::time_point not_before = {}) {
  auto sender = x11_input::KeySender::open(env.timings.x11_key_gap);
  if (!sender) return fail(sender.error());
  std::this_thread::sleep_until(not_before);
  for (const X11KeyStep& step : steps) {
    Outcome sent = step.action == X11KeyStep::Action::Press     ? (*sender)->press(step.keysym)
                   : step.action == X11KeyStep::Action::Release ? (*sender)->release(step.keysym)
                                                                : (*sender)->click(step.keysym);
    if (!sent) return fail(sent.error());
  }
  return (*sender)->last_event_time();
}

// Success gives the instant of the last key event.
Expected<Clock::time_point> press_paste_keys(const PasteEnvironment& env, PasteKeys keys,
                                             Clock::time_point not_before) {
  if (!env.wayland) return press_on_x11(env, x11_keys(keys), not_before);
  std::this_thread::sleep_until(not_before);
  std::string virtual_keyboard_part;
  if (virtual_keyboard_ready_in(env)) {
    std::vector<UinputKey> sequence = uinput_keys(keys);
    std::vector<uint16_t> releases;
    for (const UinputKey& key : sequence) releases.push_back(key.code);
    Outcome pressed = press_on_virtual_keyboard(env, sequence, releases);
    if (pressed) return Clock::now();
    virtual_keyboard_part = pressed.error() + "; ";
  }
  Outcome portal = env.portal_send_keys(portal_keys(keys));
  if (portal) return Clock::now();
  YdotoolRun run = env.run_ydotool(ydotool_words(keys));
  if (!run.start_error && run.succeeded) return Clock::now();
  return fail(virtual_keyboard_part + portal.error() + "; ydotool: " +
              (run.start_error ? *run.start_error : run.error_output));
}

Outcome press_space(const PasteEnvironment& env, Clock::time_point not_before) {
  if (!env.wayland) {
    auto pressed = press_on_x11(env, x11_keys(PasteKeys::Space), not_before);
    return pressed ? Outcome() : fail(pressed.error());
  }
  std::this_thread::sleep_until(not_before);
  // A failing virtual keyboard is passed over in silence: the portal is next.
  if (virtual_keyboard_ready_in(env) &&
      press_on_virtual_keyboard(env, uinput_keys(PasteKeys::Space), {kSpace})) {
    return {};
  }
  Outcome portal = env.portal_send_keys(portal_keys(PasteKeys::Space));
  if (portal) return {};
  YdotoolRun run = env.run_ydotool(ydotool_words(PasteKeys::Space));
  if (run.start_error) return fail(portal.error() + "; ydotool: " + *run.start_error);
  if (!run.succeeded) return fail(portal.error() + "; ydotool failed");
  return {};
}

// Leaves the text on CLIPBOARD for the user to paste by hand and reports the failure.
PasteOutcome paste_failed(const PasteEnvironment& env, std::string_view text, const std::string& error) {
  log_error("could not paste", error);
  Outcome kept = env.clipboard->set_text(text);
  if (!kept) log_error("could not keep the words", kept.error());
  return PasteFailure{error, kept.ok()};
}

PasteOutcome type_text(const PasteEnvironment& env, std::string_view text, bool copy_to_clipboard) {
  if (env.wayland) {
    Outcome typed = env.portal_send_keys(typing_key_events(text));
    return typed ? PasteOutcome(Delivery::Typed) : paste_failed(env, text, typed.error());
  }
  if (copy_to_clipboard) {
    Outcome copied = env.clipboard->set_text(text);
    if (!copied) log_error("could not copy the words", copied.error());
  }
  std::vector<X11KeyStep> steps;
  for (uint32_t keysym : typing_keysyms(text)) steps.push_back({X11KeyStep::Action::Click, keysym});
  auto typed = press_on_x11(env, steps);
  return typed ? PasteOutcome(Delivery::Typed) : paste_failed(env, text, typed.error());
}

// A Wayland compositor may offer no clipboard a client without focus can set (GNOME has
// neither data control nor, without XWayland, X11): the words are typed instead.
// `words` is the text without its trailing spaces, as a failed paste leaves it.
PasteOutcome type_without_clipboard(const PasteEnvironment& env, std::string_view text,
                                    std::string_view words, const std::string& clipboard_error) {
  log_error("typing the words", clipboard_error);
  Outcome typed = env.portal_send_keys(typing_key_events(text));
  if (typed) return Delivery::Typed;
  return paste_failed(env, words, clipboard_error + "; typing: " + typed.error());
}

}  // namespace

PasteMethod paste_method(std::string_view paste_with) {
  if (paste_with == "type") return PasteMethod::Type;
  if (paste_with == "shift_insert") return PasteMethod::ShiftInsert;
  if (paste_with == "ctrl_shift_v") return PasteMethod::CtrlShiftV;
  return PasteMethod::CtrlV;
}

std::vector<UinputKey> uinput_keys(PasteKeys keys) {
  switch (keys) {
    case PasteKeys::CtrlV:
      return {{kLeftCtrl, kPressed}, {kKeyV, kPressed}, {kKeyV, kReleased}, {kLeftCtrl, kReleased}};
    case PasteKeys::CtrlShiftV:
      return {{kLeftCtrl, kPressed}, {kLeftShift, kPressed}, {kKeyV, kPressed},
              {kKeyV, kReleased},    {kLeftShift, kReleased}, {kLeftCtrl, kReleased}};
    case PasteKeys::ShiftInsert:
      return {{kLeftShift, kPressed}, {kInsert, kPressed}, {kInsert, kReleased}, {kLeftShift, kReleased}};
    case PasteKeys::Space:
      return {{kSpace, kPressed}, {kSpace, kReleased}};
  }
  return {};
}

std::vector<KeyEvent> portal_keys(PasteKeys keys) {
  switch (keys) {
    case PasteKeys::CtrlV:
      return {{XK_Control_L, true}, {XK_v, true}, {XK_v, false}, {XK_Control_L, false}};
    case PasteKeys::CtrlShiftV:
      return {{XK_Control_L, true}, {XK_Shift_L, true},  {XK_v, true},
              {XK_v, false},        {XK_Shift_L, false}, {XK_Control_L, false}};
    case PasteKeys::ShiftInsert:
      return {{XK_Shift_L, true}, {XK_Insert, true}, {XK_Insert, false}, {XK_Shift_L, false}};
    case PasteKeys::Space:
      return {{XK_space, true}, {XK_space, false}};
  }
  return {};
}

std::vector<std::string> ydotool_words(PasteKeys keys) {
  std::vector<std::string> words = {"key"};
  for (const UinputKey& key : uinput_keys(keys)) {
    words.push_back(std::to_string(key.code) + ":" + std::to_string(key.value));
  }
  return words;
}

std::vector<X11KeyStep> x11_keys(PasteKeys keys) {
  using Action = X11KeyStep::Action;
  switch (keys) {
    case PasteKeys::CtrlV:
      return {{Action::Press, XK_Control_L}, {Action::Click, XK_v}, {Action::Release, XK_Control_L}};
    case PasteKeys::CtrlShiftV:
      return {{Action::Press, XK_Control_L}, {Action::Press, XK_Shift_L}, {Action::Click, XK_v},
              {Action::Release, XK_Shift_L}, {Action::Release, XK_Control_L}};
    case PasteKeys::ShiftInsert:
      return {{Action::Press, XK_Shift_L}, {Action::Click, XK_Insert}, {Action::Release, XK_Shift_L}};
    case PasteKeys::Space:
      return {{Action::Click, XK_space}};
  }
  return {};
}

std::string text_for_clipboard(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    std::optional<Utf8Char> c = decode_utf8(text, i);
    if (!c) {
      ++i;  // an ill-formed byte is dropped
      continue;
    }
    const char32_t point = c->code_point;
    if (point == '\t' || point == '\n' || point == '\r' || !is_control_character(point)) {
      kept.append(text.substr(i, c->length));
    }
    i += c->length;
  }
  return kept;
}

std::vector<uint32_t> typing_keysyms(std::string_view text) {
  std::vector<uint32_t> keysyms;
  for (size_t i = 0; i < text.size();) {
    std::optional<Utf8Char> c = decode_utf8(text, i);
    if (!c) {
      ++i;  // an ill-formed byte types nothing
      continue;
    }
    i += c->length;
    // "\r" is a control character and types nothing, so "\r\n" is one Return.
    const char32_t point = c->code_point;
    if (point == '\t') {
      keysyms.push_back(XK_Tab);
    } else if (point == '\n') {
      keysyms.push_back(XK_Return);
    } else if (!is_control_character(point)) {
      keysyms.push_back(point < 0x100 ? point : 0x01000000 + point);
    }
  }
  return keysyms;
}

std::vector<KeyEvent> typing_key_events(std::string_view text) {
  std::vector<KeyEvent> events;
  for (uint32_t keysym : typing_keysyms(text)) {
    events.push_back({static_cast<int32_t>(keysym), true});
    events.push_back({static_cast<int32_t>(keysym), false});
  }
  return events;
}

PasteEnvironment process_paste_environment() {
  PasteEnvironment env;
  env.wayland = is_wayland();
  env.clipboard = &process_clipboard();
  env.virtual_keyboard = &VIRTUAL_KEYBOARD;
  env.emit_key = uinput_emit_key;
  env.portal_send_keys = portal_send_keys;
  env.run_ydotool = run_ydotool;
  env.timing_log = timing_log;
  env.start_restore = [](std::function<void()> job) { spawn_thread("clipboard restore", std::move(job)); };
  return env;
}

PasteOutcome paste_text(std::string_view text, std::string_view paste_with, bool copy_to_clipboard) {
  return paste_text_in(process_paste_environment(), text, paste_with, copy_to_clipboard);
}

PasteOutcome paste_text_in(const PasteEnvironment& env, std::string_view text,
                           std::string_view paste_with, bool copy_to_clipboard) {
  // What may reach the clipboard is cleaned first; typing drops the same characters anyway.
  const std::string clean = text_for_clipboard(text);
  PasteMethod method = paste_method(paste_with);
  if (method == PasteMethod::Type) return type_text(env, clean, copy_to_clipboard);

  // npos + 1 is 0: a text of spaces alone leaves no words.
  std::string_view words = std::string_view(clean).substr(0, clean.find_last_not_of(' ') + 1);
  bool with_primary = method == PasteMethod::ShiftInsert;
  SavedClipboards saved = env.clipboard->save(with_primary);
  env.timing_log(saved.reached ? "clipboards saved" : "no clipboard to save");
  uint64_t generation = ++env.clipboard->generation();
  const Clock::time_point filling_at = Clock::now();
  if (Outcome filled = env.clipboard->fill(words, copy_to_clipboard, with_primary); !filled) {
    if (env.wayland) return type_without_clipboard(env, clean, words, filled.error());
    return paste_failed(env, words, filled.error());
  }
  env.timing_log("words on the clipboard");
  Clock::time_point filled_at = Clock::now();
  PasteKeys keys = method == PasteMethod::ShiftInsert  ? PasteKeys::ShiftInsert
                   : method == PasteMethod::CtrlShiftV ? PasteKeys::CtrlShiftV
                                                       : PasteKeys::CtrlV;
  const Clock::time_point keys_at = filled_at + env.timings.before_keys;
  auto pressed = press_paste_keys(env, keys, keys_at);
  if (!pressed) return paste_failed(env, words, pressed.error());
  env.timing_log("paste keys pressed");
  if (words.size() < clean.size()) {
    // The focused program asks for the words after the keys. A program that copies every new
    // clipboard (GNOME's compositor does) asks as soon as it is set, before the keys, but on
    // a busy machine after them. Once the clipboard knows of such copies (ClipboardAccess
    // learns them), the Space waits for one reader more than there are, from the fill.
    const size_t copiers = env.clipboard->copying_readers();
    const Clock::time_point limit = *pressed + env.timings.hand_over_limit;
    const bool handed = copiers > 0 ? env.clipboard->wait_for_hand_overs(filling_at, copiers + 1, limit)
                                    : env.clipboard->wait_for_hand_overs(keys_at, 1, limit);
    env.clipboard->note_copying_readers(env.clipboard->hand_overs_asked(filling_at, keys_at));
    Clock::time_point handed_at = *pressed;
    if (handed) handed_at = std::max(handed_at, Clock::now());
    Outcome space = press_space(env, handed_at + env.timings.before_space);
    if (!space) log_error("space after the words", space.error());
  }
  ClipboardSnapshot snapshot{std::move(saved.primary), std::move(saved.clipboard), generation,
                             with_primary, copy_to_clipboard};
  ClipboardAccess* clipboard = env.clipboard;
  env.start_restore([clipboard, snapshot = std::move(snapshot)] { clipboard->restore(snapshot); });
  return Delivery::Pasted;
}

}  // namespace qb
