/*
 * Sorts a start by flags alone: `--toggle --report-uninstall` gives the uninstall run, but
 * `--toggle --mic-find-test` an ordinary one.
 */
#include "program/run_kind.h"

#include <algorithm>

namespace qb {

RunKind choose_run(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--report-uninstall") != args.end()) {
    return RunKind::UninstallReport;
  }
  if (!args.empty() && args.front() == "--mic-find-test") return RunKind::MicFindTest;
  return RunKind::Ordinary;
}

}  // namespace qb
