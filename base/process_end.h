#pragma once
// The one way the program ends.
#include <chrono>

namespace qb {

// How long the end of the program waits for its background jobs.
inline constexpr std::chrono::milliseconds kJobsAtExit{2000};

// Ends the process with `code`: waits up to `job_limit` for the running jobs (logging those
// still running past it), flushes standard output and error, and ends at once. No exit
// handler or static destructor runs, so a thread still at work never meets an object torn
// down under it.
[[noreturn]] void end_process(int code, std::chrono::milliseconds job_limit = kJobsAtExit);

}  // namespace qb
