/*
 * Registers the toggle and cancel shortcuts as GNOME custom keybindings by running the gsettings
 * program. A keybinding has two parts: its keys (name, command, binding) stored under its own
 * path, and that path's place in the shared custom-keybindings list, which also holds the user's
 * other shortcuts. Installing fills the keys before listing the paths, and removing takes the
 * paths off the list before resetting the keys. Values pass through the quoting helpers on the way
 * out and the parsing ones on the way back. Functions that return only an optional error text give
 * nothing on success.
 */
#include "integration/gnome.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "app/i18n.h"
#include "app/state.h"
#include "base/lib.h"
#include "base/log.h"
#include "base/process.h"
#include "integration/shortcut.h"

namespace qb {
namespace {

constexpr std::chrono::seconds kGsettingsLimit{10};

// The search goes on behind the inserted text, so a replacement that contains `from`, such as a
// backslash turned into two, is not replaced again. `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The keybinding schema has no fixed path, so gsettings needs it as "schema:path".
std::string keybinding(std::string_view path) {
  return std::string(KEYBINDING_SCHEMA) + ":" + std::string(path);
}

bool holds(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// An empty list is a success with no items; nothing is returned only when gsettings failed, with
// the reason in `error`.
std::optional<std::vector<std::string>> read_list(std::string* error) {
  std::optional<std::string> printout =
      run_gsettings({"get", std::string(MEDIA_KEYS_SCHEMA), "custom-keybindings"}, error);
  if (!printout) return std::nullopt;
  return parse_gsettings_list(*printout);
}

std::optional<std::string> write_list(const std::vector<std::string>& list) {
  std::string error;
  if (run_gsettings({"set", std::string(MEDIA_KEYS_SCHEMA), "custom-keybindings",
                     format_gsettings_list(list)},
                    &error)) {
    return std::nullopt;
  }
  return error;
}

std::string cant_use(std::string_view key) { return translate(key, {{"desktop", "GNOME"}}); }

}  // namespace

std::string launcher_program() {
  // Inside an AppImage, /proc/self/exe points into a temporary mount that is gone after the
  // program ends, so the image's own path goes first.
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage && *appimage && is_valid_utf8(appimage)) return appimage;
  std::array<char, 4096> path;
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink adds no terminator and cuts a long path without saying so. A result that fills the
  // buffer may be cut, so it is dropped in favour of the bare name.
  if (n > 0 && static_cast<size_t>(n) < path.size()) {
    return utf8_lossy(std::string_view(path.data(), static_cast<size_t>(n)));
  }
  return "quorbell";
}

// `error` must point to a string; it is written only on failure. A program that exited with an
// error is reported by its standard error, any other failure by a description.
std::optional<std::string> run_gsettings(const std::vector<std::string>& args, std::string* error) {
  ProgramRun run{.argv = {"gsettings"}, .timeout = kGsettingsLimit};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  ProgramResult result = run_program(run);
  if (result.succeeded()) return trim_unicode(utf8_lossy(result.out));
  if (result.outcome == ProgramResult::Outcome::Exited) {
    *error = "gsettings: " + trim_unicode(utf8_lossy(result.err));
  } else {
    *error = "gsettings: " + describe_failure(result, run);
  }
  return std::nullopt;
}

std::string gsettings_quote(std::string_view text) {
  std::string out(text);
  // Backslashes go first. In the other order the backslash put before a quote would itself be
  // doubled, and the quote would end the string early. The text it's becomes 'it\'s'.
  replace_all(out, "\\", "\\\\");
  replace_all(out, "'", "\\'");
  return "'" + out + "'";
}

// Accepts both quote marks, because gsettings prints text that contains a single quote in double
// ones. Text without a matching pair is returned merely trimmed.
std::string gsettings_unquote(std::string_view text) {
  std::string trimmed = trim_unicode(text);
  if (trimmed.size() < 2) return trimmed;
  char quote = trimmed.front();
  if ((quote != '\'' && quote != '"') || trimmed.back() != quote) return trimmed;
  std::string out = trimmed.substr(1, trimmed.size() - 2);
  replace_all(out, "\\'", "'");
  replace_all(out, "\\\\", "\\");
  return out;
}

// An empty list is printed as "@as []": the type mark is cut, then the brackets, and the one empty
// item left is skipped. The split is at each comma, quoted or not, so items must not contain one,
// as keybinding paths do not.
std::vector<std::string> parse_gsettings_list(std::string_view printout) {
  std::string text = trim_unicode(printout);
  if (text.starts_with("@as")) text = trim_unicode(std::string_view(text).substr(3));
  size_t first = text.find_first_not_of('[');
  text = first == std::string::npos ? "" : text.substr(first);
  while (!text.empty() && text.back() == ']') text.pop_back();
  std::vector<std::string> items;
  size_t start = 0;
  // With "<=" the last item, which has no comma after it, goes through the same steps; `start`
  // then lies past the end and the loop stops.
  while (start <= text.size()) {
    size_t end = std::min(text.find(',', start), text.size());
    std::string item = gsettings_unquote(std::string_view(text).substr(start, end - start));
    if (!item.empty()) items.push_back(std::move(item));
    start = end + 1;
  }
  return items;
}

std::string format_gsettings_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += gsettings_quote(items[i]);
  }
  return out + "]";
}

// The value is sent as a quoted string, so this suits string keys only. An empty value is sent as
// '' and clears a binding.
std::optional<std::string> gsettings_set_key(std::string_view path, std::string_view key,
                                             std::string_view value) {
  std::string error;
  if (run_gsettings({"set", keybinding(path), std::string(key), gsettings_quote(value)}, &error)) {
    return std::nullopt;
  }
  return error;
}

// An empty string means the key has no binding, while nothing means that it could not be read.
std::optional<std::string> gnome_toggle_binding(std::string* error) {
  std::optional<std::string> printout =
      run_gsettings({"get", keybinding(TOGGLE_KEYBINDING_PATH), "binding"}, error);
  if (!printout) return std::nullopt;
  return gsettings_unquote(*printout);
}

std::string launcher_command(std::string_view argument) {
  std::string program = launcher_program();
  // Shell quoting, unlike that of gsettings: the quote is closed, an escaped one added and the
  // quote opened again. /opt/it's/app becomes '/opt/it'\''s/app'. The argument is added unquoted.
  replace_all(program, "'", "'\\''");
  return "'" + program + "' " + std::string(argument);
}

GnomeInstall install_gnome_keybindings(std::string_view shortcut) {
  GnomeInstall outcome;
  std::string error;
  if (!read_list(&error)) return outcome;  // no gsettings or no such schema: not GNOME's way
  // Up to here the status is the default one; from here each early return is a failure with its
  // text in `error`.
  outcome.status = GnomeInstall::Status::Failed;
  std::optional<std::vector<std::string>> list = read_list(&outcome.error);
  if (!list) return outcome;

  // Read before anything is written, since the user may have changed the shortcut in GNOME's
  // settings. A binding whose path is not in the list is not in force and is ignored.
  std::optional<std::string> user_binding;
  if (holds(*list, TOGGLE_KEYBINDING_PATH)) {
    std::optional<std::string> binding = gnome_toggle_binding(&error);
    if (binding && !binding->empty()) user_binding = binding;
  }

  std::optional<std::string> failure;
  // After the first failure the remaining calls do nothing, so the first error is the one
  // reported. The cancel key gets an empty binding here; gnome_arm_cancel_key fills it when
  // needed.
  auto set = [&](std::string_view path, std::string_view key, std::string_view value) {
    if (!failure) failure = gsettings_set_key(path, key, value);
  };
  set(TOGGLE_KEYBINDING_PATH, "name", "Quorbell: " + translate("desktop.launcher.toggle"));
  set(TOGGLE_KEYBINDING_PATH, "command", launcher_command("--toggle"));
  set(CANCEL_KEYBINDING_PATH, "name", "Quorbell: " + translate("desktop.launcher.cancel"));
  set(CANCEL_KEYBINDING_PATH, "command", launcher_command("--cancel"));
  set(CANCEL_KEYBINDING_PATH, "binding", "");
  if (failure) {
    outcome.error = *failure;
    return outcome;
  }

  // A user binding that converts is kept and handed back in `adopt`, with no write to the key. If
  // there is none, or it does not convert, `shortcut` is written instead.
  std::optional<std::string> adopt = user_binding ? accelerator_from_gnome(*user_binding) : std::nullopt;
  if (!adopt) {
    std::optional<std::string> binding = gnome_binding_from_accelerator(shortcut);
    if (!binding) {
      outcome.error = cant_use("desktop.shortcut.cantUse");
      return outcome;
    }
    if (auto set_error = gsettings_set_key(TOGGLE_KEYBINDING_PATH, "binding", *binding)) {
      outcome.error = *set_error;
      return outcome;
    }
  }

  // Listing comes last, so a newly listed path already has its name, command and binding. The
  // other entries stay, and when both paths are present the list is not written.
  bool appended = false;
  for (std::string_view path : {TOGGLE_KEYBINDING_PATH, CANCEL_KEYBINDING_PATH}) {
    if (!holds(*list, path)) {
      list->emplace_back(path);
      appended = true;
    }
  }
  if (appended) {
    if (auto write_error = write_list(*list)) {
      outcome.error = *write_error;
      return outcome;
    }
  }
  outcome.status = GnomeInstall::Status::Installed;
  outcome.adopt = adopt;
  return outcome;
}

std::optional<std::string> gnome_set_shortcut(std::string_view accelerator) {
  std::optional<std::string> binding = gnome_binding_from_accelerator(accelerator);
  if (!binding) return cant_use("desktop.shortcut.cantUse");
  return gsettings_set_key(TOGGLE_KEYBINDING_PATH, "binding", *binding);
}

void gnome_arm_cancel_key(bool armed) {
  // The shortcut is copied out so that the settings lock is not held while gsettings runs, which
  // can take up to ten seconds.
  std::string cancel = app_state().settings.with([](const Settings& s) { return s.cancel_shortcut; });
  std::optional<std::string> error;
  if (armed) {
    std::optional<std::string> binding = gnome_binding_from_accelerator(cancel);
    error = binding ? gsettings_set_key(CANCEL_KEYBINDING_PATH, "binding", *binding)
                    : cant_use("desktop.shortcut.cantUseCancel");
  } else {
    error = gsettings_set_key(CANCEL_KEYBINDING_PATH, "binding", "");
  }
  if (error) log_error("gnome cancel key", *error);
}

std::optional<std::string> gnome_remove_keybindings() {
  std::string error;
  std::optional<std::vector<std::string>> list = read_list(&error);
  if (!list) return error;
  // With neither path listed the list is left alone, yet the keys are still reset below. If
  // writing the list fails, the keys stay as they are, so no listed path loses its command.
  if (holds(*list, TOGGLE_KEYBINDING_PATH) || holds(*list, CANCEL_KEYBINDING_PATH)) {
    std::erase_if(*list, [](const std::string& path) {
      return path == TOGGLE_KEYBINDING_PATH || path == CANCEL_KEYBINDING_PATH;
    });
    if (auto write_error = write_list(*list)) return write_error;
  }
  for (std::string_view path : {TOGGLE_KEYBINDING_PATH, CANCEL_KEYBINDING_PATH}) {
    // The outcome is ignored: once the paths are off the list, leftover values have no effect.
    run_gsettings({"reset-recursively", keybinding(path)}, &error);
  }
  return std::nullopt;
}

}  // namespace qb
