/*
 * Reads and sets the system's input level by running the sound server's command line tools, wpctl
 * first and pactl when wpctl fails. Each run yields its output as text or nothing, and small
 * parsers turn that text into a fraction and a mute flag. It also keeps the name of the microphone
 * last recorded as silent, shared behind a guard, and chooses the problem texts for it.
 */
#include "mic/micvol.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "app/i18n.h"
#include "base/immortal.h"
#include "base/lib.h"
#include "base/log.h"
#include "base/process.h"
#include "base/thread.h"

namespace qb {
namespace {

using namespace std::chrono_literals;

// Applies to each tool run, so one call that runs several tools can block for longer.
constexpr auto kToolTimeLimit = 10s;

// The whole text as a 32-bit float; none when any of it is not part of the number.
std::optional<float> parse_f32(std::string_view text) {
  float value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars ignores the locale and may stop early, so the end is compared too: "0.5x" gives
  // none, as do an empty text and a leading space.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// wpctl takes the fraction with two decimals: "0.50".
std::string wpctl_level(float level) { return format_fixed(level, 2); }

// pactl takes whole percents: "50%".
std::string pactl_level(float level) { return format_fixed(std::round(level * 100.0f), 0) + "%"; }

}  // namespace

Guarded<std::optional<std::string>>& SILENT_MIC = make_immortal<Guarded<std::optional<std::string>>>();

std::optional<std::string> run_command_output(std::string_view program,
                                              const std::vector<std::string>& args) {
  // The C locale keeps the tools' output untranslated; parse_pactl_mute looks for the English
  // "yes".
  ProgramRun run{.argv = {std::string(program)},
                 .env = environment_with({{"LC_ALL", "C"}}),
                 .timeout = kToolTimeLimit};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  ProgramResult result = run_program(run);
  if (!result.succeeded()) return std::nullopt;
  return utf8_lossy(result.out);
}

InputLevel parse_wpctl_volume(std::string_view output) {
  // "Volume: 0.50 [MUTED]" gives 0.5 and muted. Muted is set to false when the mark is absent, not
  // left unknown.
  std::vector<std::string_view> words = split_unicode_whitespace(output);
  InputLevel level;
  if (words.size() >= 2) level.volume = parse_f32(words[1]);
  level.muted = output.find("[MUTED]") != std::string_view::npos;
  return level;
}

std::optional<float> parse_pactl_volume(std::string_view output) {
  size_t first = output.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(first + 1);
  // Takes the text between the first two slashes, which is the first channel's percentage:
  // "front-left: 32768 / 50% / -18.06 dB" gives "50%", then 0.5.
  std::string percent = trim_unicode(rest.substr(0, rest.find('/')));
  while (!percent.empty() && percent.back() == '%') percent.pop_back();
  std::optional<float> value = parse_f32(percent);
  if (!value) return std::nullopt;
  return *value / 100.0f;
}

bool parse_pactl_mute(std::string_view output) {
  return output.find("yes") != std::string_view::npos;
}

InputLevel read_input_level() {
  if (auto answer = run_command_output("wpctl", {"get-volume", "@DEFAULT_AUDIO_SOURCE@"})) {
    // Once wpctl succeeds its answer stands, even if no volume could be parsed from it.
    return parse_wpctl_volume(*answer);
  }
  // Volume and mute come from separate runs, so one can be known while the other stays empty.
  InputLevel level;
  if (auto answer = run_command_output("pactl", {"get-source-volume", "@DEFAULT_SOURCE@"})) {
    level.volume = parse_pactl_volume(*answer);
  }
  if (auto answer = run_command_output("pactl", {"get-source-mute", "@DEFAULT_SOURCE@"})) {
    level.muted = parse_pactl_mute(*answer);
  }
  return level;
}

void set_input_level(float level) {
  // Adding 0 turns -0 into 0: "-0.00" or "-0%" would be a relative change to the tools.
  level = std::clamp(level, 0.0f, 1.0f) + 0.0f;
  bool changed;
  // This run only tests whether wpctl works. If it does but the change then fails, pactl is not
  // tried; the failure is logged.
  if (run_command_output("wpctl", {"status"})) {
    changed = run_command_output("wpctl", {"set-volume", "@DEFAULT_AUDIO_SOURCE@",
                                           wpctl_level(level)}).has_value();
  } else {
    changed = run_command_output("pactl", {"set-source-volume", "@DEFAULT_SOURCE@",
                                           pactl_level(level)}).has_value();
  }
  if (!changed) log_error("input level", "Could not change the microphone level.");
}

void input_level_thread(int level) {
  // Maps 0 to 255 onto 0 to 1: 128 gives about 0.502, sent as "0.50" or "50%".
  set_input_level(static_cast<float>(std::clamp(level, 0, 255)) / 255.0f);
}

void start_input_level_change(int level) {
  // The tools can block for seconds, so the caller does not wait for them.
  spawn_thread("input level", [level] { input_level_thread(level); });
}

void set_silent_mic(std::optional<std::string> name) { SILENT_MIC.set(std::move(name)); }

std::optional<std::string> silent_mic() { return SILENT_MIC.get(); }

MicProblemTexts mic_problem_texts(std::string_view name, bool muted) {
  std::string title_key = muted ? "desktop.mic.muted.title" : "desktop.mic.silent.title";
  std::string text_key = muted ? "desktop.mic.muted.text" : "desktop.mic.silent.text";
  MicProblemTexts texts{.title = translate(title_key)};
  // The key with "Named" added belongs to the text that has a place for the name; an empty name
  // uses the plain key.
  texts.text = name.empty() ? translate(text_key)
                            : translate(text_key + "Named", {{"name", std::string(name)}});
  return texts;
}

}  // namespace qb
