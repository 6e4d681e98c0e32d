#pragma once
// The limit of a wait for something that must happen. It ends the wait only when what is
// awaited hangs, so it is generous: a loaded two-core machine never reaches it.
#include <chrono>

namespace qb::test {

inline constexpr std::chrono::seconds kHangLimit{60};

}  // namespace qb::test
