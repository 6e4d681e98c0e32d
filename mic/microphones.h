#pragma once
// The program's view of the input devices: their ids and labels, the list the pages choose
// from, finding the chosen microphone again, and starting a capture on it.
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "base/channel.h"
#include "mic/capture.h"
#include "platform/audio/audio.h"

namespace qb {

// One device offered to the pages, sent as {"id", "label", "isDefault"}.
struct MicListItem {
  std::string id;
  std::string label;
  bool is_default = false;
  bool operator==(const MicListItem&) const = default;
};
void to_json(nlohmann::json& json, const MicListItem& item);
// The list as the pages read it: a compact JSON array whose items keep the record's field
// order, {"id", "label", "isDefault"}.
std::string microphone_list_json(const std::vector<MicListItem>& list);

// A MicrophoneId read back: the host and the device's id text.
struct MicrophoneAddress {
  audio::HostKind host;
  std::string name;
};

// "alsa:" or "pulseaudio:" followed by the id text; empty when the id text is empty.
std::string microphone_id(audio::HostKind host, std::string_view name);
std::string microphone_id(const audio::Device& device);

// Splits at the first ":" and compares the host without regard to ASCII case. None for a
// text without ":", an unknown host or an empty id text.
std::optional<MicrophoneAddress> parse_microphone_id(std::string_view id);

// ALSA: the description's first line, else the PCM name. PulseAudio: the description, else
// the source name, with bytes that are not UTF-8 replaced by U+FFFD.
std::string device_label(audio::HostKind host, std::string_view name,
                         const std::optional<std::string>& description);
std::string device_label(const audio::Device& device);

// The host for capture and playback of the default device: ALSA when its configuration
// loads, else PulseAudio when a server answers; none when neither works.
std::unique_ptr<audio::Host> audio_host();

// The recording devices of the layer's default host, monitors and repeated ids left out,
// the default device first.
std::vector<MicListItem> list_microphones();

// The list from the host's devices in its order (is_default ignored) and its default device.
std::vector<MicListItem> microphone_list(const std::vector<MicListItem>& devices,
                                         const std::optional<MicListItem>& default_device);

// The first item with the choice's id, else (when the label is not empty) with its label.
std::optional<MicListItem> find_microphone(const MicChoice& choice,
                                           const std::vector<MicListItem>& list);

// The mic setting; none before the application runs or when none is chosen.
std::optional<MicChoice> chosen_microphone();

// Captures the chosen microphone when it is listed and not the default device; when that
// fails (logged) or otherwise, the default input device.
CaptureStart start_chosen_capture(Sender<AudioChunk> audio, const CaptureTimings& timings = {});

}  // namespace qb
