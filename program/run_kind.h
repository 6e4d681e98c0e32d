#pragma once
// Which run a command line asks for. The launcher and the full program both decide by it.
#include <string>
#include <vector>

namespace qb {

enum class RunKind { UninstallReport, MicFindTest, Ordinary };

// "--report-uninstall" anywhere wins; then "--mic-find-test" as the first argument.
RunKind choose_run(const std::vector<std::string>& args);

}  // namespace qb
