#pragma once
// How one instance runs on the session bus: what the shell's application and the launcher,
// which forwards a start without the shell, share.
#include <gio/gio.h>

#include <string>
#include <string_view>

namespace qb::shell {

// The application's flags: a second start hands its whole command line to the running instance.
inline constexpr GApplicationFlags APPLICATION_FLAGS = G_APPLICATION_HANDLES_COMMAND_LINE;

// The error of a second start that could not hand its command line over.
inline std::string forwarding_failed_text(std::string_view reason) {
  return "failed to forward arguments to the running instance: " + std::string(reason);
}

}  // namespace qb::shell
