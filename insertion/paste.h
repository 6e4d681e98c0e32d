#pragma once
// Putting a finished transcript where the keyboard focus is: clipboard plus paste keys
// (through the virtual keyboard, the portal keyboard or ydotool on Wayland, XTest on X11),
// or typing every character.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/guarded.h"
#include "insertion/clipboard.h"
#include "insertion/portal_keyboard.h"
#include "insertion/ydotool.h"

namespace qb {

// The paste_with setting, compared whole and case-sensitively.
enum class PasteMethod { Type, ShiftInsert, CtrlShiftV, CtrlV };
PasteMethod paste_method(std::string_view paste_with);

// The key combinations that paste, and the Space after the words.
enum class PasteKeys { CtrlV, CtrlShiftV, ShiftInsert, Space };

// A Linux input key code with 1 (press) or 0 (release).
struct UinputKey {
  uint16_t code;
  int32_t value;
  bool operator==(const UinputKey&) const = default;
};
// One step of the X11 input-simulation layer.
struct X11KeyStep {
  enum class Action { Press, Release, Click };
  Action action;
  uint32_t keysym;
  bool operator==(const X11KeyStep&) const = default;
};

// Each combination in the form of each outlet.
std::vector<UinputKey> uinput_keys(PasteKeys keys);
std::vector<KeyEvent> portal_keys(PasteKeys keys);
std::vector<std::string> ydotool_words(PasteKeys keys);  // the words after "ydotool"
std::vector<X11KeyStep> x11_keys(PasteKeys keys);

// The text as a paste puts it on the clipboard: tab, line feed and carriage return stay;
// the other control characters (C0, DEL, C1) and bytes outside well-formed UTF-8 are
// dropped, so no escape sequence in a transcript reaches a terminal it is pasted into.
std::string text_for_clipboard(std::string_view text);

// One keysym per typed character: a tab is Tab, a line break ("\n" or "\r\n") is Return,
// other control characters are dropped; Latin-1 characters are their own keysym, the
// rest 0x01000000 + the code point. Invalid UTF-8 bytes are skipped.
std::vector<uint32_t> typing_keysyms(std::string_view text);
// Press then release of each typing keysym.
std::vector<KeyEvent> typing_key_events(std::string_view text);

struct PasteTimings {
  std::chrono::milliseconds before_keys{30};   // clipboard filled -> first paste key
  std::chrono::milliseconds before_space{20};  // paste keys -> the Space
  // The focused program fetches the words only after the paste keys, and a Space sent
  // before it has them lands first: the Space also waits until the focused program was
  // handed the words (paste_text_in tells it from the programs that copy every clipboard),
  // but no longer than this after the keys.
  std::chrono::milliseconds hand_over_limit{250};
  std::chrono::milliseconds x11_key_gap{12};   // between two X11 input-simulation events
};

// Everything a paste reaches outside itself. The process's own is process_paste_environment();
// tests put their own pieces in.
struct PasteEnvironment {
  bool wayland = false;
  PasteTimings timings;
  ClipboardAccess* clipboard = nullptr;
  Guarded<int>* virtual_keyboard = nullptr;
  std::function<Outcome(int fd, uint16_t code, int32_t value)> emit_key;
  std::function<Outcome(std::vector<KeyEvent>)> portal_send_keys;
  std::function<YdotoolRun(const std::vector<std::string>&)> run_ydotool;
  std::function<void(std::string_view)> timing_log;
  // Starts the delayed clipboard restore on a thread of its own.
  std::function<void(std::function<void()>)> start_restore;
};
PasteEnvironment process_paste_environment();

// How the words reached the focus.
enum class Delivery { Pasted, Typed };
// Why they did not, and whether they wait on CLIPBOARD for the user to paste by hand.
struct PasteFailure {
  std::string error;
  bool on_clipboard = false;
};
using PasteOutcome = Expected<Delivery, PasteFailure>;

// Pastes `text` (the transcript plus one space), cleaned by text_for_clipboard, by
// `paste_with`. Blocks until the keys are sent; the clipboard restore runs afterwards. On
// Wayland a clipboard that cannot be set has the text typed through the portal keyboard
// instead. On failure the words are left on CLIPBOARD when it can be set, and
// "[quorbell] could not paste: {}" is written.
PasteOutcome paste_text(std::string_view text, std::string_view paste_with, bool copy_to_clipboard);
PasteOutcome paste_text_in(const PasteEnvironment& env, std::string_view text,
                           std::string_view paste_with, bool copy_to_clipboard);

}  // namespace qb
