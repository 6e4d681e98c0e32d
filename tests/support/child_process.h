#pragma once
// A helper program a test runs beside itself (a fake desktop service), ended by its
// process id when the test is done.
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/hang_limit.h"

namespace qb::test {

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  bool running() const { return pid_ > 0; }
  void stop();

 private:
  int pid_ = -1;
};

// Waits until the name has an owner on the session bus.
bool wait_for_bus_name(const std::string& name, std::chrono::seconds limit = kHangLimit);

}  // namespace qb::test
