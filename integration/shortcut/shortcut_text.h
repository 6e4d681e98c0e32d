#pragma once
// Shortcut text ("Ctrl+Shift+KeyD"): its grammar, the names shown for its keys, and the
// desktops' own spellings of it. It keeps no state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

inline constexpr uint32_t kModAlt = 0x1;
inline constexpr uint32_t kModCtrl = 0x8;
inline constexpr uint32_t kModShift = 0x200;
inline constexpr uint32_t kModSuper = 0x2000;

// The parsed form of a shortcut text. `id` is what the X11 hot-key layer reports.
struct KeyCombo {
  uint32_t modifiers = 0;
  uint8_t key = 0;
  uint32_t id = 0;
  bool operator==(const KeyCombo&) const = default;
};

KeyCombo make_key_combo(uint32_t modifiers, uint8_t key);

// None when the text is not a shortcut the hot-key grammar accepts.
std::optional<KeyCombo> parse_shortcut(std::string_view text);
// "\"{text}\" is not a shortcut Quorbell can use."
std::string shortcut_error(std::string_view text);

// The combination the cancel key falls back to: Escape without modifiers.
KeyCombo escape_combo();

// The X keysym of a combination's key.
uint32_t x11_keysym(uint8_t key);

// One token of a shortcut text as shown to the user ("KeyD" shows "D", "Ctrl" the
// translated "Ctrl").
std::string key_display_name(std::string_view token);

// GNOME binding notation: "<Control><Shift>d".
std::optional<std::string> gnome_binding_from_accelerator(std::string_view accelerator);
std::optional<std::string> accelerator_from_gnome(std::string_view binding);

// KDE key strings ("Ctrl+Shift+D") and the Qt key codes kglobalaccel reports.
std::optional<std::string> kde_key_from_accelerator(std::string_view accelerator);
std::optional<std::string> accelerator_from_qt_key(int64_t value);
std::optional<int64_t> qt_key_from_accelerator(std::string_view accelerator);

// The portal's trigger notation: "CTRL+SHIFT+d", "ALT+Up".
std::string portal_trigger(std::string_view accelerator);

}  // namespace qb
