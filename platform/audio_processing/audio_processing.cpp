/*
 * Wraps a WebRTC audio processor for one mono capture stream. Creation configures the processor
 * step by step and stops at the first error, so an engine exists only if each step succeeded.
 * Frames then go straight through the processor. In analog mode each frame is bracketed by two
 * level calls: the applied level goes in before processing and the recommended one is read after
 * it.
 */
#include "platform/audio_processing/audio_processing.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <charconv>
#include <utility>

namespace qb {

namespace {

// libwebrtc-audio-processing 0.3 has only the first-generation gain control,
// so the wanted behaviour (5 dB headroom, an initial digital gain of 15 dB and
// an input-volume controller) is approached with its own knobs.
constexpr int TARGET_LEVEL_DBFS = 5;     // peak target 5 dB below full scale
constexpr int COMPRESSION_GAIN_DB = 15;  // gain the compressor may give quiet speech
constexpr int ANALOG_LEVEL_MIN = 0;
constexpr int ANALOG_LEVEL_MAX = 255;
constexpr int FAR_END_RATE = 16000;  // declared only; no far-end audio is ever given

Failure<std::string> failed(const char* step, int code) {
  return fail(std::string(step) + " failed: " + AudioProcessingEngine::error_text(code));
}

}  // namespace

// Unlisted codes keep their number, so -99 reads "unknown error (-99)".
std::string AudioProcessingEngine::error_text(int code) {
  using E = webrtc::AudioProcessing::Error;
  const char* name = "unknown error";
  switch (code) {
    case E::kNoError: name = "no error"; break;
    case E::kUnspecifiedError: name = "unspecified error"; break;
    case E::kCreationFailedError: name = "creation failed"; break;
    case E::kUnsupportedComponentError: name = "unsupported component"; break;
    case E::kUnsupportedFunctionError: name = "unsupported function"; break;
    case E::kNullPointerError: name = "null pointer"; break;
    case E::kBadParameterError: name = "bad parameter"; break;
    case E::kBadSampleRateError: name = "bad sample rate"; break;
    case E::kBadDataLengthError: name = "bad data length"; break;
    case E::kBadNumberChannelsError: name = "bad number of channels"; break;
    case E::kFileError: name = "file error"; break;
    case E::kStreamParameterNotSetError: name = "stream parameter not set"; break;
    case E::kNotEnabledError: name = "not enabled"; break;
    case E::kBadStreamParameterWarning: name = "bad stream parameter"; break;
  }
  // A 32-bit int needs at most 11 characters, so the conversion fits. No terminator is written,
  // which is why the string is built from the range up to the end pointer.
  char number[16];
  const auto end = std::to_chars(number, number + sizeof number, code).ptr;
  return std::string(name) + " (" + std::string(number, end) + ")";
}

// Keeps the WebRTC types out of the header. The one stream format describes both input and output,
// so process neither resamples nor changes the channel count.
struct AudioProcessingEngine::Impl {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  webrtc::StreamConfig stream{RATE, 1};
};

Expected<AudioProcessingEngine> AudioProcessingEngine::create(GainMode mode) {
  const bool analog = mode == GainMode::AnalogLevel;
  // The "experimental" gain control is the engine's input-volume controller:
  // it recommends analog levels and adapts a digital gain on top. Without a
  // level to steer it would only attenuate, so the digital mode goes without.
  webrtc::Config config;
  // This option is handed over when the processor is created, so the mode must be known before
  // that point.
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(analog));
  auto impl = std::make_unique<Impl>();
  impl->apm.reset(webrtc::AudioProcessing::Create(config));
  if (!impl->apm) return fail("creating the audio processing failed");
  webrtc::AudioProcessing& apm = *impl->apm;

  // The order is capture input, capture output, far-end input, far-end output.
  const webrtc::ProcessingConfig formats = {{impl->stream, impl->stream,
                                             webrtc::StreamConfig(FAR_END_RATE, 1),
                                             webrtc::StreamConfig(FAR_END_RATE, 1)}};
  // Success is zero, so any other value enters the branch. Returning early also destroys the
  // half-configured processor through impl.
  if (int e = apm.Initialize(formats)) return failed("initialising the audio processing", e);
  if (int e = apm.high_pass_filter()->Enable(true)) return failed("high-pass filter", e);
  if (int e = apm.noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh))
    return failed("noise suppression level", e);
  if (int e = apm.noise_suppression()->Enable(true)) return failed("noise suppression", e);

  webrtc::GainControl& gain = *apm.gain_control();
  if (int e = gain.set_mode(analog ? webrtc::GainControl::kAdaptiveAnalog
                                   : webrtc::GainControl::kAdaptiveDigital))
    return failed("gain control mode", e);
  // The limits give the range of the caller's volume, and digital mode exchanges no volume.
  if (analog) {
    if (int e = gain.set_analog_level_limits(ANALOG_LEVEL_MIN, ANALOG_LEVEL_MAX))
      return failed("gain control level limits", e);
  }
  // The target is passed as a positive distance below full scale: 5 means -5 dBFS.
  if (int e = gain.set_target_level_dbfs(TARGET_LEVEL_DBFS))
    return failed("gain control target", e);
  if (int e = gain.set_compression_gain_db(COMPRESSION_GAIN_DB))
    return failed("gain control compression", e);
  // The limiter holds peaks at the target when the compression gain would push them above it.
  if (int e = gain.enable_limiter(true)) return failed("gain control limiter", e);
  if (int e = gain.Enable(true)) return failed("gain control", e);
  return AudioProcessingEngine(std::move(impl), mode);
}

AudioProcessingEngine::AudioProcessingEngine(std::unique_ptr<Impl> impl, GainMode mode)
    : impl_(std::move(impl)), mode_(mode) {}
// The moves and the destructor are defaulted here, where Impl is complete, because unique_ptr must
// be able to delete it. A moved-from engine holds a null impl_ and must not process frames or
// exchange levels.
AudioProcessingEngine::AudioProcessingEngine(AudioProcessingEngine&&) noexcept = default;
AudioProcessingEngine& AudioProcessingEngine::operator=(AudioProcessingEngine&&) noexcept = default;
AudioProcessingEngine::~AudioProcessingEngine() = default;

int AudioProcessingEngine::process(std::span<const float, FRAME_SAMPLES> in,
                                   std::span<float, FRAME_SAMPLES> out) {
  // WebRTC takes one pointer per channel, so mono needs arrays of one. The spans' fixed extent
  // guarantees the 480 samples that 10 ms at 48 kHz requires.
  const float* source[] = {in.data()};
  float* destination[] = {out.data()};
  return impl_->apm->ProcessStream(source, impl_->stream, impl_->stream, destination);
}

// In analog mode this must come before every process call, even if the level is unchanged; WebRTC
// otherwise reports that a stream parameter is not set.
void AudioProcessingEngine::set_applied_level(int level) {
  impl_->apm->gain_control()->set_stream_analog_level(level);
}

int AudioProcessingEngine::recommended_level() {
  return impl_->apm->gain_control()->stream_analog_level();
}

}  // namespace qb
