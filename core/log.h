#pragma once
// One-line diagnostics on standard error: "[quorbell] {area}: {detail}".
#include <string_view>

namespace qb {

// Writes the line with a single write, so lines of concurrent threads never interleave.
void log_error(std::string_view area, std::string_view detail);

}  // namespace qb
