#pragma once
// What passes from the `quorbell` launcher to the full program it becomes, besides the
// command line and the environment, which pass unchanged.

namespace qb {

// The launcher's own path: what desktop entries and keybindings must start. The full program
// takes it out of its environment at once, so the programs it starts never see it.
inline constexpr const char* LAUNCHER_PATH_VARIABLE = "QUORBELL_LAUNCHER";

}  // namespace qb
