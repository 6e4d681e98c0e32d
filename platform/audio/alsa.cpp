// The ALSA host: PCM devices from the configuration's name hints, opened non-blocking so a
// busy device can never hold the caller, and read or written on a delivery thread of each
// stream.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/thread.h"
#include "platform/audio/hosts.h"
#include "platform/audio/samples.h"

namespace qb::audio {
namespace {

// Periods when the stream leaves its buffer to the host. Capture wakes once per 40 ms:
// half the wake-ups of 20 ms, still short enough that the last period adds little to the
// time from a stop to the end of a recording.
constexpr unsigned kCapturePeriodMicros = 40000;
constexpr unsigned kPlaybackPeriodMicros = 20000;

Failure<std::string> alsa_error(const char* what, int code) {
  return fail(std::string(what) + ": " + snd_strerror(code));
}

// An open PCM, closed when dropped.
struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

Expected<Pcm> open_pcm(const std::string& name, snd_pcm_stream_t direction) {
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, name.c_str(), direction, SND_PCM_NONBLOCK);
  if (err < 0) return alsa_error("cannot open the device", err);
  return Pcm(pcm);
}

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* params) const { snd_pcm_hw_params_free(params); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

Expected<HwParams> full_range(snd_pcm_t* pcm) {
  snd_pcm_hw_params_t* raw = nullptr;
  if (snd_pcm_hw_params_malloc(&raw) < 0) return fail("out of memory");
  HwParams params(raw);
  if (int err = snd_pcm_hw_params_any(pcm, raw); err < 0) {
    return alsa_error("cannot read the device's configurations", err);
  }
  return params;
}

// How each layer format is read from ALSA, best first: the device's format for a default
// configuration is the first one it offers.
struct AlsaFormat {
  snd_pcm_format_t alsa;
  SampleFormat format;
  Packing packing;
};
constexpr std::array kStreamFormats{
    AlsaFormat{SND_PCM_FORMAT_FLOAT, SampleFormat::F32, Packing::Native},
    AlsaFormat{SND_PCM_FORMAT_S32, SampleFormat::I32, Packing::Native},
    AlsaFormat{SND_PCM_FORMAT_S24, SampleFormat::I24, Packing::Low24In32},
    AlsaFormat{SND_PCM_FORMAT_S24_3LE, SampleFormat::I24, Packing::Packed24},
    AlsaFormat{SND_PCM_FORMAT_S16, SampleFormat::I16, Packing::Native},
    AlsaFormat{SND_PCM_FORMAT_U16, SampleFormat::U16, Packing::Native},
};
// What output streams play, best first.
constexpr std::array kOutputFormats{
    AlsaFormat{SND_PCM_FORMAT_FLOAT, SampleFormat::F32, Packing::Native},
    AlsaFormat{SND_PCM_FORMAT_S32, SampleFormat::I32, Packing::Native},
    AlsaFormat{SND_PCM_FORMAT_S16, SampleFormat::I16, Packing::Native},
};
// Formats a device may offer that no stream carries; named so the refusal can say which.
constexpr std::array kOtherFormats{
    std::pair{SND_PCM_FORMAT_S8, SampleFormat::I8},
    std::pair{SND_PCM_FORMAT_U8, SampleFormat::U8},
    std::pair{SND_PCM_FORMAT_U24, SampleFormat::U24},
    std::pair{SND_PCM_FORMAT_U24_3LE, SampleFormat::U24},
    std::pair{SND_PCM_FORMAT_U32, SampleFormat::U32},
    std::pair{SND_PCM_FORMAT_FLOAT64, SampleFormat::F64},
    std::pair{SND_PCM_FORMAT_DSD_U8, SampleFormat::DsdU8},
    std::pair{SND_PCM_FORMAT_DSD_U16_LE, SampleFormat::DsdU16},
    std::pair{SND_PCM_FORMAT_DSD_U32_LE, SampleFormat::DsdU32},
};

// The format a device offers first: among those the direction's streams carry, best first,
// else any other it offers, so that a refusal can name it.
std::optional<SampleFormat> offered_format(snd_pcm_t* pcm, snd_pcm_hw_params_t* range,
                                           snd_pcm_stream_t direction) {
  auto offers = [&](snd_pcm_format_t format) {
    return snd_pcm_hw_params_test_format(pcm, range, format) == 0;
  };
  if (direction == SND_PCM_STREAM_PLAYBACK) {
    for (const AlsaFormat& candidate : kOutputFormats) {
      if (offers(candidate.alsa)) return candidate.format;
    }
  }
  for (const AlsaFormat& candidate : kStreamFormats) {
    if (offers(candidate.alsa)) return candidate.format;
  }
  for (auto [alsa, format] : kOtherFormats) {
    if (offers(alsa)) return format;
  }
  return std::nullopt;
}

// The fewest channels the device takes, 48 or 44.1 kHz when it can, and its first format.
Expected<DeviceConfig> default_config(const std::string& name, snd_pcm_stream_t direction) {
  auto pcm = open_pcm(name, direction);
  if (!pcm) return fail(pcm.error());
  auto params = full_range(pcm->get());
  if (!params) return fail(params.error());
  snd_pcm_t* handle = pcm->get();
  snd_pcm_hw_params_t* range = params->get();

  DeviceConfig config;
  unsigned channels = 0;
  if (int err = snd_pcm_hw_params_get_channels_min(range, &channels); err < 0) {
    return alsa_error("cannot read the channel count", err);
  }
  config.channels = static_cast<uint16_t>(std::max(channels, 1u));
  if (snd_pcm_hw_params_test_rate(handle, range, 48000, 0) == 0) {
    config.sample_rate = 48000;
  } else if (snd_pcm_hw_params_test_rate(handle, range, 44100, 0) == 0) {
    config.sample_rate = 44100;
  } else {
    unsigned rate = 0;
    int dir = 0;
    if (int err = snd_pcm_hw_params_get_rate_max(range, &rate, &dir); err < 0) {
      return alsa_error("cannot read the sample rate", err);
    }
    config.sample_rate = rate;
  }
  if (auto format = offered_format(handle, range, direction)) {
    config.format = *format;
    return config;
  }
  return fail("no sample format the device offers is known");
}

// Sets the hardware up for a stream; the period size in frames that it took. Without a
// buffer size in `config`, the period is near `default_period_micros`.
Expected<snd_pcm_uframes_t> configure(snd_pcm_t* handle, snd_pcm_hw_params_t* hw,
                                      const StreamConfig& config, snd_pcm_format_t format,
                                      unsigned default_period_micros) {
  if (int err = snd_pcm_hw_params_set_access(handle, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
      err < 0) {
    return alsa_error("cannot set interleaved access", err);
  }
  if (int err = snd_pcm_hw_params_set_format(handle, hw, format); err < 0) {
    return alsa_error("cannot set the sample format", err);
  }
  if (int err = snd_pcm_hw_params_set_channels(handle, hw, config.channels); err < 0) {
    return alsa_error("cannot set the channel count", err);
  }
  if (int err = snd_pcm_hw_params_set_rate(handle, hw, config.sample_rate, 0); err < 0) {
    return alsa_error("cannot set the sample rate", err);
  }
  snd_pcm_uframes_t period = 0;
  int dir = 0;
  if (config.buffer_frames) {
    period = *config.buffer_frames;
    snd_pcm_hw_params_set_period_size_near(handle, hw, &period, &dir);
  } else {
    unsigned micros = default_period_micros;
    snd_pcm_hw_params_set_period_time_near(handle, hw, &micros, &dir);
  }
  unsigned periods = DELIVERIES_PER_BUFFER;
  snd_pcm_hw_params_set_periods_near(handle, hw, &periods, &dir);
  if (int err = snd_pcm_hw_params(handle, hw); err < 0) {
    return alsa_error("cannot configure the device", err);
  }
  if (int err = snd_pcm_hw_params_get_period_size(hw, &period, &dir); err < 0 || period == 0) {
    return alsa_error("cannot read the period size", err < 0 ? err : -EINVAL);
  }
  return period;
}

// Playback begins once the buffer is full, so it never starts with an underrun.
Outcome start_when_full(snd_pcm_t* handle) {
  snd_pcm_uframes_t buffer = 0;
  snd_pcm_uframes_t period = 0;
  if (int err = snd_pcm_get_params(handle, &buffer, &period); err < 0) {
    return alsa_error("cannot read the buffer size", err);
  }
  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  if (int err = snd_pcm_sw_params_current(handle, sw); err < 0) {
    return alsa_error("cannot read the software parameters", err);
  }
  if (int err = snd_pcm_sw_params_set_start_threshold(handle, sw, buffer); err < 0) {
    return alsa_error("cannot set the start threshold", err);
  }
  if (int err = snd_pcm_sw_params(handle, sw); err < 0) {
    return alsa_error("cannot set the software parameters", err);
  }
  return {};
}

// A stream's delivery thread and the descriptor that tells it to stop.
class Delivery {
 public:
  Delivery() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), wake_errno_(errno) {}
  ~Delivery() {
    stop();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Fails with why the stop descriptor could not be made.
  Outcome ready() const {
    if (wake_fd_ >= 0) return {};
    return fail(std::string("eventfd: ") + std::strerror(wake_errno_));
  }
  int wake_fd() const { return wake_fd_; }

  bool start(std::function<void()> body) {
    thread_ = Thread("audio", std::move(body));
    return thread_.started();
  }

  // Wakes the thread and waits for it to end.
  void stop() {
    if (!thread_.started()) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t woken = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }

 private:
  int wake_fd_;
  int wake_errno_;
  Thread thread_;
};

// Waits on a PCM's descriptors and the delivery's stop descriptor.
class PcmPoll {
 public:
  PcmPoll(snd_pcm_t* pcm, int wake_fd) : pcm_(pcm) {
    int count = snd_pcm_poll_descriptors_count(pcm);
    if (count <= 0) return;
    count_ = static_cast<unsigned>(count);
    fds_.resize(count_ + 1);
    snd_pcm_poll_descriptors(pcm, fds_.data(), count_);
    fds_.back() = pollfd{wake_fd, POLLIN, 0};
  }

  // Blocks until the device has events (0 for a wake-up that brought none) or the stop
  // descriptor rings (then none). Fails when the device cannot be polled.
  Expected<std::optional<unsigned short>> wait() {
    if (fds_.empty()) return fail("cannot poll the device");
    while (::poll(fds_.data(), fds_.size(), -1) < 0) {
      if (errno != EINTR) return fail(std::strerror(errno));
    }
    if (fds_.back().revents) return std::optional<unsigned short>();
    unsigned short revents = 0;
    snd_pcm_poll_descriptors_revents(pcm_, fds_.data(), count_, &revents);
    return std::optional<unsigned short>(revents);
  }

  // Waits for the device alone, the stop descriptor left out, until `deadline`. False when
  // the deadline passed first or the device cannot be polled.
  bool wait_for_device(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (fds_.empty() || left.count() <= 0) return false;
      int timeout = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
      int ready = ::poll(fds_.data(), count_, timeout);
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

 private:
  snd_pcm_t* pcm_;
  unsigned count_ = 0;
  std::vector<pollfd> fds_;
};

// What input and output streams share: the device, the callbacks, and the way back from
// an overrun or underrun (an "xrun") or a suspend.
template <class OnData, class Interface>
class AlsaStream : public Interface {
 protected:
  AlsaStream(Pcm pcm, OnData on_data, ErrorCallback on_error, const char* xrun_text, bool restart)
      : pcm_(std::move(pcm)),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)),
        xrun_text_(xrun_text),
        restart_(restart) {}

  // An xrun or a suspend is reported and the device made ready again (input restarted at
  // once, output when its buffer is full); anything else ends delivery.
  bool recover(int err) {
    if (err != -EPIPE && err != -ESTRPIPE) {
      give_up(snd_strerror(err));
      return false;
    }
    if (on_error_) on_error_(err == -EPIPE ? xrun_text_ : "device suspended");
    if (snd_pcm_recover(pcm_.get(), err, 1) < 0 || (restart_ && snd_pcm_start(pcm_.get()) < 0)) {
      give_up("cannot restart the device");
      return false;
    }
    return true;
  }

  // A wake-up that moved no frames: an error flag means the device's state says what to do.
  // False when delivery ends.
  bool check_state(unsigned short revents) {
    if (!(revents & (POLLERR | POLLHUP | POLLNVAL))) return true;
    switch (snd_pcm_state(pcm_.get())) {
      case SND_PCM_STATE_XRUN:
        return recover(-EPIPE);
      case SND_PCM_STATE_SUSPENDED:
        return recover(-ESTRPIPE);
      default:
        give_up("the device is gone");
        return false;
    }
  }

  // The next wake-up's events; none when delivery ends (a stop, or a failure given up).
  std::optional<unsigned short> wait(PcmPoll& poll) {
    Expected<std::optional<unsigned short>> events = poll.wait();
    if (!events) {
      give_up(events.error());
      return std::nullopt;
    }
    return *events;
  }

  // Reports the error and releases both callbacks (and whatever they hold).
  void give_up(const std::string& reason) {
    if (on_error_) on_error_(reason);
    on_data_ = nullptr;
    on_error_ = nullptr;
  }

  Pcm pcm_;
  OnData on_data_;
  ErrorCallback on_error_;

 private:
  const char* xrun_text_;
  bool restart_;
};

class AlsaInputStream final : public AlsaStream<DataCallback, InputStream> {
 public:
  AlsaInputStream(Pcm pcm, SampleDecoder decoder, snd_pcm_uframes_t period,
                  const StreamConfig& config, DataCallback on_data, ErrorCallback on_error)
      : AlsaStream(std::move(pcm), std::move(on_data), std::move(on_error), "buffer overrun", true),
        decoder_(std::move(decoder)),
        period_(period),
        rate_(config.sample_rate),
        frame_bytes_(decoder_.bytes_per_sample() * config.channels) {}

  Outcome start() override {
    if (Outcome ready = delivery_.ready(); !ready) return ready;
    if (int err = snd_pcm_start(pcm_.get()); err < 0) return alsa_error("cannot start", err);
    if (!delivery_.start([this] { deliver(); })) {
      snd_pcm_drop(pcm_.get());
      return fail("cannot create the delivery thread");
    }
    return {};
  }

  void finish(std::chrono::steady_clock::time_point until,
              std::chrono::steady_clock::time_point deadline) override {
    ending_ = Ending{until, deadline};
    finishing_.store(true, std::memory_order_release);
    delivery_.stop();
  }

 private:
  struct Ending {
    std::chrono::steady_clock::time_point until;
    std::chrono::steady_clock::time_point deadline;
  };

  void deliver() {
    PcmPoll poll(pcm_.get(), delivery_.wake_fd());
    std::vector<uint8_t> block(period_ * frame_bytes_);

    for (;;) {
      std::optional<unsigned short> events = wait(poll);
      if (!events) {
        if (finishing_.load(std::memory_order_acquire)) deliver_rest(poll, block);
        return;
      }
      unsigned short revents = *events;
      if (!revents) continue;
      // One read per wake-up, so a stop request is seen even when data never runs dry.
      snd_pcm_sframes_t frames = snd_pcm_readi(pcm_.get(), block.data(), period_);
      bool read_any = frames > 0;
      if (frames > 0) {
        send(block, frames);
      } else if (frames < 0 && frames != -EAGAIN) {
        if (!recover(static_cast<int>(frames))) return;
        continue;
      }
      if (!read_any && !check_state(revents)) return;
    }
  }

  // The frames the device recorded up to the end of the recording and still holds, read
  // as they come until the deadline. The device's delay counts them (also those still in
  // its hardware or, through a sound server's plugin, on their way from the server); what
  // it recorded after the end is left, and so is everything after an overrun, which lost it.
  void deliver_rest(PcmPoll& poll, std::vector<uint8_t>& block) {
    if (!on_data_) return;
    snd_pcm_sframes_t held = 0;
    if (snd_pcm_delay(pcm_.get(), &held) < 0 || held <= 0) return;
    uint64_t since_end = frames_between(ending_.until, std::chrono::steady_clock::now(), rate_);
    uint64_t recorded = static_cast<uint64_t>(held);
    uint64_t left = recorded > since_end ? recorded - since_end : 0;
    while (left > 0 && std::chrono::steady_clock::now() < ending_.deadline) {
      snd_pcm_sframes_t frames =
          snd_pcm_readi(pcm_.get(), block.data(), std::min<uint64_t>(left, period_));
      if (frames > 0) {
        send(block, frames);
        left -= static_cast<uint64_t>(frames);
      } else if (frames != -EAGAIN || !poll.wait_for_device(ending_.deadline)) {
        return;
      }
    }
  }

  void send(const std::vector<uint8_t>& block, snd_pcm_sframes_t frames) {
    on_data_(decoder_.decode({block.data(), static_cast<size_t>(frames) * frame_bytes_}));
  }

  SampleDecoder decoder_;
  snd_pcm_uframes_t period_;
  uint32_t rate_;
  size_t frame_bytes_;
  Ending ending_;  // written before `finishing_` is set, read after it is seen
  std::atomic<bool> finishing_ = false;
  Delivery delivery_;  // last: it is stopped before anything it uses goes away
};

// Written a period at a time. The device starts once its buffer is full, so it never begins
// with an underrun.
class AlsaOutputStream final : public AlsaStream<OutputCallback, Stream> {
 public:
  AlsaOutputStream(Pcm pcm, SampleFormat format, snd_pcm_uframes_t period, unsigned channels,
                   OutputCallback on_data, ErrorCallback on_error)
      : AlsaStream(std::move(pcm), std::move(on_data), std::move(on_error), "buffer underrun", false),
        format_(format),
        period_(period),
        channels_(channels),
        frame_bytes_(sample_bytes(format) * channels) {}

  Outcome start() override {
    if (Outcome ready = delivery_.ready(); !ready) return ready;
    if (!delivery_.start([this] { deliver(); })) {
      return fail("cannot create the delivery thread");
    }
    return {};
  }

 private:
  void deliver() {
    PcmPoll poll(pcm_.get(), delivery_.wake_fd());
    std::vector<uint8_t> block(period_ * frame_bytes_);
    snd_pcm_uframes_t written = period_;  // of the block; all of it asks for the next one

    for (;;) {
      std::optional<unsigned short> events = wait(poll);
      if (!events) return;
      unsigned short revents = *events;
      if (!revents) continue;
      if (written == period_) {
        on_data_(OutputBuffer(format_, block.data(), period_ * channels_));
        written = 0;
      }
      // One write per wake-up, so a stop request is seen even when the device never fills.
      snd_pcm_sframes_t frames =
          snd_pcm_writei(pcm_.get(), block.data() + written * frame_bytes_, period_ - written);
      if (frames > 0) {
        written += static_cast<snd_pcm_uframes_t>(frames);
      } else if (frames < 0 && frames != -EAGAIN) {
        if (!recover(static_cast<int>(frames))) return;
        continue;
      }
      if (frames <= 0 && !check_state(revents)) return;
    }
  }

  SampleFormat format_;
  snd_pcm_uframes_t period_;
  unsigned channels_;
  size_t frame_bytes_;
  Delivery delivery_;  // last: it is stopped before anything it uses goes away
};

class AlsaHost final : public Host {
 public:
  HostKind kind() const override { return HostKind::Alsa; }

  std::optional<Device> default_input_device() override {
    std::optional<std::string> description;
    walk_hints("Input", [&](std::string name, std::optional<std::string> desc) {
      if (name == "default" && !description) description = std::move(desc);
    });
    return make_device("default", std::move(description));
  }

  Expected<std::vector<Device>> input_devices() override {
    std::vector<Device> devices;
    int err = walk_hints("Input", [&](std::string name, std::optional<std::string> desc) {
      devices.push_back(make_device(std::move(name), std::move(desc)));
    });
    if (err < 0) return alsa_error("cannot list the devices", err);
    return devices;
  }

  Expected<DeviceConfig> default_input_config(const Device& device) override {
    return default_config(device.name(), SND_PCM_STREAM_CAPTURE);
  }

  Expected<std::unique_ptr<InputStream>> build_input_stream(const Device& device,
                                                            const StreamConfig& config,
                                                            SampleFormat format,
                                                            DataCallback on_data,
                                                            ErrorCallback on_error) override {
    auto pcm = open_pcm(device.name(), SND_PCM_STREAM_CAPTURE);
    if (!pcm) return fail(pcm.error());
    auto params = full_range(pcm->get());
    if (!params) return fail(params.error());
    snd_pcm_t* handle = pcm->get();
    snd_pcm_hw_params_t* hw = params->get();

    const AlsaFormat* chosen = nullptr;
    for (const AlsaFormat& candidate : kStreamFormats) {
      if (candidate.format == format &&
          snd_pcm_hw_params_test_format(handle, hw, candidate.alsa) == 0) {
        chosen = &candidate;
        break;
      }
    }
    if (!chosen) return fail("the device does not offer " + std::string(format_name(format)));
    auto period = configure(handle, hw, config, chosen->alsa, kCapturePeriodMicros);
    if (!period) return fail(period.error());
    return std::unique_ptr<InputStream>(std::make_unique<AlsaInputStream>(
        std::move(*pcm), SampleDecoder(format, chosen->packing), *period, config,
        std::move(on_data), std::move(on_error)));
  }

  std::optional<Device> default_output_device() override {
    std::optional<std::string> description;
    walk_hints("Output", [&](std::string name, std::optional<std::string> desc) {
      if (name == "default" && !description) description = std::move(desc);
    });
    return make_device("default", std::move(description));
  }

  Expected<DeviceConfig> default_output_config(const Device& device) override {
    return default_config(device.name(), SND_PCM_STREAM_PLAYBACK);
  }

  Expected<std::unique_ptr<Stream>> build_output_stream(const Device& device,
                                                        const StreamConfig& config,
                                                        SampleFormat format, OutputCallback on_data,
                                                        ErrorCallback on_error) override {
    auto candidate = std::find_if(kOutputFormats.begin(), kOutputFormats.end(),
                                  [&](const AlsaFormat& f) { return f.format == format; });
    if (candidate == kOutputFormats.end()) {
      return fail("ALSA output does not play " + std::string(format_name(format)));
    }
    auto pcm = open_pcm(device.name(), SND_PCM_STREAM_PLAYBACK);
    if (!pcm) return fail(pcm.error());
    auto params = full_range(pcm->get());
    if (!params) return fail(params.error());
    snd_pcm_t* handle = pcm->get();
    if (snd_pcm_hw_params_test_format(handle, params->get(), candidate->alsa) != 0) {
      return fail("the device does not offer " + std::string(format_name(format)));
    }
    auto period = configure(handle, params->get(), config, candidate->alsa, kPlaybackPeriodMicros);
    if (!period) return fail(period.error());
    if (auto started = start_when_full(handle); !started) return fail(started.error());
    return std::unique_ptr<Stream>(
        std::make_unique<AlsaOutputStream>(std::move(*pcm), format, *period, config.channels,
                                           std::move(on_data), std::move(on_error)));
  }

 private:
  // Calls `visit` for each PCM hint of the direction `io` ("Input" or "Output"; hints without
  // one serve both), in the configuration's order. "null" discards everything and is never
  // offered.
  template <class Visit>
  static int walk_hints(const char* io, Visit&& visit) {
    void** hints = nullptr;
    if (int err = snd_device_name_hint(-1, "pcm", &hints); err < 0) return err;
    for (void** hint = hints; *hint; ++hint) {
      char* name = snd_device_name_get_hint(*hint, "NAME");
      char* desc = snd_device_name_get_hint(*hint, "DESC");
      char* ioid = snd_device_name_get_hint(*hint, "IOID");
      bool serves = !ioid || std::strcmp(ioid, io) == 0;
      if (name && serves && std::strcmp(name, "null") != 0) {
        std::optional<std::string> description;
        if (desc) description = desc;
        visit(std::string(name), std::move(description));
      }
      std::free(name);
      std::free(desc);
      std::free(ioid);
    }
    snd_device_name_free_hint(hints);
    return 0;
  }
};

// libasound's own messages would reach standard error beside ours; its errors come back as
// return codes that become the layer's texts.
void ignore_alsa_message(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

Expected<std::unique_ptr<Host>> open_alsa_host() {
  snd_lib_error_set_handler(ignore_alsa_message);
  if (int err = snd_config_update(); err < 0) {
    return alsa_error("cannot load the ALSA configuration", err);
  }
  return std::unique_ptr<Host>(std::make_unique<AlsaHost>());
}

}  // namespace qb::audio
