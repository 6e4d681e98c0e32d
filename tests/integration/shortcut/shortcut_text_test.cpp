/*
 * Checks the text side of shortcuts against tables of input and expected output. Typed text is
 * parsed into modifier bits, a key number and an id, and the key number leads on to an X11 keysym.
 * Accelerators are also rewritten as GNOME bindings, KDE key names, Qt key codes and portal
 * triggers, with GNOME and Qt read back as well. The parser and the converters accept different
 * spellings, so a text one takes may be refused by another.
 */
#include "integration/shortcut/shortcut_text.h"

#include <gtest/gtest.h>


namespace qb {
namespace {

struct Combo {
  std::string_view text;
  uint32_t modifiers;
  uint8_t key;
};

TEST(ParseShortcut, AcceptsTheHotKeyGrammar) {
  // Order and repetition of modifiers do not matter: Shift+Ctrl+Ctrl+A yields the same two bits as
  // Ctrl+Shift. Key 0 is a real key, the backquote, so 0 cannot stand for a missing key.
  const Combo cases[] = {
      {"Ctrl+Space", kModCtrl, 62},
      {"ctrl + space", kModCtrl, 62},
      {"Escape", 0, 114},
      {"escape", 0, 114},
      {"Esc", 0, 114},
      {"f8", 0, 167},
      {"Ctrl+Shift+KeyD", kModCtrl | kModShift, 22},
      {"Ctrl+a", kModCtrl, 19},
      {"Ctrl+KeyA", kModCtrl, 19},
      {"Shift+Ctrl+Ctrl+A", kModCtrl | kModShift, 19},
      {"Alt+Option+Super+Cmd+Command+F24", kModAlt | kModSuper, 183},
      {"CmdOrCtrl+Digit1", kModCtrl, 6},
      {"CommandOrControl+1", kModCtrl, 6},
      {"Control+`", kModCtrl, 0},
      {"Ctrl+\\", kModCtrl, 1},
      {"Ctrl+Up", kModCtrl, 82},
      {"Ctrl+ArrowUp", kModCtrl, 82},
      {"Alt+Num5", kModAlt, 89},
      {"Alt+NumpadPlus", kModAlt, 94},
      {"Alt+NumAdd", kModAlt, 94},
      {"Ctrl+PauseBreak", kModCtrl, 119},
      {"MediaTrackPrevious", 0, 135},
      {"VolumeUp", 0, 140},
  };
  for (const Combo& c : cases) {
    std::optional<KeyCombo> combo = parse_shortcut(c.text);
    ASSERT_TRUE(combo) << c.text;
    EXPECT_EQ(combo->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(combo->key, c.key) << c.text;
    // Modifiers sit above bit 15 and the 8-bit key below them, so the two cannot overlap; without
    // modifiers the id is the key alone, 114 for Escape.
    EXPECT_EQ(combo->id, (c.modifiers << 16) | c.key) << c.text;
  }
}

TEST(ParseShortcut, RefusesWhatTheGrammarDoesNot) {
  // Exactly one key must come last, after any modifiers. Spaces around a plus are accepted, yet a
  // leading space is refused, and function keys stop at F24.
  for (std::string_view text : {"", " Escape", "Ctrl", "Ctrl+Shift", "Space+Ctrl", "Ctrl+", "+",
                                "Ctrl++", "Ctrl+Meta+KeyA", "Ctrl+Return", "ContextMenu",
                                "IntlBackslash", "Ctrl+A+B", "Ctrl+F25", "Hyper+A"}) {
    EXPECT_FALSE(parse_shortcut(text)) << '"' << text << '"';
  }
}

TEST(ParseShortcut, SameCombinationWhateverTheSpelling) {
  // Two empty results would compare equal too; the table of accepted texts covers both spellings
  // used here.
  EXPECT_EQ(parse_shortcut("ctrl + space"), parse_shortcut("Ctrl+Space"));
  EXPECT_EQ(parse_shortcut("Ctrl+a"), parse_shortcut("Ctrl+KeyA"));
  EXPECT_EQ(parse_shortcut("Escape"), escape_combo());
  EXPECT_EQ(escape_combo().id, 114u);
  EXPECT_NE(parse_shortcut("Ctrl+Space"), parse_shortcut("Alt+Space"));
}

TEST(ParseShortcut, ErrorRepeatsTheWholeInput) {
  EXPECT_EQ(shortcut_error(" Ctrl+ "), "\" Ctrl+ \" is not a shortcut Quorbell can use.");
}

TEST(ParseShortcut, EveryKeyHasAKeysym) {
  for (std::string_view text : {"A", "Z", "0", "9", "Space", "Enter", "F1", "F24", "Numpad0",
                                "NumpadEnter", "VolumeMute", "MediaPlay", "PrintScreen", "'"}) {
    auto combo = parse_shortcut(text);
    ASSERT_TRUE(combo) << text;
    EXPECT_NE(x11_keysym(combo->key), 0u) << text;
  }
  // Letters map to the lower-case keysym, 0x64 rather than 0x44 for D.
  EXPECT_EQ(x11_keysym(parse_shortcut("KeyD")->key), 0x64u);   // XK_d
  EXPECT_EQ(x11_keysym(parse_shortcut("Space")->key), 0x20u);  // XK_space
}

TEST(KeyDisplayName, NamesTokens) {
  // Matching is by exact case, so ctrl passes through unchanged. The Key and Digit prefixes are
  // cut off even when nothing follows, which leaves an empty name.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Ctrl", "Ctrl"}, {"Control", "Ctrl"}, {"Escape", "Esc"}, {"Esc", "Esc"}, {"Space", "Space"},
      {"KeyQ", "Q"},    {"Digit7", "7"},     {"Key", ""},       {"Digit", ""},  {"ctrl", "ctrl"},
      {"Super", "Super"}, {"F5", "F5"},      {"ArrowUp", "ArrowUp"},
  };
  for (const auto& [token, shown] : cases) EXPECT_EQ(key_display_name(token), shown) << token;
}

using Conversion = std::pair<std::string_view, std::optional<std::string_view>>;

// Runs one converter over its table; a case without an expected text means the converter must
// refuse the input.
void expect_conversions(std::optional<std::string> (*convert)(std::string_view),
                        std::initializer_list<Conversion> cases) {
  for (const auto& [in, out] : cases) {
    std::optional<std::string> got = convert(in);
    if (out) {
      EXPECT_EQ(got, std::string(*out)) << in;
    } else {
      EXPECT_EQ(got, std::nullopt) << in;
    }
  }
}

TEST(GnomeBinding, FromAccelerator) {
  // Letters need their code names: a bare a is refused although parse_shortcut takes it. Super
  // aliases are translated one by one without merging, hence the doubled Super.
  expect_conversions(gnome_binding_from_accelerator,
                     {{"Ctrl+Space", "<Control>space"},
                      {"Ctrl+Enter", "<Control>Return"},
                      {"Super+Digit1", "<Super>1"},
                      {"Alt+F5", "<Alt>F5"},
                      {"Ctrl+Shift+KeyD", "<Control><Shift>d"},
                      {"meta+cmd+ArrowUp", "<Super><Super>Up"},
                      {"Escape", "Escape"},
                      {"Ctrl+Numpad1", std::nullopt},
                      {"Ctrl+a", std::nullopt},
                      {"Option+KeyA", std::nullopt},
                      {"", std::nullopt}});
}

TEST(GnomeBinding, ToAccelerator) {
  // Modifiers come out as Ctrl, Alt, Shift, Super whatever their order in the binding, so Shift,
  // Mod4, Mod1 becomes Alt+Shift+Super.
  expect_conversions(accelerator_from_gnome,
                     {{"<Primary><Shift>d", "Ctrl+Shift+KeyD"},
                      {"<Super>Return", "Super+Enter"},
                      {"<Control><Alt>space", "Ctrl+Alt+Space"},
                      {" <Shift><Mod4><Mod1>F12 ", "Alt+Shift+Super+F12"},
                      {"<Control>7", "Ctrl+Digit7"},
                      {"<Control>Page_Up", "Ctrl+PageUp"},
                      {"<Control>KP_Add", std::nullopt},
                      {"<Hyper>a", std::nullopt},
                      {"<Control", std::nullopt},
                      {"<Control>", std::nullopt},
                      {"", std::nullopt}});
}

TEST(KdeKey, FromAccelerator) {
  expect_conversions(kde_key_from_accelerator,
                     {{"Ctrl+Space", "Ctrl+Space"},
                      {"Alt+Shift+KeyQ", "Alt+Shift+Q"},
                      {"Ctrl+Enter", "Ctrl+Return"},
                      {"Super+F5", "Meta+F5"},
                      {"Super+Digit1", "Meta+1"},
                      {"Escape", "Esc"},
                      {"Ctrl+Backslash", "Ctrl+\\"},
                      {"Ctrl+Numpad1", std::nullopt},
                      {"Hyper+KeyA", std::nullopt}});
}

TEST(KdeKey, FromQtKeyCode) {
  // A code is modifier bits plus a key: 0x0E000000 is Shift 0x02000000, Ctrl 0x04000000 and Alt
  // 0x08000000 together. F1 to F35 run from 0x01000030 to 0x01000052, so 0x01000053 is refused.
  // Letters use upper-case codes, which rules out 0x61.
  const std::pair<int64_t, std::optional<std::string_view>> cases[] = {
      {0x04000000 + 0x20, "Ctrl+Space"},
      {0x10000000 + 0x31, "Super+Digit1"},
      {0x0E000000 + 0x44, "Ctrl+Alt+Shift+KeyD"},
      {0x01000030, "F1"},
      {0x01000052, "F35"},
      {0x01000000, "Escape"},
      {0x08000000 + 0x01000013, "Alt+ArrowUp"},
      {0x01000053, std::nullopt},
      {0x61, std::nullopt},
  };
  for (const auto& [code, out] : cases) {
    auto got = accelerator_from_qt_key(code);
    if (out) {
      EXPECT_EQ(got, std::string(*out)) << code;
    } else {
      EXPECT_EQ(got, std::nullopt) << code;
    }
  }
}

TEST(KdeKey, ToQtKeyCodeAndBack) {
  // F35 is valid here although parse_shortcut ends at F24. The twelve-digit number does not fit 32
  // bits and must be refused, not wrapped round to a valid key.
  const std::pair<std::string_view, std::optional<int64_t>> cases[] = {
      {"Ctrl+Space", 0x04000000 + 0x20},
      {"Super+Digit1", 0x10000000 + 0x31},
      {"Ctrl+Alt+Shift+KeyD", 0x0E000000 + 0x44},
      {"F1", 0x01000030},
      {"F35", 0x01000052},
      {"Alt+ArrowUp", 0x08000000 + 0x01000013},
      {"Ctrl+Backslash", 0x04000000 + 0x5C},
      {"F36", std::nullopt},
      {"F123456789012", std::nullopt},
      {"Ctrl+Numpad1", std::nullopt},
  };
  for (const auto& [accelerator, code] : cases) {
    EXPECT_EQ(qt_key_from_accelerator(accelerator), code) << accelerator;
    // The way back gives one fixed spelling, so accelerators with a code must be listed in that
    // form.
    if (code) {
      EXPECT_EQ(accelerator_from_qt_key(*code), std::string(accelerator));
    }
  }
}

TEST(PortalTrigger, UsesThePortalsNames) {
  // There is no refusal here: parts that are not recognised pass through as written, such as
  // Option or CmdOrCtrl. Modifiers match in either case, but key names do not, so keyd stays keyd.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Ctrl+Space", "CTRL+space"},
      {"Super+Digit1", "LOGO+1"},
      {"Ctrl+Shift+KeyD", "CTRL+SHIFT+d"},
      {"Alt+F5", "ALT+F5"},
      {"Escape", "Escape"},
      {"control + keyd", "CTRL+keyd"},
      {"Meta+Cmd+Space", "LOGO+LOGO+space"},
      {"Option+KeyA", "Option+a"},
      {"CmdOrCtrl+Space", "CmdOrCtrl+space"},
      {"", ""},
      // Keys by the portal's keysym names, not the page's code names.
      {"Ctrl+ArrowUp", "CTRL+Up"},
      {"Ctrl+Enter", "CTRL+Return"},
      {"Alt+Backquote", "ALT+grave"},
      {"Ctrl+PageDown", "CTRL+Page_Down"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(portal_trigger(in), out) << in;
}

}  // namespace
}  // namespace qb
