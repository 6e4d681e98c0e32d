#include "integration/browser_opener.h"

#include <fcntl.h>
#include <gdk/gdk.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <memory>

#include "base/channel.h"
#include "base/lib.h"
#include "base/log.h"
#include "base/process.h"
#include "base/thread.h"
#include "platform/portal/glib_owned.h"

extern char** environ;

namespace qb {
namespace {

constexpr std::chrono::milliseconds kMainThreadLimit{5000};

// Lower-case marks of the browsers that take "--new-window", in the order they are tried.
constexpr std::array<std::string_view, 17> kNewWindowBrowsers = {
    "chrome",  "chromium", "msedge",   "microsoft-edge", "com.microsoft.edge", "brave",
    "vivaldi", "opera",    "yandex",   "thorium",        "firefox",            "librewolf",
    "waterfox", "floorp",  "zen-browser", "zen_browser", "epiphany"};

// Variables an AppImage's runtime sets for itself, never meant for the programs it starts.
constexpr std::array<std::string_view, 5> kAppImageVariables = {"APPDIR", "APPIMAGE", "ARGV0", "OWD",
                                                                "PYTHONDONTWRITEBYTECODE"};

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A desktop-entry field code such as %u: two characters, the first "%", but not "%%".
bool is_field_code(std::string_view word) { return word.size() == 2 && word[0] == '%' && word != "%%"; }

std::string unescape_percent(std::string_view word) {
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    out += word[i];
    if (word[i] == '%' && i + 1 < word.size() && word[i + 1] == '%') ++i;
  }
  return out;
}

std::optional<std::string> variable_of(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    if (entry.size() > name.size() && starts_with(entry, name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// The value with the ":"-separated parts that begin with `appdir` left out; none when no
// part remains.
std::optional<std::string> without_appdir_parts(std::string_view value, std::string_view appdir) {
  std::string kept;
  bool any = false;
  size_t start = 0;
  while (true) {
    size_t end = value.find(':', start);
    std::string_view part = value.substr(start, end == std::string_view::npos ? value.npos : end - start);
    if (!starts_with(part, appdir)) {
      if (any) kept += ':';
      kept += part;
      any = true;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!any) return std::nullopt;
  return kept;
}

// The startup-notification id GDK gives for launching `handler`; none without a display.
std::optional<std::string> launch_token(GAppInfo* handler, bool* wayland) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  *wayland = std::strcmp(G_OBJECT_TYPE_NAME(display), "GdkWaylandDisplay") == 0;
  GlibRef<GdkAppLaunchContext, g_object_unref> context(gdk_display_get_app_launch_context(display));
  if (!context) return std::nullopt;
  char* id = g_app_launch_context_get_startup_notify_id(G_APP_LAUNCH_CONTEXT(context.get()), handler, nullptr);
  std::optional<std::string> token;
  if (id && *id) token = id;
  g_free(id);
  return token;
}

std::vector<std::string> our_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
  return env;
}

// Starts the program with its outputs on the null device; its process id, or the error text.
Expected<pid_t> start_browser(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::string program = argv.front();
  if (program.find('/') == std::string::npos) {
    std::optional<std::string> path = variable_of(env, "PATH");
    if (std::optional<std::string> found = find_in_path(program, path.value_or("/usr/bin:/bin"))) program = *found;
  }
  std::vector<char*> args, vars;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  for (const std::string& var : env) vars.push_back(const_cast<char*>(var.c_str()));
  args.push_back(nullptr);
  vars.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), vars.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return fail("could not start " + argv.front() + ": " + std::strerror(error));
  return pid;
}

// Waits for the browser to end so it leaves no zombie. A browser that hands the address to
// its running instance ends at once; one that stays lives as long as it likes, so nothing
// waits for this thread at the end of the process.
void reap_browser(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The hand-over between a caller off the main thread and the task it posted there: the
// task starts the browser only while the caller still waits, so a late main thread never
// opens the page a second time after the fallback did.
struct BrowserHandoff {
  enum class Stage { Waiting, Launching, Abandoned };
  std::atomic<Stage> stage{Stage::Waiting};

  bool claim(Stage to) {
    Stage waiting = Stage::Waiting;
    return stage.compare_exchange_strong(waiting, to);
  }
};

Outcome open_in_browser_off_main(const shell::AppHandle& app, std::string_view url,
                                 std::chrono::milliseconds limit) {
  auto handoff = std::make_shared<BrowserHandoff>();
  auto [answer, answers] = make_channel<Outcome>();
  app.post_to_main([handoff, answer, url = std::string(url)] {
    if (handoff->claim(BrowserHandoff::Stage::Launching)) answer.send(open_in_browser(url));
  });
  const Outcome no_answer = fail("the window system did not answer");
  auto timed = answers.recv_for(limit);
  if (timed.value) return std::move(*timed.value);
  if (timed.closed || handoff->claim(BrowserHandoff::Stage::Abandoned)) return no_answer;
  // The main thread took the task just now: its answer comes at once.
  std::optional<Outcome> late = answers.recv();
  return late ? std::move(*late) : no_answer;
}

}  // namespace

bool is_web_address(std::string_view url) {
  std::string lower = ascii_lowercase(url.substr(0, 8));
  size_t host = starts_with(lower, "https://") ? 8 : starts_with(lower, "http://") ? 7 : 0;
  if (host == 0 || url.size() == host || url[host] == '/') return false;
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

Expected<std::vector<std::string>> browser_command(std::string_view handler_id,
                                                   const std::vector<std::string>& words,
                                                   std::string_view url) {
  std::string_view program;
  for (const std::string& word : words) {
    if (word != "env" && word.find('=') == std::string::npos) {
      program = word;
      break;
    }
  }
  std::string label = std::string(handler_id) + " " + std::string(program.substr(program.rfind('/') + 1));
  std::string lower = ascii_lowercase(label);
  bool known = false;
  for (std::string_view mark : kNewWindowBrowsers) known = known || lower.find(mark) != std::string::npos;
  if (!known) return fail("not a browser known to open new windows: " + label);
  std::vector<std::string> argv;
  for (const std::string& word : words) {
    if (is_field_code(word) || (word.size() >= 2 && starts_with(word, "@@"))) continue;
    argv.push_back(unescape_percent(word));
  }
  if (argv.empty()) return fail("the browser has no command");
  argv.push_back("--new-window");
  argv.emplace_back(url);
  return argv;
}

std::vector<std::string> browser_environment(const std::vector<std::string>& ours,
                                             const std::optional<std::string>& launch_token, bool wayland) {
  std::optional<std::string> appdir = variable_of(ours, "APPDIR");
  const bool appimage = variable_of(ours, "APPIMAGE").has_value() && appdir && appdir->size() >= 2 &&
                        is_valid_utf8(*appdir);
  std::vector<std::string> env;
  for (const std::string& entry : ours) {
    size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    std::string_view name = std::string_view(entry).substr(0, equals);
    std::string_view value = std::string_view(entry).substr(equals + 1);
    if (name == "XDG_ACTIVATION_TOKEN" || name == "DESKTOP_STARTUP_ID") continue;
    if (appimage) {
      bool own = std::find(kAppImageVariables.begin(), kAppImageVariables.end(), name) != kAppImageVariables.end();
      if (own || (name == "GTK_THEME" && value.empty())) continue;
      if (value.find(*appdir) != std::string_view::npos) {
        if (std::optional<std::string> kept = without_appdir_parts(value, *appdir)) {
          env.push_back(std::string(name) + "=" + *kept);
        }
        continue;
      }
    }
    env.push_back(entry);
  }
  if (launch_token) {
    if (wayland) env.push_back("XDG_ACTIVATION_TOKEN=" + *launch_token);
    env.push_back("DESKTOP_STARTUP_ID=" + *launch_token);
  }
  return env;
}

Outcome open_in_browser(std::string_view url) {
  GlibRef<GAppInfo, g_object_unref> handler(g_app_info_get_default_for_uri_scheme("https"));
  if (!handler) return fail("no default browser");
  const char* commandline = g_app_info_get_commandline(handler.get());
  if (!commandline) return fail("the browser has no command");
  char** parsed = nullptr;
  GError* error = nullptr;
  if (!g_shell_parse_argv(commandline, nullptr, &parsed, &error)) {
    std::string message = error ? error->message : "the browser's command cannot be read";
    g_clear_error(&error);
    return fail(message);
  }
  std::vector<std::string> words;
  for (char** word = parsed; *word; ++word) words.push_back(utf8_lossy(*word));
  g_strfreev(parsed);
  const char* id = g_app_info_get_id(handler.get());
  Expected<std::vector<std::string>> argv = browser_command(id ? id : "", words, url);
  if (!argv) return fail(argv.error());
  bool wayland = false;
  std::optional<std::string> token = launch_token(handler.get(), &wayland);
  Expected<pid_t> pid = start_browser(*argv, browser_environment(our_environment(), token, wayland));
  if (!pid) return fail(pid.error());
  // Without its reaper the ended browser stays a zombie until we end: harmless.
  spawn_resident_thread("browser", [pid = *pid] { reap_browser(pid); });
  return {};
}

Outcome open_page(const shell::AppHandle& app, std::string_view url) { return open_page(app, url, kMainThreadLimit); }

Outcome open_page(const shell::AppHandle& app, std::string_view url, std::chrono::milliseconds main_thread_limit) {
  if (!is_web_address(url)) return fail("only web addresses are opened");
  Outcome opened = app.on_main_thread() ? open_in_browser(url) : open_in_browser_off_main(app, url, main_thread_limit);
  if (opened) return {};
  log_error("opening the page the usual way", opened.error());
  return app.open_url(url);
}

}  // namespace qb
