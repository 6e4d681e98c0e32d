/*
 * Gives registered jobs a limited time to finish, logs the areas of those that did not, then ends
 * the process.
 */
#include "base/process_end.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/thread_registry.h"

namespace qb {

void end_process(int code, std::chrono::milliseconds job_limit) {
  std::vector<std::string> running = thread_registry().wait_for_jobs(job_limit);
  if (!running.empty()) {
    std::string areas;
    for (const std::string& area : running) areas += (areas.empty() ? "" : ", ") + area;
    log_error("exit", "jobs still running: " + areas);
  }
  // Must come before _Exit, which on Linux does not flush C streams.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace qb
