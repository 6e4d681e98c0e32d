#pragma once
// A shell that serves the program's own pages under their policy and lets the settings
// window use the shell's own operations, for tests of the pages in the real web view.
#include <string>
#include <utility>

#include "app/app_context.h"
#include "app/embedded_assets.h"
#include "integration/settings_window_view.h"
#include "platform/shell/shell.h"

namespace qb::test {

inline shell::ShellConfig page_shell_config(std::string identifier) {
  shell::ShellConfig config;
  config.context.identifier = std::move(identifier);
  config.context.assets = &EMBEDDED_ASSETS;
  config.context.content_security_policy = CONTENT_SECURITY_POLICY;
  config.context.privileged_windows = {SETTINGS_WINDOW_LABEL};
  return config;
}

}  // namespace qb::test
