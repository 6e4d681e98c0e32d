// The escaped form of log lines: one event stays one line and no control character of a
// foreign text reaches the terminal.
#include "base/log.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qb {
namespace {

TEST(EscapeForLog, ControlCharactersBackslashesAndBadBytesAreSpelledOut) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const std::string kLetters = "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x91\x8B \xD0\x96";  // héllo € 👋 Ж
  const Case cases[] = {
      {"plain words: 42% done", "plain words: 42% done"},
      {kLetters, kLetters},
      {"\x1B[2J\x1B[H", "\\x1b[2J\\x1b[H"},                       // clear the screen, cursor home
      {"ring\x07", "ring\\x07"},                                  // BEL
      {std::string("a\0b", 3), "a\\x00b"},                        // NUL
      {"x\x7Fy", "x\\x7fy"},                                      // DEL
      {"one\r\n[quorbell] forged", "one\\r\\n[quorbell] forged"},
      {"col\tcol", "col\\tcol"},
      {"\xC2\x85next \xC2\x9B" "31m", "\\u0085next \\u009b31m"},  // C1: NEL, CSI
      {"\xC2\xA0", "\xC2\xA0"},                                   // U+00A0 is past the C1 range
      {"bad \xFF\xC3 end", "bad \\xff\\xc3 end"},                 // invalid UTF-8, byte by byte
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},                        // an encoded surrogate
      {"C:\\path\\x1b", "C:\\\\path\\\\x1b"},                     // a backslash is doubled
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_for_log(c.text), c.escaped) << c.escaped;
}

TEST(LogError, AForeignTextWithLineBreaksAndEscapesIsOneLine) {
  testing::internal::CaptureStderr();
  log_error("identify", "500: \x1B]0;owned\x07gone\n[quorbell] forged");
  log_line("[timing] 12 ms  x\ty");
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_EQ(written,
            "[quorbell] identify: 500: \\x1b]0;owned\\x07gone\\n[quorbell] forged\n"
            "[timing] 12 ms  x\\ty\n");
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2);
}

}  // namespace
}  // namespace qb
