/*
 * Translates between the audio layer's devices and the ids and labels that the pages and settings
 * hold. An id joins the host and the device's own name, so it can be split again to reach the
 * device. Listing turns each device into an item, then filters, marks the default and orders the
 * items in a separate step that needs no audio hardware; a saved choice is looked up in that list.
 */
#include "mic/microphones.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/lib.h"

namespace qb {
namespace {

// The default flag stays false here; microphone_list sets it by comparing ids.
MicListItem list_item(const audio::Device& device) {
  return {microphone_id(device), device_label(device), false};
}

}  // namespace

void to_json(nlohmann::json& json, const MicListItem& item) {
  json = {{"id", item.id}, {"label", item.label}, {"isDefault", item.is_default}};
}

std::string microphone_list_json(const std::vector<MicListItem>& list) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const MicListItem& item : list) {
    items.push_back({{"id", item.id}, {"label", item.label}, {"isDefault", item.is_default}});
  }
  // The replace handler puts U+FFFD in place of invalid UTF-8; the library's default handler would
  // throw on a device name with such bytes.
  return items.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string microphone_id(audio::HostKind host, std::string_view name) {
  // Without this check a nameless device would get the bare prefix as its id, and microphone_list
  // could not recognise and drop it.
  if (name.empty()) return "";
  std::string id = host == audio::HostKind::Alsa ? "alsa:" : "pulseaudio:";
  id.append(name);
  return id;
}

std::string microphone_id(const audio::Device& device) {
  return microphone_id(device.host(), device.name());
}

std::optional<MicrophoneAddress> parse_microphone_id(std::string_view id) {
  // Only the first colon separates, since the device's name may hold more: "alsa:hw:1,0" is split
  // into "alsa" and "hw:1,0".
  size_t colon = id.find(':');
  if (colon == std::string_view::npos || colon + 1 == id.size()) return std::nullopt;
  std::string_view host = id.substr(0, colon);
  for (audio::HostKind kind : {audio::HostKind::Alsa, audio::HostKind::PulseAudio}) {
    if (equals_ignoring_ascii_case(host, audio::host_name(kind))) {
      return MicrophoneAddress{kind, std::string(id.substr(colon + 1))};
    }
  }
  return std::nullopt;
}

std::string device_label(audio::HostKind host, std::string_view name,
                         const std::optional<std::string>& description) {
  if (host == audio::HostKind::PulseAudio) {
    return utf8_lossy(description ? *description : name);
  }
  if (description) {
    std::string_view first = *description;
    // Without a line break find() gives npos and the whole text is kept. "USB Mic\r\nDirect" gives
    // "USB Mic"; an empty first line falls back to the name.
    first = first.substr(0, first.find('\n'));
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    if (!first.empty()) return std::string(first);
  }
  return std::string(name);
}

std::string device_label(const audio::Device& device) {
  return device_label(device.host(), device.name(), device.description());
}

std::unique_ptr<audio::Host> audio_host() {
  if (auto alsa = audio::open_host(audio::HostKind::Alsa)) return std::move(*alsa);
  return audio::default_host();
}

// Works in three steps: filter the devices, add the default if it is missing, move it to the
// front. Devices A, B, C, B with C as default give C, A, B.
std::vector<MicListItem> microphone_list(const std::vector<MicListItem>& devices,
                                         const std::optional<MicListItem>& default_device) {
  static constexpr std::string_view kMonitorSuffix = ".monitor";
  static constexpr std::string_view kMonitorLabel = "Monitor of ";
  std::string default_id = default_device ? default_device->id : "";
  std::vector<MicListItem> list;
  for (const MicListItem& device : devices) {
    std::string_view id = device.id;
    bool monitor = (id.size() >= kMonitorSuffix.size() &&
                    id.substr(id.size() - kMonitorSuffix.size()) == kMonitorSuffix) ||
                   device.label.starts_with(kMonitorLabel);
    bool repeated = std::any_of(list.begin(), list.end(),
                                [&](const MicListItem& item) { return item.id == device.id; });
    // The first of several items with one id is kept, with its label.
    if (monitor || device.id.empty() || repeated) continue;
    list.push_back({device.id, device.label, default_device && device.id == default_id});
  }
  if (default_device && std::none_of(list.begin(), list.end(), [&](const MicListItem& item) {
        return item.id == default_id;
      })) {
    // Reached when the host did not list its default device or the loop above left it out, for
    // example as a monitor.
    list.push_back({default_id, default_device->label, true});
  }
  // The stable form keeps the remaining devices in the host's order.
  std::stable_partition(list.begin(), list.end(),
                        [](const MicListItem& item) { return item.is_default; });
  return list;
}

std::vector<MicListItem> list_microphones() {
  auto host = audio::default_host();
  if (!host) return {};
  std::optional<MicListItem> default_device;
  if (auto device = host->default_input_device()) default_device = list_item(*device);
  std::vector<MicListItem> devices;
  // If the devices cannot be listed, a known default device still makes a list of one.
  if (auto listed = host->input_devices()) {
    for (const audio::Device& device : *listed) devices.push_back(list_item(device));
  }
  return microphone_list(devices, default_device);
}

std::optional<MicListItem> find_microphone(const MicChoice& choice,
                                           const std::vector<MicListItem>& list) {
  auto by_id = std::find_if(list.begin(), list.end(),
                            [&](const MicListItem& item) { return item.id == choice.id; });
  if (by_id != list.end()) return *by_id;
  // An empty label would match the first device that has no label. A match by label returns the
  // listed item, so its id can differ from the saved one.
  if (choice.label.empty()) return std::nullopt;
  auto by_label = std::find_if(list.begin(), list.end(),
                               [&](const MicListItem& item) { return item.label == choice.label; });
  if (by_label != list.end()) return *by_label;
  return std::nullopt;
}

}  // namespace qb
