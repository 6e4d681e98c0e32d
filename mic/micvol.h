#pragma once
// The sound server's input level (volume and mute of the default source) through the
// command-line tools wpctl and pactl, the record of the microphone last found silent, and
// the texts that explain a silent or muted microphone.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"

namespace qb {

// The default source's state; a value the tools did not give is absent.
struct InputLevel {
  std::optional<float> volume;  // 1.0 is 100 %; above 1.0 when the source is amplified
  std::optional<bool> muted;
};

// Runs a sound-server tool found on the PATH with `args`, standard input empty, under
// LC_ALL=C (pactl translates its answers otherwise) and a 10 s time limit. Its standard
// output, invalid UTF-8 replaced by U+FFFD, when it exited with status 0; none when it could
// not start, failed or timed out. Logs nothing. Blocks: never on the GTK main thread.
std::optional<std::string> run_command_output(std::string_view program,
                                              const std::vector<std::string>& args);

// "wpctl get-volume" answers such as "Volume: 0.40 [MUTED]": the second word as the volume,
// muted when "[MUTED]" appears (so never absent here).
InputLevel parse_wpctl_volume(std::string_view output);

// "pactl get-source-volume" answers such as "Volume: front-left: 26214 /  40% / -23.88 dB, ...":
// the percentage between the first two slashes as a fraction.
std::optional<float> parse_pactl_volume(std::string_view output);

// "pactl get-source-mute" answers such as "Mute: yes".
bool parse_pactl_mute(std::string_view output);

// Asks wpctl; when it gives no answer, pactl. Blocks while the tools run.
InputLevel read_input_level();

// Sets the default source's volume, `level` clamped to 0 … 1: through wpctl when it answers,
// else through pactl. A failed change is logged under "input level". Blocks.
void set_input_level(float level);

// Thread body: sets the input level to `level` / 255, `level` clamped to 0 … 255 first.
void input_level_thread(int level);

// Starts input_level_thread with `level` on a thread of its own and does not wait for it.
void start_input_level_change(int level);

// The name of the microphone whose last check or recording was silent.
extern Guarded<std::optional<std::string>>& SILENT_MIC;  // never destroyed

void set_silent_mic(std::optional<std::string> name);
std::optional<std::string> silent_mic();

struct MicProblemTexts {
  std::string title;
  std::string text;
};

// The translated title and explanation for a silent or muted microphone; the text names
// the microphone when `name` is not empty.
MicProblemTexts mic_problem_texts(std::string_view name, bool muted);

}  // namespace qb
