#pragma once
// One-line diagnostics on standard error: "[quorbell] {area}: {detail}".
//
// Every line is written escaped, so one event stays one line and no text from the service
// or another program can clear the terminal, move its cursor or forge a line of its own:
//   \\                  a backslash
//   \t \n \r            tab, line feed, carriage return
//   \xNN                the other C0 controls and DEL, in two lower-case hex digits (ESC is
//                       \x1b), and each byte that is not part of well-formed UTF-8 (80 to ff)
//   \u0080 ... \u009f   the C1 controls, U+0080 to U+009F
// Everything else, letters of any script included, is written as it is.
#include <string>
#include <string_view>

namespace qb {

// The text in the escaped form above.
std::string escape_for_log(std::string_view text);

// Writes the line with a single write, so lines of concurrent threads never interleave.
void log_error(std::string_view area, std::string_view detail);

// Writes `line`, escaped, and a line break, also with a single write, for the few lines
// not in that form.
void log_line(std::string_view line);

}  // namespace qb
