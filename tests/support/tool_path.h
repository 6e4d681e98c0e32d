#pragma once
// A private PATH for tests of code that runs external tools: a fresh folder holding only
// the tools a test puts there, and a log that fakes and stubs append their calls to.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qb::test {

class ToolPath {
 public:
  ToolPath() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("qb-tools-" + std::to_string(::getpid()) + "-" + test->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "bin");
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    ::setenv("PATH", bin().c_str(), 1);
  }
  ~ToolPath() {
    ::setenv("PATH", saved_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  ToolPath(const ToolPath&) = delete;
  ToolPath& operator=(const ToolPath&) = delete;

  std::string bin() const { return (dir_ / "bin").string(); }
  std::string log_path() const { return (dir_ / "calls.log").string(); }

  // Makes `target` (a real program or one of tests/fakes) callable as `name`.
  void link(const std::string& name, const std::string& target) const {
    std::filesystem::create_symlink(target, dir_ / "bin" / name);
  }
  void add_fake(const std::string& name) const {
    link(name, std::string(QB_SOURCE_DIR) + "/tests/fakes/" + name);
  }
  // A program that only logs "LC_ALL=<value> name arguments" and exits with `status`.
  void add_stub(const std::string& name, int status) const {
    std::filesystem::path file = dir_ / "bin" / name;
    std::ofstream(file) << "#!/bin/sh\necho \"LC_ALL=${LC_ALL:-} " << name << " $*\" >>'"
                        << log_path() << "'\nexit " << status << "\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }

  // The logged calls, one per line, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void clear_calls() const { std::filesystem::remove(log_path()); }

 private:
  std::filesystem::path dir_;
  std::string saved_path_;
};

}  // namespace qb::test
