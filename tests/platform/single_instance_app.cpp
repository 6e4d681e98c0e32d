// A minimal program on the shell for the single-instance test: prints "ready" once set
// up, prints each second start's arguments and working folder as one JSON line, and
// ends with code 0 when a second start passes "--quit".
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/assets/assets.h"
#include "platform/shell/shell.h"

namespace qb::test {
extern const assets::AssetTable BRIDGE_PAGES;
}

namespace {

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qb::shell;
  const char* identifier = std::getenv("QB_TEST_APP_ID");
  AppHandle app;
  ShellConfig config;
  config.context.identifier = identifier ? identifier : "app.quorbell.test.single";
  config.context.assets = &qb::test::BRIDGE_PAGES;
  config.setup = [&](const AppHandle& handle) -> qb::Outcome {
    app = handle;
    print_line("ready");
    return {};
  };
  config.on_second_instance = [&](const std::vector<std::string>& args, const std::string& cwd) {
    print_line(Json{{"args", args}, {"cwd", cwd}}.dump());
    for (const std::string& arg : args) {
      if (arg == "--quit") app.exit(0);
    }
  };
  config.on_run_event = [](ExitRequested* exit, const WindowDestroyed*) {
    if (exit && !exit->code) exit->prevent = true;
  };
  RunResult result = run(config, std::vector<std::string>(argv, argv + argc));
  if (!result.start_error.empty()) {
    std::fprintf(stderr, "start failed: %s\n", result.start_error.c_str());
    return 1;
  }
  return result.exit_code;
}
