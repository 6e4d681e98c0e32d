#pragma once
// The chimes at the start, stop and cancel of a recording: two short tones each, made when
// played at the rate of the default output device. Each chime plays on a thread of its own;
// one that cannot play only leaves a line on standard error.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/expected.h"
#include "platform/audio/audio.h"

namespace qb {

enum class Chime : uint8_t { Start = 0, Stop = 1, Cancel = 2 };

struct Tone {
  float frequency;  // Hz
  float seconds;
};

struct ChimeTones {
  Tone first;
  Tone second;
  float amplitude;  // peak, 1.0 = full scale
};

// Indexed by Chime.
inline constexpr std::array<ChimeTones, 3> CHIME_TONES{{
    {{659.25f, 0.06f}, {987.77f, 0.10f}, 0.15f},  // Start: rising
    {{987.77f, 0.06f}, {659.25f, 0.10f}, 0.15f},  // Stop: falling
    {{349.23f, 0.06f}, {261.63f, 0.12f}, 0.11f},  // Cancel: low and falling
}};

// The chime's mono samples at `sample_rate`: each tone rises from 0 to the amplitude in
// 12 ms, then falls in a straight line to its end; 20 ms of silence follow the second tone.
// Counted in 32-bit float throughout (double precision would give one sample fewer).
std::vector<float> chime_clip(Chime chime, uint32_t sample_rate);

// How long a clip of `samples` takes at `sample_rate`, whole milliseconds, plus a margin
// for the output to drain.
std::chrono::milliseconds chime_wait(size_t samples, uint32_t sample_rate);

// What the output callback reads: the finished clip and the frame it plays next, shared
// with the playing thread.
struct ChimeOutput {
  std::shared_ptr<const std::vector<float>> clip;
  std::shared_ptr<std::atomic<size_t>> position;
  uint16_t channels = 1;
};

// Fills interleaved frames of `output.channels` samples (a last, shorter run counts as a
// frame) with the clip's next samples, the same in every channel, and silence past its end.
// Real-time safe: no allocation, no lock; one atomic increment per frame.
void fill_chime_output(const ChimeOutput& output, std::span<float> buffer);
void fill_chime_output(const ChimeOutput& output, std::span<int32_t> buffer);
void fill_chime_output(const ChimeOutput& output, std::span<int16_t> buffer);

// Plays the chime on the host's default output device in its default configuration and
// returns once it is over. The failure texts: "no speakers", "speaker format {}" with the
// format's name, or the audio layer's own error.
Outcome play_chime_on(audio::Host& host, Chime chime);

// play_chime_on the program's audio host; "no speakers" when there is none.
Outcome play_chime(Chime chime);

// Thread body: plays the chime, a failure logged under "chime".
void chime_thread(Chime chime);

// Plays the chime on a thread of its own and returns at once.
void spawn_chime(Chime chime);

// The output stream's error callback: logs the error under "speaker error".
void report_speaker_error(const std::string& error);

}  // namespace qb
