// The `quorbell` command. A start while the program runs, such as the "quorbell --toggle" that
// the desktop's shortcuts run, only hands its command line to the running instance; for that
// this command links GIO alone, none of the libraries of the full program (main.cpp). Every
// other start becomes the full program in this same process, with the same command line and
// environment, and the full program decides everything from there, races included.
#include <gio/gio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_identity.h"
#include "platform/shell/single_instance.h"
#include "program/forwarding_application.h"
#include "program/full_program.h"
#include "program/run_kind.h"
#include "program/start_failure.h"

namespace qb {
namespace {

// Whether registering failed because the instance left the bus just before.
bool instance_ended(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// Whether the session bus names an owner of our identifier.
bool instance_runs(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", APP_IDENTIFIER), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Gives our identifier back when registering took it: the instance ended just before.
void release_identifier(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", APP_IDENTIFIER), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
}

// Hands `argv` to the running instance as a second start of the full program does; the exit
// code. None when no instance runs or the session bus cannot be reached: the full program
// then starts, or reports the failure as it always does.
std::optional<int> forward_to_running_instance(int argc, char** argv) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return std::nullopt;
  std::optional<int> code;
  if (instance_runs(bus)) {
    GApplication* app = new_forwarding_application(APP_IDENTIFIER);
    GError* error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
      if (!instance_ended(error)) {
        code = fail_start(std::string(START_FAILED) + shell::forwarding_failed_text(error->message));
      }
      g_error_free(error);
    } else if (!g_application_get_is_remote(app)) {
      release_identifier(bus);
    } else {
      // The running instance always answers 0; anything else means the hand-over failed.
      const int status = g_application_run(app, argc, argv);
      code = status == 0 ? 0
                         : fail_start(std::string(START_FAILED) +
                                      shell::forwarding_failed_text("exit status " + std::to_string(status)));
    }
    g_object_unref(app);
  }
  g_object_unref(bus);
  return code;
}

// The path of this executable; none when the system does not tell.
std::optional<std::string> own_path() {
  std::array<char, 4096> path;
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return std::nullopt;
  return std::string(path.data(), static_cast<size_t>(n));
}

// Replaces this process with the full program, `argv` unchanged, naming this launcher in its
// environment. Returns only when that fails; the exit code then.
int become_full_program(char** argv) {
  const std::string variable = std::string(LAUNCHER_PATH_VARIABLE) + "=";
  std::vector<char*> environment;
  for (char** entry = environ; *entry; ++entry) {
    if (!std::string_view(*entry).starts_with(variable)) environment.push_back(*entry);
  }
  std::string launcher;
  if (std::optional<std::string> path = own_path()) {
    launcher = variable + *path;
    environment.push_back(launcher.data());
  }
  environment.push_back(nullptr);
  ::execve(QB_FULL_PROGRAM, argv, environment.data());
  return fail_start(std::string(START_FAILED) + "cannot run " + QB_FULL_PROGRAM + ": " + std::strerror(errno));
}

int run(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (choose_run(args) == RunKind::Ordinary) {
    if (std::optional<int> code = forward_to_running_instance(argc, argv)) return *code;
  }
  return become_full_program(argv);
}

}  // namespace
}  // namespace qb

int main(int argc, char** argv) { return qb::run(argc, argv); }
