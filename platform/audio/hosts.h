#pragma once
// The layer's two hosts; reached through open_host and default_host.
#include <memory>

#include "platform/audio/audio.h"

namespace qb::audio {

Expected<std::unique_ptr<Host>> open_alsa_host();
Expected<std::unique_ptr<Host>> open_pulse_host();

}  // namespace qb::audio
