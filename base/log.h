#pragma once
// One-line diagnostics on standard error: "[quorbell] {area}: {detail}".
#include <string_view>

namespace qb {

// Writes the line with a single write, so lines of concurrent threads never interleave.
void log_error(std::string_view area, std::string_view detail);

// Writes `line` and a line break, also with a single write, for the few lines not in that form.
void log_line(std::string_view line);

}  // namespace qb
