/*
 * Stores two custom keybindings in GNOME's settings, one that runs the program with "--toggle" and
 * one with "--cancel", by running the gsettings tool. Values are turned into GVariant text on the
 * way out and back into plain strings on the way in; accelerators are translated to and from
 * GNOME's notation. A keybinding has its own keys under its path and also needs that path in the
 * media-keys list, so installing fills the keys before listing the path, and removal unlists
 * before resetting. The cancel keybinding stays installed with an empty binding and gets a key
 * only while armed.
 */
#include "integration/shortcut/gnome_shortcut.h"

#include <algorithm>

#include "app/i18n.h"
#include "app/program_path.h"
#include "app/state.h"
#include "base/immortal.h"
#include "base/lib.h"
#include "base/log.h"
#include "base/process.h"
#include "integration/shortcut/desktop_tool_shortcut.h"
#include "integration/shortcut/shortcut_text.h"

namespace qb {
namespace {

// The limit for one run of gsettings, not for a whole operation: an install makes several runs,
// each with its own ten seconds.
constexpr std::chrono::seconds kGsettingsLimit{10};

// The search resumes behind the inserted text. Doubling a backslash would otherwise find its own
// output again and never end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Both keybindings share one relocatable schema, which gsettings addresses as "schema:path"; the
// path tells them apart.
std::string keybinding(std::string_view path) {
  return std::string(KEYBINDING_SCHEMA) + ":" + std::string(path);
}

bool holds(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// "gsettings set": only whether it worked matters, not what it printed.
Outcome set_with_gsettings(std::string schema, std::string key, std::string value) {
  Expected<std::string> printout = run_gsettings({"set", std::move(schema), std::move(key), std::move(value)});
  if (!printout) return fail(printout.error());
  return {};
}

Expected<std::vector<std::string>> read_list() {
  Expected<std::string> printout = run_gsettings({"get", std::string(MEDIA_KEYS_SCHEMA), "custom-keybindings"});
  if (!printout) return fail(printout.error());
  return parse_gsettings_list(*printout);
}

// Replaces the whole list, which also holds the user's other custom keybindings: pass what
// read_list returned, with only our own paths added or erased.
Outcome write_list(const std::vector<std::string>& list) {
  return set_with_gsettings(std::string(MEDIA_KEYS_SCHEMA), "custom-keybindings", format_gsettings_list(list));
}

std::string cant_use_on_gnome(std::string_view key) { return translate(key, {{"desktop", "GNOME"}}); }

}  // namespace

Expected<std::string> run_gsettings(const std::vector<std::string>& args) {
  ProgramRun run{.argv = {"gsettings"}, .timeout = kGsettingsLimit};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  ProgramResult result = run_program(run);
  if (result.succeeded()) return trim_unicode(utf8_lossy(result.out));
  // A gsettings that ran to its exit explains itself on stderr; one that timed out or never
  // started has no such text, so the failure is described from the result.
  bool exited = result.outcome == ProgramResult::Outcome::Exited;
  return fail("gsettings: " + (exited ? trim_unicode(utf8_lossy(result.err)) : describe_failure(result, run)));
}

std::string gsettings_quote(std::string_view text) {
  std::string out(text);
  // Backslashes go first: the one put before an apostrophe would otherwise be doubled too. So it's
  // becomes 'it\'s'.
  replace_all(out, "\\", "\\\\");
  replace_all(out, "'", "\\'");
  return "'" + out + "'";
}

// Accepts either quote, since GVariant prints a string holding an apostrophe in double quotes.
// Text without a matching pair comes back merely trimmed.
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

std::vector<std::string> parse_gsettings_list(std::string_view printout) {
  std::string text = trim_unicode(printout);
  // An empty list is printed as "@as []", with its type in front. Here it shrinks to "[]", then to
  // nothing, and the single empty piece is dropped below, which gives no items.
  if (text.starts_with("@as")) text = trim_unicode(std::string_view(text).substr(3));
  size_t first = text.find_first_not_of('[');
  text = first == std::string::npos ? "" : text.substr(first);
  while (!text.empty() && text.back() == ']') text.pop_back();
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = std::min(text.find(',', start), text.size());
    std::string item = gsettings_unquote(std::string_view(text).substr(start, end - start));
    if (!item.empty()) items.push_back(std::move(item));
    // Steps over the comma; after the last piece this is size + 1, which ends the loop.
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

Outcome gsettings_set_key(std::string_view path, std::string_view key, std::string_view value) {
  return set_with_gsettings(keybinding(path), std::string(key), gsettings_quote(value));
}

Expected<std::string> gnome_toggle_binding() {
  Expected<std::string> printout = run_gsettings({"get", keybinding(TOGGLE_KEYBINDING_PATH), "binding"});
  if (!printout) return fail(printout.error());
  return gsettings_unquote(*printout);
}

// An apostrophe in the program's path closes the quoting, adds an escaped apostrophe and reopens
// it: /opt/it's/qb gives '/opt/it'\''s/qb' --toggle.
std::string launcher_command(std::string_view argument) {
  std::string program = launcher_program();
  replace_all(program, "'", "'\\''");
  return "'" + program + "' " + std::string(argument);
}

GnomeInstall install_gnome_keybindings(std::string_view shortcut) {
  GnomeInstall outcome;
  Expected<std::vector<std::string>> list = read_list();
  if (!list) return outcome;  // no gsettings or no such schema: not GNOME's way
  // GNOME's list was readable, so from here each early return reports Failed instead of
  // ProbeFailed.
  outcome.status = GnomeInstall::Status::Failed;

  std::optional<std::string> user_binding;
  // A toggle binding counts as the user's only while its path is listed.
  if (holds(*list, TOGGLE_KEYBINDING_PATH)) {
    // Unreadable counts as no binding of the user's: the stored shortcut is written instead.
    Expected<std::string> binding = gnome_toggle_binding();
    if (binding && !binding->empty()) user_binding = *binding;
  }

  Outcome written;
  // The first failure stays in `written` and turns the remaining calls into no-ops, so one check
  // after them is enough.
  auto set = [&](std::string_view path, std::string_view key, std::string_view value) {
    if (written) written = gsettings_set_key(path, key, value);
  };
  set(TOGGLE_KEYBINDING_PATH, "name", "Quorbell: " + translate("desktop.launcher.toggle"));
  set(TOGGLE_KEYBINDING_PATH, "command", launcher_command("--toggle"));
  set(CANCEL_KEYBINDING_PATH, "name", "Quorbell: " + translate("desktop.launcher.cancel"));
  set(CANCEL_KEYBINDING_PATH, "command", launcher_command("--cancel"));
  set(CANCEL_KEYBINDING_PATH, "binding", "");
  if (!written) {
    outcome.error = written.error();
    return outcome;
  }

  // A user's binding that has no shortcut text counts as none, and the stored shortcut overwrites
  // it. An adopted one is left untouched in GNOME and handed back to the caller.
  std::optional<std::string> adopt = user_binding ? accelerator_from_gnome(*user_binding) : std::nullopt;
  if (!adopt) {
    std::optional<std::string> binding = gnome_binding_from_accelerator(shortcut);
    if (!binding) {
      outcome.error = cant_use_on_gnome("desktop.shortcut.cantUse");
      return outcome;
    }
    if (Outcome set_binding = gsettings_set_key(TOGGLE_KEYBINDING_PATH, "binding", *binding); !set_binding) {
      outcome.error = set_binding.error();
      return outcome;
    }
  }

  // The list comes last, so GNOME is not pointed at a half-filled new keybinding. Paths already
  // present are not added twice, and an unchanged list is not written.
  bool appended = false;
  for (std::string_view path : {TOGGLE_KEYBINDING_PATH, CANCEL_KEYBINDING_PATH}) {
    if (!holds(*list, path)) {
      list->emplace_back(path);
      appended = true;
    }
  }
  if (appended) {
    if (Outcome listed = write_list(*list); !listed) {
      outcome.error = listed.error();
      return outcome;
    }
  }
  outcome.status = GnomeInstall::Status::Installed;
  outcome.adopt = adopt;
  return outcome;
}

Outcome gnome_set_shortcut(std::string_view accelerator) {
  std::optional<std::string> binding = gnome_binding_from_accelerator(accelerator);
  if (!binding) return fail(cant_use_on_gnome("desktop.shortcut.cantUse"));
  return gsettings_set_key(TOGGLE_KEYBINDING_PATH, "binding", *binding);
}

void gnome_arm_cancel_key(bool armed) {
  // Read anew on each call, so a changed cancel key is used from the next arming on.
  std::string cancel = app_state().settings.with([](const Settings& s) { return s.cancel_shortcut; });
  Outcome bound;
  if (armed) {
    std::optional<std::string> binding = gnome_binding_from_accelerator(cancel);
    bound = binding ? gsettings_set_key(CANCEL_KEYBINDING_PATH, "binding", *binding)
                    : fail(cant_use_on_gnome("desktop.shortcut.cantUseCancel"));
  } else {
    bound = gsettings_set_key(CANCEL_KEYBINDING_PATH, "binding", "");
  }
  // There is no caller to hand the error to: a failure ends in the log.
  if (!bound) log_error("gnome cancel key", bound.error());
}

Outcome gnome_remove_keybindings() {
  Expected<std::vector<std::string>> list = read_list();
  if (!list) return fail(list.error());
  if (holds(*list, TOGGLE_KEYBINDING_PATH) || holds(*list, CANCEL_KEYBINDING_PATH)) {
    std::erase_if(*list, [](const std::string& path) {
      return path == TOGGLE_KEYBINDING_PATH || path == CANCEL_KEYBINDING_PATH;
    });
    // If the list can't be written, nothing is reset: a keybinding still listed keeps its command
    // and key.
    if (Outcome listed = write_list(*list); !listed) return listed;
  }
  for (std::string_view path : {TOGGLE_KEYBINDING_PATH, CANCEL_KEYBINDING_PATH}) {
    // Best effort: out of the list, a keybinding is no longer in force whatever it holds.
    (void)run_gsettings({"reset-recursively", keybinding(path)});
  }
  return {};
}

DesktopToolShortcut& gnome_shortcut() {
  static DesktopToolShortcut& backend = make_immortal<DesktopToolShortcut>(
      DesktopToolShortcut::Tools{.backend = ShortcutBackend::Gnome,
                                 .arm_thread = "gnome cancel key",
                                 .arm_cancel_key = gnome_arm_cancel_key,
                                 .set_shortcut = gnome_set_shortcut});
  return backend;
}

}  // namespace qb
