#pragma once
// The one way the program opens a web address: the user's default browser in a new window,
// started by us with a clean environment, else the system's handler through the shell.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "platform/shell/shell.h"

namespace qb {

// Opens the address in the user's browser; the error text when the address is not an
// absolute http or https address, or when even the system's handler fails. Any thread: a
// caller off the main thread waits for it at most `main_thread_limit`, and the page opens
// once either way.
Outcome open_page(const shell::AppHandle& app, std::string_view url);
Outcome open_page(const shell::AppHandle& app, std::string_view url, std::chrono::milliseconds main_thread_limit);

// An absolute http or https address with a host and no control character.
bool is_web_address(std::string_view url);

// Starts the default "https" handler itself when it is a browser known to take
// "--new-window". Main thread only.
Outcome open_in_browser(std::string_view url);

// The program and arguments that open `url` in a new window of the handler `handler_id`
// whose command line split into `words`; the error text when it is not a known browser.
Expected<std::vector<std::string>> browser_command(std::string_view handler_id,
                                                   const std::vector<std::string>& words,
                                                   std::string_view url);

// The environment ("NAME=value" entries) the browser gets from ours: no activation token of
// our own start, an AppImage's own variables and folders taken out, and the launch token
// set when there is one (as XDG_ACTIVATION_TOKEN too on Wayland).
std::vector<std::string> browser_environment(const std::vector<std::string>& ours,
                                             const std::optional<std::string>& launch_token, bool wayland);

}  // namespace qb
