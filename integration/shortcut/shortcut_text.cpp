/*
 * Translates shortcut text such as "Ctrl+Shift+KeyD" into a KeyCombo for X11 and to and from the
 * spellings of GNOME, KDE, Qt and the portal. Two tables hold the key names: key_table serves
 * parse_shortcut and x11_keysym, while kDesktopKeys serves the desktop conversions, with letters,
 * digits and function keys handled by rule. The parser knows more keys and spellings than the
 * desktop conversions, so a text that parses may still have no GNOME or KDE form. Conversions
 * return nothing for a word they cannot place, except portal_trigger, which passes it on
 * unchanged.
 */
#include "integration/shortcut/shortcut_text.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <array>
#include <charconv>
#include <initializer_list>
#include <vector>

#include "app/i18n.h"
#include "base/immortal.h"
#include "base/lib.h"

namespace qb {
namespace {

// One key of the hot-key grammar: its number (UI Events code order), the names the grammar
// accepts for it (upper case), and its X keysym.
struct KeyName {
  uint8_t number;
  // Compared with upper-cased input, so a name entered here in lower case would never match.
  std::vector<std::string> names;
  uint32_t keysym;
};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "F" followed by one or more ASCII digits.
bool is_function_key(std::string_view key) {
  // The F must be upper case and the number has no upper limit here, so "F99" passes and "f5" does
  // not.
  if (key.size() < 2 || key[0] != 'F') return false;
  for (char c : key.substr(1)) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// Returns at least one part, even for empty text, so callers may use parts.back() freely. Empty
// pieces are kept: "Ctrl++" gives "Ctrl", "" and "". The parts are views into the text and must
// not outlive it.
std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find('+', start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The reverse of split_plus, as long as no part contains a plus sign itself.
std::string join_plus(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('+');
    out.append(parts[i]);
  }
  return out;
}

std::string decimal(int64_t value) {
  // The longest int64_t takes 20 characters with its sign, so 24 are enough and the error code
  // needs no check.
  std::array<char, 24> text;
  auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), value);
  return std::string(text.data(), end);
}

std::vector<KeyName> build_key_table() {
  // Numbers must stay unique, because x11_keysym takes the first entry with a given number and the
  // number is part of a combination's id. Keysyms may repeat, as they do for 131 and 144.
  std::vector<KeyName> keys = {
      {0, {"`", "BACKQUOTE"}, XK_grave},
      {1, {"\\", "BACKSLASH"}, XK_backslash},
      {2, {"[", "BRACKETLEFT"}, XK_bracketleft},
      {3, {"]", "BRACKETRIGHT"}, XK_bracketright},
      {4, {",", "COMMA"}, XK_comma},
      {15, {"=", "EQUAL"}, XK_equal},
      {45, {"-", "MINUS"}, XK_minus},
      {46, {".", "PERIOD"}, XK_period},
      {47, {"'", "QUOTE"}, XK_apostrophe},
      {48, {";", "SEMICOLON"}, XK_semicolon},
      {49, {"/", "SLASH"}, XK_slash},
      {52, {"BACKSPACE"}, XK_BackSpace},
      {53, {"CAPSLOCK"}, XK_Caps_Lock},
      {57, {"ENTER"}, XK_Return},
      {62, {"SPACE"}, XK_space},
      {63, {"TAB"}, XK_Tab},
      {72, {"DELETE"}, XK_Delete},
      {73, {"END"}, XK_End},
      {75, {"HOME"}, XK_Home},
      {76, {"INSERT"}, XK_Insert},
      {77, {"PAGEDOWN"}, XK_Page_Down},
      {78, {"PAGEUP"}, XK_Page_Up},
      {79, {"ARROWDOWN", "DOWN"}, XK_Down},
      {80, {"ARROWLEFT", "LEFT"}, XK_Left},
      {81, {"ARROWRIGHT", "RIGHT"}, XK_Right},
      {82, {"ARROWUP", "UP"}, XK_Up},
      {83, {"NUMLOCK"}, XK_Num_Lock},
      {94, {"NUMPADADD", "NUMPADPLUS", "NUMADD", "NUMPLUS"}, XK_KP_Add},
      {99, {"NUMPADDECIMAL", "NUMDECIMAL"}, XK_KP_Decimal},
      {100, {"NUMPADDIVIDE", "NUMDIVIDE"}, XK_KP_Divide},
      {101, {"NUMPADENTER", "NUMENTER"}, XK_KP_Enter},
      {102, {"NUMPADEQUAL", "NUMEQUAL"}, XK_KP_Equal},
      {109, {"NUMPADMULTIPLY", "NUMMULTIPLY"}, XK_KP_Multiply},
      {113, {"NUMPADSUBTRACT", "NUMSUBTRACT"}, XK_KP_Subtract},
      {114, {"ESCAPE", "ESC"}, XK_Escape},
      {117, {"PRINTSCREEN"}, XK_Print},
      {118, {"SCROLLLOCK"}, XK_Scroll_Lock},
      {119, {"PAUSE", "PAUSEBREAK"}, XK_Pause},
      {131, {"MEDIAPLAYPAUSE"}, XF86XK_AudioPlay},
      {133, {"MEDIASTOP"}, XF86XK_AudioStop},
      {134, {"MEDIATRACKNEXT"}, XF86XK_AudioNext},
      {135, {"MEDIATRACKPREV", "MEDIATRACKPREVIOUS"}, XF86XK_AudioPrev},
      {138, {"AUDIOVOLUMEDOWN", "VOLUMEDOWN"}, XF86XK_AudioLowerVolume},
      {139, {"AUDIOVOLUMEMUTE", "VOLUMEMUTE"}, XF86XK_AudioMute},
      {140, {"AUDIOVOLUMEUP", "VOLUMEUP"}, XF86XK_AudioRaiseVolume},
      {144, {"MEDIAPLAY"}, XF86XK_AudioPlay},
      {145, {"MEDIAPAUSE"}, XF86XK_AudioPause},
  };
  for (int i = 0; i < 10; ++i) {
    std::string digit(1, static_cast<char>('0' + i));
    // The loops fill gaps left in the list above: digits take 5 to 14, numpad digits 84 to 93,
    // letters 19 to 44 and F1 to F24 take 160 to 183. The keysyms of each run are consecutive, so
    // adding the index is enough.
    keys.push_back({static_cast<uint8_t>(5 + i), {digit, "DIGIT" + digit}, XK_0 + static_cast<uint32_t>(i)});
    keys.push_back({static_cast<uint8_t>(84 + i), {"NUMPAD" + digit, "NUM" + digit},
                    XK_KP_0 + static_cast<uint32_t>(i)});
  }
  for (int i = 0; i < 26; ++i) {
    std::string letter(1, static_cast<char>('A' + i));
    // Letters use the lower-case keysym, the one a key gives without Shift. For D the index is 3,
    // so its number is 22 and its keysym XK_a + 3.
    keys.push_back({static_cast<uint8_t>(19 + i), {letter, "KEY" + letter}, XK_a + static_cast<uint32_t>(i)});
  }
  for (int i = 1; i <= 24; ++i) {
    keys.push_back({static_cast<uint8_t>(159 + i), {"F" + decimal(i)}, XK_F1 + static_cast<uint32_t>(i - 1)});
  }
  return keys;
}

// Built at the first call and only read afterwards, so the reference can be shared.
const std::vector<KeyName>& key_table() {
  static const std::vector<KeyName>& table = make_immortal<std::vector<KeyName>>(build_key_table());
  return table;
}

// Ignores ASCII case but does not trim, so surrounding spaces have to be removed by the caller.
std::optional<uint8_t> key_number(std::string_view name) {
  std::string wanted = ascii_uppercase(name);
  for (const KeyName& key : key_table()) {
    for (const std::string& accepted : key.names) {
      if (accepted == wanted) return key.number;
    }
  }
  return std::nullopt;
}

// An empty result is no error in itself: parse_shortcut then tries the word as a key. The "command
// or control" spellings mean Ctrl here, while plain "Cmd" means Super.
std::optional<uint32_t> modifier_bit(std::string_view word) {
  std::string name = ascii_uppercase(word);
  if (name == "ALT" || name == "OPTION") return kModAlt;
  for (std::string_view ctrl : {"CONTROL", "CTRL", "CMDORCTRL", "CMDORCONTROL", "COMMANDORCTRL",
                                "COMMANDORCONTROL"}) {
    if (name == ctrl) return kModCtrl;
  }
  if (name == "SHIFT") return kModShift;
  if (name == "SUPER" || name == "CMD" || name == "COMMAND") return kModSuper;
  return std::nullopt;
}

// An accelerator key name beside its keysym name (GNOME, portal) and its KDE name and Qt code.
struct DesktopKey {
  std::string_view accelerator;
  std::string_view keysym;
  std::string_view kde;
  int64_t qt;
};

// The size must equal the number of rows. A larger one would add blank rows, and a blank row
// matches an empty key name. For printable keys the Qt code is the ASCII code, such as 0x2C for
// the comma.
constexpr std::array<DesktopKey, 26> kDesktopKeys{{
    {"Space", "space", "Space", 0x20},
    {"Enter", "Return", "Return", 0x01000004},
    {"Tab", "Tab", "Tab", 0x01000001},
    {"Escape", "Escape", "Esc", 0x01000000},
    {"Backspace", "BackSpace", "Backspace", 0x01000003},
    {"Insert", "Insert", "Ins", 0x01000006},
    {"Delete", "Delete", "Del", 0x01000007},
    {"Home", "Home", "Home", 0x01000010},
    {"End", "End", "End", 0x01000011},
    {"PageUp", "Page_Up", "PgUp", 0x01000016},
    {"PageDown", "Page_Down", "PgDown", 0x01000017},
    {"ArrowUp", "Up", "Up", 0x01000013},
    {"ArrowDown", "Down", "Down", 0x01000015},
    {"ArrowLeft", "Left", "Left", 0x01000012},
    {"ArrowRight", "Right", "Right", 0x01000014},
    {"Comma", "comma", ",", 0x2C},
    {"Period", "period", ".", 0x2E},
    {"Slash", "slash", "/", 0x2F},
    {"Backslash", "backslash", "\\", 0x5C},
    {"Semicolon", "semicolon", ";", 0x3B},
    {"Quote", "apostrophe", "'", 0x27},
    {"BracketLeft", "bracketleft", "[", 0x5B},
    {"BracketRight", "bracketright", "]", 0x5D},
    {"Minus", "minus", "-", 0x2D},
    {"Equal", "equal", "=", 0x3D},
    {"Backquote", "grave", "`", 0x60},
}};

// Ignores ASCII case. The pointer leads into the constant table, so it stays valid, and it is null
// for letters, digits and function keys.
const DesktopKey* desktop_key_by_accelerator(std::string_view key) {
  for (const DesktopKey& entry : kDesktopKeys) {
    if (equals_ignoring_ascii_case(entry.accelerator, key)) return &entry;
  }
  return nullptr;
}

// "Key" + one byte and "Digit" + one byte, as written; the byte itself.
std::optional<char> letter_of(std::string_view key) {
  // Case matters here: "KeyD" gives 'D', but "keyd" and a bare "D" give nothing. The GNOME and KDE
  // conversions therefore refuse "Ctrl+D", although parse_shortcut accepts it.
  if (key.size() == 4 && key.substr(0, 3) == "Key") return key[3];
  return std::nullopt;
}
std::optional<char> digit_of(std::string_view key) {
  if (key.size() == 6 && key.substr(0, 5) == "Digit") return key[5];
  return std::nullopt;
}

}  // namespace

KeyCombo make_key_combo(uint32_t modifiers, uint8_t key) {
  // The modifiers fill the upper 16 bits of the id and the key the lower ones, so a modifier flag
  // must stay below 0x10000 to fit. Ctrl+Shift+KeyD has modifiers 0x208 and key 22, which gives
  // 0x02080016.
  return KeyCombo{modifiers, key, (modifiers << 16) | key};
}

// 114 is the number of ESCAPE in the key table and has to change with it.
KeyCombo escape_combo() { return make_key_combo(0, 114); }

std::optional<KeyCombo> parse_shortcut(std::string_view text) {
  std::vector<std::string_view> parts = split_plus(text);
  // A lone key is looked up as written, without trimming, so " F5" is refused while "Ctrl + F5" is
  // accepted. Empty text also ends here, with no match.
  if (parts.size() == 1) {
    std::optional<uint8_t> key = key_number(text);
    if (!key) return std::nullopt;
    return make_key_combo(0, *key);
  }
  uint32_t modifiers = 0;
  std::optional<uint8_t> key;
  for (std::string_view raw : parts) {
    std::string part = trim_unicode(raw);
    if (part.empty() || key) return std::nullopt;  // empty, or anything after the key
    // Modifiers may come in any order, and a repeated one changes nothing because the bits are
    // combined with OR.
    if (std::optional<uint32_t> bit = modifier_bit(part)) {
      modifiers |= *bit;
    } else if (!(key = key_number(part))) {
      return std::nullopt;
    }
  }
  // Modifiers alone, such as "Ctrl+Shift", are not a shortcut.
  if (!key) return std::nullopt;
  return make_key_combo(modifiers, *key);
}

std::string shortcut_error(std::string_view text) {
  return "\"" + std::string(text) + "\" is not a shortcut Quorbell can use.";
}

uint32_t x11_keysym(uint8_t key) {
  for (const KeyName& entry : key_table()) {
    if (entry.number == key) return entry.keysym;
  }
  // Zero is X11's NoSymbol, so an unknown number stands for no key.
  return 0;
}

// Takes one token, not a whole shortcut, and compares it with its case. Tokens without a rule,
// such as "F5" or "Super", come back unchanged.
std::string key_display_name(std::string_view token) {
  if (token == "Alt") return translate("keys.alt");
  if (token == "Ctrl" || token == "Control") return translate("keys.ctrl");
  if (token == "Shift") return translate("keys.shift");
  if (token == "Space") return translate("keys.space");
  if (token == "Enter") return translate("keys.enter");
  if (token == "Esc" || token == "Escape") return translate("keys.esc");
  if (token == "Tab") return translate("keys.tab");
  if (token.starts_with("Key")) return std::string(token.substr(3));
  if (token.starts_with("Digit")) return std::string(token.substr(5));
  return std::string(token);
}

// The last part is the key and the ones before it must be modifiers, which keep their order in the
// result. Parts are not trimmed, so "Ctrl + KeyD" gives nothing. A key without modifiers is
// accepted.
std::optional<std::string> gnome_binding_from_accelerator(std::string_view accelerator) {
  std::vector<std::string_view> parts = split_plus(accelerator);
  std::string binding;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string modifier = ascii_lowercase(parts[i]);
    if (modifier == "alt") {
      binding += "<Alt>";
    } else if (modifier == "ctrl" || modifier == "control") {
      binding += "<Control>";
    } else if (modifier == "shift") {
      binding += "<Shift>";
    } else if (modifier == "super" || modifier == "meta" || modifier == "cmd") {
      binding += "<Super>";
    } else {
      return std::nullopt;
    }
  }
  std::string_view key = parts.back();
  if (auto letter = letter_of(key)) {
    // Keysym names of letters are lower case without Shift, so "KeyD" becomes "d".
    binding += ascii_lowercase(*letter);
  } else if (auto digit = digit_of(key)) {
    binding += *digit;
  } else if (is_function_key(key)) {
    binding += key;
  } else if (const DesktopKey* entry = desktop_key_by_accelerator(key)) {
    binding += entry->keysym;
  } else {
    return std::nullopt;
  }
  return binding;
}

std::optional<std::string> accelerator_from_gnome(std::string_view binding) {
  std::string rest = trim_unicode(binding);
  bool alt = false, ctrl = false, shift = false, super = false;
  // Each pass removes one "<...>" group from the front, so the loop ends at the key or at the end
  // of the text. Flags are collected instead of words, which drops repeats and the original order.
  while (!rest.empty() && rest.front() == '<') {
    size_t close = rest.find('>');
    if (close == std::string::npos) return std::nullopt;
    // The text between the brackets: in "<Control>" the closing one is at 8, so 7 characters are
    // taken from position 1.
    std::string name = ascii_lowercase(std::string_view(rest).substr(1, close - 1));
    if (name == "alt" || name == "mod1") {
      alt = true;
    } else if (name == "ctrl" || name == "control" || name == "primary") {
      ctrl = true;
    } else if (name == "shift") {
      shift = true;
    } else if (name == "super" || name == "mod4" || name == "meta") {
      super = true;
    } else {
      return std::nullopt;
    }
    rest.erase(0, close + 1);
  }
  std::string key;
  if (rest.empty()) {
    // An empty binding, or one made of modifiers alone, has no key to convert.
    return std::nullopt;
  } else if (rest.size() == 1 && is_ascii_letter(rest[0])) {
    key = std::string("Key") + ascii_uppercase(rest[0]);
  } else if (rest.size() == 1 && is_ascii_digit(rest[0])) {
    key = "Digit" + rest;
  } else if (is_function_key(rest)) {
    key = rest;
  } else {
    for (const DesktopKey& entry : kDesktopKeys) {
      // The keysym names differ even when case is ignored, so at most one row matches and the loop
      // needs no early exit.
      if (equals_ignoring_ascii_case(entry.keysym, rest)) key = entry.accelerator;
    }
    if (key.empty()) return std::nullopt;
  }
  std::vector<std::string> parts;
  // A fixed order gives equal bindings equal text: "<Shift><Control>d" and "<Control><Shift>d"
  // both become "Ctrl+Shift+KeyD".
  if (ctrl) parts.push_back("Ctrl");
  if (alt) parts.push_back("Alt");
  if (shift) parts.push_back("Shift");
  if (super) parts.push_back("Super");
  parts.push_back(key);
  return join_plus(parts);
}

// Follows the same steps as gnome_binding_from_accelerator with KDE's words: Super becomes "Meta",
// letters are upper case, and "Ctrl+Comma" becomes "Ctrl+,". No KDE name in the table contains a
// plus sign, so qt_key_from_accelerator can split the result again.
std::optional<std::string> kde_key_from_accelerator(std::string_view accelerator) {
  std::vector<std::string_view> parts = split_plus(accelerator);
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string modifier = ascii_lowercase(parts[i]);
    if (modifier == "alt") {
      out.push_back("Alt");
    } else if (modifier == "ctrl" || modifier == "control") {
      out.push_back("Ctrl");
    } else if (modifier == "shift") {
      out.push_back("Shift");
    } else if (modifier == "meta" || modifier == "super" || modifier == "cmd") {
      out.push_back("Meta");
    } else {
      return std::nullopt;
    }
  }
  std::string_view key = parts.back();
  if (auto letter = letter_of(key)) {
    out.push_back(std::string(1, ascii_uppercase(*letter)));
  } else if (auto digit = digit_of(key)) {
    out.push_back(std::string(1, *digit));
  } else if (is_function_key(key)) {
    out.emplace_back(key);
  } else if (const DesktopKey* entry = desktop_key_by_accelerator(key)) {
    out.emplace_back(entry->kde);
  } else {
    return std::nullopt;
  }
  return join_plus(out);
}

std::optional<std::string> accelerator_from_qt_key(int64_t value) {
  // Keeps the key and drops the modifier bits, which start at 0x02000000. For 0x06000044 this
  // leaves 0x44, the letter D, and the result is "Ctrl+Shift+KeyD".
  int64_t key = value & 0x01FFFFFF;
  std::string name;
  if (key >= 0x41 && key <= 0x5A) {
    name = std::string("Key") + static_cast<char>(key);
  } else if (key >= 0x30 && key <= 0x39) {
    name = std::string("Digit") + static_cast<char>(key);
  } else if (key >= 0x01000030 && key <= 0x01000052) {
    // The Qt codes of function keys are consecutive: 0x01000030 gives 1 and 0x01000052 gives 35.
    name = "F" + decimal(key - 0x0100002F);
  } else {
    for (const DesktopKey& entry : kDesktopKeys) {
      if (entry.qt == key) name = entry.accelerator;
    }
    if (name.empty()) return std::nullopt;
  }
  std::vector<std::string> parts;
  // High bits other than these four are ignored, so a code that carries one still converts.
  if (value & 0x04000000) parts.push_back("Ctrl");
  if (value & 0x08000000) parts.push_back("Alt");
  if (value & 0x02000000) parts.push_back("Shift");
  if (value & 0x10000000) parts.push_back("Super");
  parts.push_back(name);
  return join_plus(parts);
}

std::optional<int64_t> qt_key_from_accelerator(std::string_view accelerator) {
  // Going through the KDE text means that the modifiers have one spelling each and the key names
  // come from the table, so the exact comparisons below are enough.
  std::optional<std::string> kde_key = kde_key_from_accelerator(accelerator);
  if (!kde_key) return std::nullopt;
  std::vector<std::string_view> parts = split_plus(*kde_key);
  int64_t value = 0;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "Ctrl") value |= 0x04000000;
    if (parts[i] == "Alt") value |= 0x08000000;
    if (parts[i] == "Shift") value |= 0x02000000;
    if (parts[i] == "Meta") value |= 0x10000000;
  }
  std::string_view key = parts.back();
  // The key code of a letter or digit is its ASCII code, and letters are already upper case.
  // Ctrl+Shift+KeyD gives 0x04000000, 0x02000000 and 0x44, together 0x06000044. Other single
  // characters, such as the comma, go on to the table.
  if (key.size() == 1 && (is_ascii_letter(key[0]) || is_ascii_digit(key[0]))) return value | key[0];
  if (is_function_key(key)) {
    // At most two digits reach std::stoi, so it cannot overflow; a longer number counts as 0 and
    // is refused with "F0". The range matches accelerator_from_qt_key, and F5 gives 0x01000034.
    int number = key.size() <= 3 ? std::stoi(std::string(key.substr(1))) : 0;
    if (number < 1 || number > 35) return std::nullopt;
    return value | (0x0100002F + number);
  }
  for (const DesktopKey& entry : kDesktopKeys) {
    if (entry.kde == key) return value | entry.qt;
  }
  return std::nullopt;
}

// Translates each piece by itself, with no rule that the last one is the key, and cannot fail.
// "Ctrl+Shift+KeyD" becomes "CTRL+SHIFT+d", and empty text stays empty.
std::string portal_trigger(std::string_view accelerator) {
  std::vector<std::string> out;
  for (std::string_view raw : split_plus(accelerator)) {
    // Pieces are trimmed here, so "Ctrl + KeyD" gives "CTRL+d", although the GNOME and KDE
    // conversions refuse it.
    std::string piece = trim_unicode(raw);
    std::string word = ascii_lowercase(piece);
    if (word == "alt") {
      out.push_back("ALT");
    } else if (word == "ctrl" || word == "control") {
      out.push_back("CTRL");
    } else if (word == "shift") {
      out.push_back("SHIFT");
    } else if (word == "cmd" || word == "meta" || word == "super") {
      out.push_back("LOGO");
    } else if (auto letter = letter_of(piece)) {
      out.push_back(std::string(1, ascii_lowercase(*letter)));
    } else if (auto digit = digit_of(piece)) {
      out.push_back(std::string(1, *digit));
    } else if (const DesktopKey* entry = desktop_key_by_accelerator(piece)) {
      out.emplace_back(entry->keysym);  // the portal names keys by their keysym names
    } else {
      // Function keys take this path, since "F5" is its own keysym name, and so does a word that
      // no rule above covers.
      out.push_back(piece);
    }
  }
  return join_plus(out);
}

}  // namespace qb
