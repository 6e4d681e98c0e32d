#pragma once
// The status of the microphone in use, as the pages show it: its name, the system input
// level and mute, and the problem recorded when it was last found silent.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "mic/microphones.h"
#include "mic/micvol.h"
#include "platform/shell/shell.h"

namespace qb {

// The "kind" of a microphone problem.
constexpr std::string_view fmt_silent_kind() { return "Silent"; }

// The microphone shown: the listed device of the choice (same id, else same label), else
// the default device; none when neither is listed.
std::optional<MicListItem> shown_microphone(const std::vector<MicListItem>& devices,
                                            const std::optional<MicChoice>& chosen);

// MicInfo of a shown microphone: {"found": true, "muted", "name", "problem", "volume"}.
// `silent` is the name in SILENT_MIC, which the problem's text names.
shell::Json mic_info(const MicListItem& shown, const InputLevel& level,
                     const std::optional<std::string>& silent);

// MicInfo of the chosen or default microphone, {"found": false} without one. Lists the
// devices and runs the sound server's tools: a blocking job, never on the main thread.
shell::Json mic_info_task();

}  // namespace qb
