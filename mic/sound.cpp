/*
 * Synthesizes a two-tone clip at the output's sample rate and plays it through a callback stream.
 * chime_clip computes the samples up front, so the real-time callback only converts and copies
 * them. The callback holds the clip and an atomic play position through ChimeOutput's shared
 * pointers. play_chime_on blocks for the clip's calculated duration, since nothing signals its
 * end; spawn_chime moves that wait to a separate thread, where a failure can only be logged.
 */
#include "mic/sound.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "mic/microphones.h"

namespace qb {
namespace {

using namespace std::chrono_literals;

constexpr float kRiseSeconds = 0.012f;
constexpr float kTrailingSilenceSeconds = 0.02f;
constexpr float kTwoPi = 6.2831855f;
constexpr auto kDrainMargin = 80ms;

// Samples in `seconds` at `rate`, the fraction dropped; the float product matters.
size_t samples_in(float seconds, float rate) {
  // At 48000 Hz, 0.06f gives 2880 samples: the exact product lies just below 2880 and rounds up to
  // it in float, while a double would be cut to 2879.
  float count = seconds * rate;
  return count > 0.0f ? static_cast<size_t>(count) : 0;
}

void append_tone(std::vector<float>& clip, const Tone& tone, float amplitude, float rate,
                 size_t rise) {
  size_t n = samples_in(tone.seconds, rate);
  // The 1 only keeps the divisor nonzero: a tone no longer than the rise ends before the falling
  // branch is reached. At 48 kHz a 0.06 s tone has n = 2880 and rise = 576, so fall = 2304.
  size_t fall = n > rise ? n - rise : 1;
  float step = tone.frequency * kTwoPi;
  for (size_t i = 0; i < n; ++i) {
    float envelope = i < rise ? amplitude * static_cast<float>(i) / static_cast<float>(rise)
                              : amplitude * (1.0f - static_cast<float>(i - rise) /
                                                        static_cast<float>(fall));
    // The phase restarts at 0 for each tone and the envelope is close to 0 at the join, so the
    // waveform does not jump where the frequency changes.
    clip.push_back(std::sin(static_cast<float>(i) / rate * step) * envelope);
  }
}

// One clip sample in the output's sample type.
template <class T>
T convert(float s);

template <>
float convert<float>(float s) {
  return s;
}

// Scaled by 2^31 and truncated; out of range saturates, NaN gives 0.
template <>
int32_t convert<int32_t>(float s) {
  float x = s * 2147483648.0f;
  // NaN fails both comparisons below, so it has to be caught before the cast, which would be
  // undefined for it.
  if (std::isnan(x)) return 0;
  // 2^31 - 1 has no exact float, so the test is against 2^31 itself; a full-scale 1.0 ends here.
  if (x >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (x <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(x);
}

// Scaled by 32767, clamped and truncated; NaN gives 0.
template <>
int16_t convert<int16_t>(float s) {
  float x = s * 32767.0f;
  if (std::isnan(x)) return 0;
  // std::clamp would let NaN through to the cast, hence the test above. A sample of -1.0 becomes
  // -32767.
  return static_cast<int16_t>(std::clamp(x, -32768.0f, 32767.0f));
}

// Advances the shared position once per frame, not per sample, so the speed does not depend on the
// channel count. With 2 channels, a buffer of 5 samples uses three clip samples, the last written
// once.
template <class T>
void fill(const ChimeOutput& output, std::span<T> buffer) {
  const std::vector<float>& clip = *output.clip;
  // A step of 0 would keep the loop below on the same frame forever.
  size_t channels = std::max<size_t>(output.channels, 1);
  for (size_t frame = 0; frame < buffer.size(); frame += channels) {
    // Relaxed order is enough: the counter publishes no other data, and the clip is complete
    // before the callback exists.
    size_t p = output.position->fetch_add(1, std::memory_order_relaxed);
    T value = convert<T>(p < clip.size() ? clip[p] : 0.0f);
    size_t end = std::min(frame + channels, buffer.size());
    std::ranges::fill(buffer.subspan(frame, end - frame), value);
  }
}

// The output callback that fills buffers of `format` (an output format).
audio::OutputCallback chime_filler(audio::SampleFormat format, ChimeOutput output) {
  switch (format) {
    case audio::SampleFormat::F32:
      return [output](const audio::OutputBuffer& b) { fill_chime_output(output, b.as<float>()); };
    case audio::SampleFormat::I32:
      return [output](const audio::OutputBuffer& b) { fill_chime_output(output, b.as<int32_t>()); };
    default:
      return [output](const audio::OutputBuffer& b) { fill_chime_output(output, b.as<int16_t>()); };
  }
}

}  // namespace

std::vector<float> chime_clip(Chime chime, uint32_t sample_rate) {
  // The enumerator's value is the index and is not range-checked, so a new Chime needs its row at
  // the matching position.
  const ChimeTones& tones = CHIME_TONES[static_cast<size_t>(chime)];
  float rate = static_cast<float>(sample_rate);
  size_t rise = samples_in(kRiseSeconds, rate);
  std::vector<float> clip;
  // The same lengths are produced below, so the vector does not reallocate. Start at 48 kHz: 2880
  // + 4800 + 960 = 8640 samples.
  clip.reserve(samples_in(tones.first.seconds, rate) + samples_in(tones.second.seconds, rate) +
               samples_in(kTrailingSilenceSeconds, rate));
  append_tone(clip, tones.first, tones.amplitude, rate, rise);
  append_tone(clip, tones.second, tones.amplitude, rate, rise);
  clip.resize(clip.size() + samples_in(kTrailingSilenceSeconds, rate), 0.0f);
  return clip;
}

std::chrono::milliseconds chime_wait(size_t samples, uint32_t sample_rate) {
  if (sample_rate == 0) return kDrainMargin;
  // 8640 samples at 48000 Hz last 180 ms, which makes the wait 260 ms. Dividing first would lose
  // everything below a whole second.
  return std::chrono::milliseconds(samples * 1000 / sample_rate) + kDrainMargin;
}

void fill_chime_output(const ChimeOutput& output, std::span<float> buffer) { fill(output, buffer); }
void fill_chime_output(const ChimeOutput& output, std::span<int32_t> buffer) {
  fill(output, buffer);
}
void fill_chime_output(const ChimeOutput& output, std::span<int16_t> buffer) {
  fill(output, buffer);
}

Outcome play_chime_on(audio::Host& host, Chime chime) {
  std::optional<audio::Device> device = host.default_output_device();
  if (!device) return fail("no speakers");
  Expected<audio::DeviceConfig> config = host.default_output_config(*device);
  if (!config) return fail(config.error());
  // chime_filler treats whatever is neither F32 nor I32 as 16-bit, so other formats must be
  // refused before they reach it.
  if (!audio::is_output_format(config->format)) {
    return fail("speaker format " + std::string(audio::format_name(config->format)));
  }
  auto clip = std::make_shared<const std::vector<float>>(chime_clip(chime, config->sample_rate));
  // Taken now because the clip is moved away next, while the buffer size and the wait still need
  // its length.
  size_t length = clip->size();
  ChimeOutput output{std::move(clip), std::make_shared<std::atomic<size_t>>(0), config->channels};
  // The output's buffer holds the whole clip, so the chime plays from its first fill: a busy
  // machine that wakes the output thread late cannot break it up with gaps of silence.
  const auto delivery = static_cast<uint32_t>((length + audio::DELIVERIES_PER_BUFFER - 1) /
                                              audio::DELIVERIES_PER_BUFFER);
  // `delivery` is rounded up, so DELIVERIES_PER_BUFFER deliveries hold at least `length` frames.
  auto stream = host.build_output_stream(
      *device, {config->channels, config->sample_rate, delivery},
      config->format, chime_filler(config->format, std::move(output)), report_speaker_error);
  if (!stream) return fail(stream.error());
  if (Outcome started = (*stream)->start(); !started) return started;
  // The stream must stay in scope during this sleep; destroying it earlier would cut the chime
  // short.
  std::this_thread::sleep_for(chime_wait(length, config->sample_rate));
  return {};  // dropping the stream stops the output
}

Outcome play_chime(Chime chime) {
  std::unique_ptr<audio::Host> host = audio_host();
  if (!host) return fail("no speakers");
  return play_chime_on(*host, chime);
}

void chime_thread(Chime chime) {
  if (Outcome played = play_chime(chime); !played) log_error("chime", played.error());
}

void spawn_chime(Chime chime) {
  // Captured by value, as the caller may have returned before the thread runs.
  spawn_thread("chime", [chime] { chime_thread(chime); });
}

void report_speaker_error(const std::string& error) { log_error("speaker error", error); }

}  // namespace qb
