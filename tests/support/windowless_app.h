#pragma once
// The part of a stand-in shell that tests of the tray and the browser share: no windows, no
// monitors and no pages; the addresses handed to the shell's URL opener and the exit code
// asked for are recorded. A test adds how its main thread is reached.
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "platform/shell/shell.h"

namespace qb::test {

class WindowlessApp : public shell::AppBackend {
 public:
  Guarded<std::vector<std::string>> opened_urls;
  Guarded<std::optional<int>> exit_code;

  void emit(std::string_view, const shell::Json&) override {}
  shell::Window* window(std::string_view) override { return nullptr; }
  Expected<shell::Window*> create_window(const shell::WindowConfig&) override { return fail("no windows"); }
  std::optional<shell::Monitor> primary_monitor() const override { return std::nullopt; }
  void notify(std::string_view, std::string_view) override {}
  Outcome open_url(std::string_view url) override {
    opened_urls.with([&](auto& urls) { urls.emplace_back(url); });
    return {};
  }
  void exit(int code) override { exit_code.set(code); }
};

}  // namespace qb::test
