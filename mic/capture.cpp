/*
 * Finds the device for an optional microphone id, opens its input stream and passes every delivery
 * through convert_samples and downmix_to_mono into the audio channel. start_capture links the
 * caller to the capture thread with three channels: the thread reports once on the first, waits
 * for its stop on the second, and never sends on the third, whose closing tells that the thread is
 * done. The stream's callback takes over the thread's audio sender, so the stream has to be
 * dropped before the third channel closes. CaptureHandle keeps the caller's ends and uses them to
 * stop and wait.
 */
#include "mic/capture.h"

#include <algorithm>
#include <utility>

#include "app/i18n.h"
#include "base/log.h"
#include "base/thread.h"
#include "mic/microphones.h"

namespace qb {
namespace {

// Each divisor is 2 to the power of the sample's bits less one, so the lowest value gives exactly
// -1.0: -32768 becomes -1.0 and 32767 about 0.99997.
constexpr float kScale16 = 1.0f / 32768.0f;
constexpr float kScale24 = 1.0f / 8388608.0f;
constexpr float kScale32 = 1.0f / 2147483648.0f;

// Sample must be the type the buffer really holds; convert_samples picks it from the buffer's
// format.
template <class Sample, class Convert>
std::vector<float> convert_each(const audio::InputBuffer& buffer, Convert convert) {
  std::span<const Sample> samples = buffer.as<Sample>();
  std::vector<float> out(samples.size());
  std::transform(samples.begin(), samples.end(), out.begin(), convert);
  return out;
}

// The data callback: convert, mix down, send. A receiver that is gone just drops the chunk.
audio::DataCallback on_input_samples(Sender<AudioChunk> audio, size_t channels) {
  // The callback owns the sender, so the chunk channel stays open while the stream exists. The
  // channel count is copied because the callback outlives this call.
  return [audio = std::move(audio), channels](const audio::InputBuffer& buffer) {
    std::vector<float> samples = convert_samples(buffer);
    audio.send(downmix_to_mono(samples, channels));
  };
}

void report_microphone_error(const std::string& error) { log_error("microphone error", error); }

auto not_found() { return fail(translate("desktop.mic.notFound")); }

// The device of the given id, only ever one its host listed.
struct ChosenDevice {
  // Declared before the device, so it is destroyed after it.
  std::unique_ptr<audio::Host> host;
  audio::Device device;
  bool manage_volume;
};

// True when `id` is, byte for byte, the id of the default host's default input.
bool is_system_default(const std::string& id) {
  auto host = audio::default_host();
  // Without a default host or device the answer is false, and the capture leaves the system volume
  // alone.
  if (!host) return false;
  auto device = host->default_input_device();
  return device && microphone_id(*device) == id;
}

// Without an id this takes the default input, whose volume may be managed. With one, the id is
// split into host and name, and the device is looked up again among the inputs that host lists
// now, so a device that has gone gives the not-found text.
Expected<ChosenDevice> choose_device(const std::optional<std::string>& id) {
  if (!id) {
    auto host = audio_host();
    if (!host) return not_found();
    auto device = host->default_input_device();
    if (!device) return not_found();
    return ChosenDevice{std::move(host), std::move(*device), true};
  }
  auto address = parse_microphone_id(*id);
  if (!address) return not_found();
  auto host = audio::open_host(address->host);
  if (!host) return not_found();
  auto devices = (*host)->input_devices();
  if (!devices) return not_found();
  // When several inputs share a name, the first one listed is taken.
  auto match = std::find_if(devices->begin(), devices->end(), [&](const audio::Device& device) {
    return device.name() == address->name;
  });
  if (match == devices->end()) return not_found();
  // An explicitly chosen device still gets volume management when it happens to be the default
  // input.
  return ChosenDevice{std::move(*host), std::move(*match), is_system_default(*id)};
}

void capture_thread(Sender<AudioChunk> audio, Sender<CaptureReport> report,
                    Receiver<CaptureStop> stop, const std::optional<std::string>& id,
                    std::chrono::milliseconds tail_limit) {
  auto opened = open_microphone(std::move(audio), id);
  if (!opened) {
    report.send(fail(opened.error()));
    return;
  }
  // The info is copied into the report; `opened` stays here because it owns the running stream.
  report.send(opened->info);
  std::optional<CaptureStop> how = stop.recv();  // a message, or every sender gone
  // Without an instant, or when the stop senders are simply gone, the tail is skipped and the
  // stream dropped at once.
  if (how && how->recorded_until) {
    // The deadline counts from the arrival of the stop, not from the instant asked for: with a 500
    // ms limit the wait ends at the latest 500 ms from now.
    opened->stream->finish(*how->recorded_until, std::chrono::steady_clock::now() + tail_limit);
  }
  // Destroys the callback and the sender in it while the thread's finished sender is still alive,
  // so whoever waits for the end finds the chunk channel already closed.
  opened->stream.reset();
}

}  // namespace

std::vector<float> convert_samples(const audio::InputBuffer& buffer) {
  switch (buffer.format()) {
    case audio::SampleFormat::I16:
      return convert_each<int16_t>(buffer, [](int16_t x) { return static_cast<float>(x) * kScale16; });
    case audio::SampleFormat::U16:
      // Unsigned samples are centred on 32768: 0 gives -1.0, 32768 gives 0.0 and 65535 about
      // 0.99997.
      return convert_each<uint16_t>(
          buffer, [](uint16_t x) { return (static_cast<float>(x) - 32768.0f) * kScale16; });
    case audio::SampleFormat::I24:
      // 24-bit samples arrive widened to 32 bits with their own range kept, so they are scaled by
      // 2^23: -8388608 gives -1.0.
      return convert_each<int32_t>(buffer, [](int32_t x) { return static_cast<float>(x) * kScale24; });
    case audio::SampleFormat::I32:
      return convert_each<int32_t>(buffer, [](int32_t x) { return static_cast<float>(x) * kScale32; });
    case audio::SampleFormat::F32: {
      std::span<const float> samples = buffer.as<float>();
      return {samples.begin(), samples.end()};
    }
    default:
      return {};  // streams carry no other format
  }
}

std::vector<float> downmix_to_mono(std::span<const float> samples, size_t channels) {
  // This also covers a count of zero, which would otherwise divide by zero and never advance the
  // loop.
  if (channels < 2) return {samples.begin(), samples.end()};
  std::vector<float> mono;
  // Rounds up to leave room for a short last frame: 5 samples in 2 channels need 3 places.
  mono.reserve((samples.size() + channels - 1) / channels);
  for (size_t start = 0; start < samples.size(); start += channels) {
    size_t end = std::min(start + channels, samples.size());
    float sum = 0.0f;
    for (size_t i = start; i < end; ++i) sum += samples[i];
    // With 2 channels, 0.2, 0.4, 0.8 gives 0.3 and then 0.4, as the lone last sample is halved
    // too.
    mono.push_back(sum / static_cast<float>(channels));
  }
  return mono;
}

// 48000 Hz gives 960 frames; 1600 Hz would give 32 and is raised to 64.
uint32_t pulse_buffer_frames(uint32_t sample_rate) { return std::max(sample_rate / 50, 64u); }

Expected<OpenedMicrophone> open_microphone(Sender<AudioChunk> audio,
                                           const std::optional<std::string>& id) {
  auto chosen = choose_device(id);
  if (!chosen) return fail(chosen.error());
  audio::Host& host = *chosen->host;
  const audio::Device& device = chosen->device;
  // The rate stays 0 until the device's configuration has been read.
  CaptureInfo info{device_label(device), 0, chosen->manage_volume};

  auto config = host.default_input_config(device);
  if (!config) return fail("Microphone settings: " + config.error());
  info.capture_rate = config->sample_rate;
  // No buffer size is requested, except on PulseAudio just below.
  audio::StreamConfig stream_config{config->channels, config->sample_rate, std::nullopt};
  if (device.host() == audio::HostKind::PulseAudio) {
    stream_config.buffer_frames = pulse_buffer_frames(config->sample_rate);
  }
  // Refused before a stream is built, because convert_samples turns a format it does not handle
  // into empty chunks.
  if (!audio::is_stream_format(config->format)) {
    return fail("Unsupported microphone format " +
                std::string(audio::format_name(config->format)) + ".");
  }
  // A reported count of zero is treated as mono for the mixing; the stream configuration keeps the
  // reported value.
  size_t channels = std::max<size_t>(config->channels, 1);
  auto stream = host.build_input_stream(device, stream_config, config->format,
                                        on_input_samples(std::move(audio), channels),
                                        report_microphone_error);
  if (!stream) return fail(translate("desktop.mic.cantOpen", {{"error", stream.error()}}));
  if (auto started = (*stream)->start(); !started) {
    return fail(translate("desktop.mic.cantStart", {{"error", started.error()}}));
  }
  return OpenedMicrophone{std::move(*stream), std::move(info)};
}

CaptureHandle::CaptureHandle(Sender<CaptureStop> stop, Receiver<CaptureStop> finished,
                             CaptureInfo info)
    : device_name(std::move(info.name)),
      capture_rate(info.capture_rate),
      manage_volume(info.manage_volume),
      stop_(std::move(stop)),
      finished_(std::move(finished)) {}

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
  if (this != &other) {
    // The capture held so far must end before its channel ends are overwritten. The self check
    // above keeps a self-assignment from stopping its own capture.
    stop();
    device_name = std::move(other.device_name);
    capture_rate = other.capture_rate;
    manage_volume = other.manage_volume;
    stop_ = std::move(other.stop_);
    finished_ = std::move(other.finished_);
  }
  return *this;
}

void CaptureHandle::stop() { end(CaptureStop{}); }

void CaptureHandle::stop_at(std::chrono::steady_clock::time_point instant) {
  end(CaptureStop{instant});
}

void CaptureHandle::end(CaptureStop how) {
  // An empty sender marks a handle already stopped, so the destructor does nothing after an
  // explicit stop() or stop_at().
  if (!stop_) return;
  stop_.send(how);
  stop_.reset();
  if (finished_) finished_.recv();  // nothing is ever sent: returns when the thread is done
}

CaptureStart start_capture(Sender<AudioChunk> audio, std::optional<std::string> id,
                           const CaptureTimings& timings) {
  auto [report_sender, reports] = make_channel<CaptureReport>();
  auto [stop_sender, stop_receiver] = make_channel<CaptureStop>();
  auto [finished_sender, finished] = make_channel<CaptureStop>();
  // Everything the thread owns; `finished_sender` goes last, after the stream is dropped.
  struct ThreadStart {
    // Members are destroyed in reverse order, so the first one declared closes last.
    Sender<CaptureStop> finished;
    Sender<AudioChunk> audio;
    Sender<CaptureReport> report;
    Receiver<CaptureStop> stop;
    std::optional<std::string> id;
  };
  auto start = std::make_shared<ThreadStart>(ThreadStart{
      std::move(finished_sender), std::move(audio), std::move(report_sender),
      std::move(stop_receiver), std::move(id)});
  spawn_thread("capture", [start, tail_limit = timings.tail_limit] {
    capture_thread(std::move(start->audio), std::move(start->report), std::move(start->stop),
                   start->id, tail_limit);
  });
  // Leaves the thread as sole owner. A reference kept here would hold the finished sender open,
  // and the wait after a failed opening would never return.
  start.reset();

  // A timeout returns without waiting for the thread, which may still be busy opening the device.
  auto report = reports.recv_for(timings.report_limit);
  if (!report.value) {
    // No report in time, or the thread ended without one. Dropping the stop sender makes a
    // capture that opens late stop by itself.
    return fail(translate("desktop.mic.stopped"));
  }
  if (!*report.value) {
    // The thread has reported its failure and is ending; waiting here means it has let go of its
    // channels before the caller tries again.
    finished.recv();
    return fail(report.value->error());
  }
  return CaptureHandle(std::move(stop_sender), std::move(finished), std::move(**report.value));
}

}  // namespace qb
