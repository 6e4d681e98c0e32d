#pragma once
// The program's name on the session bus: the single-instance claim, and where a second
// start hands its command line over.

namespace qb {

inline constexpr const char* APP_IDENTIFIER = "app.quorbell.desktop";

}  // namespace qb
