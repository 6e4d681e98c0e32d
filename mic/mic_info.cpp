/*
 * Builds the status object the pages show for a microphone. The task picks the device from the
 * list and the setting, then combines its label with the system input level and the recorded
 * silent microphone; values that could not be read become null.
 */
#include "mic/mic_info.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "app/i18n.h"

namespace qb {
namespace {

// Volume × 100 to the nearest whole number, halves away from zero; null when absent or
// not finite.
shell::Json percent_of(const std::optional<float>& volume) {
  if (!volume) return nullptr;
  const float percent = std::round(*volume * 100.0f);
  // Checked after the multiplication, so an overflow is caught as well as NaN. A volume of 0.426
  // gives 43.
  if (!std::isfinite(percent)) return nullptr;
  return static_cast<double>(percent);
}

shell::Json optional_json(const std::optional<bool>& value) {
  return value ? shell::Json(*value) : shell::Json(nullptr);
}

}  // namespace

std::optional<MicListItem> shown_microphone(const std::vector<MicListItem>& devices,
                                            const std::optional<MicChoice>& chosen) {
  if (chosen) {
    // A chosen microphone that is not listed falls through to the default device.
    if (auto found = find_microphone(*chosen, devices)) return found;
  }
  for (const MicListItem& device : devices) {
    if (device.is_default) return device;
  }
  return std::nullopt;
}

shell::Json mic_info(const MicListItem& shown, const InputLevel& level,
                     const std::optional<std::string>& silent) {
  shell::Json problem = nullptr;
  if (silent) {
    // An unknown mute state gets the texts for a silent microphone, not a muted one.
    const MicProblemTexts texts = mic_problem_texts(*silent, level.muted.value_or(false));
    problem = {{"kind", fmt_silent_kind()}, {"title", texts.title}, {"text", texts.text}};
  }
  return {
      {"found", true},
      {"name", shown.label.empty() ? translate("desktop.mic.default") : shown.label},
      {"volume", percent_of(level.volume)},
      {"muted", optional_json(level.muted)},
      {"problem", std::move(problem)},
  };
}

shell::Json mic_info_task() {
  const std::optional<MicListItem> shown = shown_microphone(list_microphones(), chosen_microphone());
  // Returns before any sound tool is run.
  if (!shown) return {{"found", false}};
  return mic_info(*shown, read_input_level(), silent_mic());
}

}  // namespace qb
