// The ALSA host: PCM devices from the configuration's name hints, opened non-blocking so a
// busy device can never hold the caller, and read on a delivery thread of each stream.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/thread.h"
#include "platform/audio/hosts.h"
#include "platform/audio/samples.h"

namespace qb::audio {
namespace {

constexpr unsigned kDefaultPeriodMicros = 20000;
constexpr unsigned kPeriodsPerBuffer = 4;

Error alsa_error(const char* what, int code) {
  return Error{std::string(what) + ": " + snd_strerror(code)};
}

// An open PCM, closed when dropped.
struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

Result<Pcm> open_capture(const std::string& name) {
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (err < 0) return alsa_error("cannot open the device", err);
  return Pcm(pcm);
}

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* params) const { snd_pcm_hw_params_free(params); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

Result<HwParams> full_range(snd_pcm_t* pcm) {
  snd_pcm_hw_params_t* raw = nullptr;
  if (snd_pcm_hw_params_malloc(&raw) < 0) return Error{"out of memory"};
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

class AlsaInputStream final : public Stream {
 public:
  AlsaInputStream(Pcm pcm, int wake_fd, SampleDecoder decoder, snd_pcm_uframes_t period,
                  unsigned channels, DataCallback on_data, ErrorCallback on_error)
      : pcm_(std::move(pcm)),
        wake_fd_(wake_fd),
        decoder_(std::move(decoder)),
        period_(period),
        frame_bytes_(decoder_.bytes_per_sample() * channels),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  ~AlsaInputStream() override {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t woken = ::write(wake_fd_, &one, sizeof one);
    delivery_.join();
    ::close(wake_fd_);
  }

  Result<void> start() override {
    if (int err = snd_pcm_start(pcm_.get()); err < 0) return alsa_error("cannot start", err);
    delivery_ = Thread("audio", [this] { deliver(); });
    if (!delivery_.started()) {
      snd_pcm_drop(pcm_.get());
      return Error{"cannot create the delivery thread"};
    }
    return {};
  }

 private:
  void deliver() {
    int count = snd_pcm_poll_descriptors_count(pcm_.get());
    if (count <= 0) return give_up("cannot poll the device");
    std::vector<pollfd> fds(static_cast<size_t>(count) + 1);
    snd_pcm_poll_descriptors(pcm_.get(), fds.data(), static_cast<unsigned>(count));
    pollfd& wake = fds.back();
    wake = pollfd{wake_fd_, POLLIN, 0};
    std::vector<uint8_t> block(period_ * frame_bytes_);

    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return give_up(std::strerror(errno));
      }
      if (wake.revents) return;
      unsigned short revents = 0;
      snd_pcm_poll_descriptors_revents(pcm_.get(), fds.data(), static_cast<unsigned>(count),
                                       &revents);
      if (!revents) continue;
      // One read per wake-up, so a stop request is seen even when data never runs dry.
      snd_pcm_sframes_t frames = snd_pcm_readi(pcm_.get(), block.data(), period_);
      bool read_any = frames > 0;
      if (frames > 0) {
        size_t bytes = static_cast<size_t>(frames) * frame_bytes_;
        on_data_(decoder_.decode({block.data(), bytes}));
      } else if (frames < 0 && frames != -EAGAIN) {
        if (!recover(static_cast<int>(frames))) return;
        continue;
      }
      if (!read_any && (revents & (POLLERR | POLLHUP | POLLNVAL))) {
        switch (snd_pcm_state(pcm_.get())) {
          case SND_PCM_STATE_XRUN:
            if (!recover(-EPIPE)) return;
            break;
          case SND_PCM_STATE_SUSPENDED:
            if (!recover(-ESTRPIPE)) return;
            break;
          default:
            return give_up("the device is gone");
        }
      }
    }
  }

  // An overrun or a suspend is reported and the device restarted; anything else ends delivery.
  bool recover(int err) {
    if (err != -EPIPE && err != -ESTRPIPE) {
      give_up(snd_strerror(err));
      return false;
    }
    if (on_error_) on_error_(err == -EPIPE ? "buffer overrun" : "device suspended");
    if (snd_pcm_recover(pcm_.get(), err, 1) < 0 || snd_pcm_start(pcm_.get()) < 0) {
      give_up("cannot restart the device");
      return false;
    }
    return true;
  }

  // Reports the error and releases both callbacks (and whatever they hold).
  void give_up(const std::string& reason) {
    if (on_error_) on_error_(reason);
    on_data_ = nullptr;
    on_error_ = nullptr;
  }

  Pcm pcm_;
  int wake_fd_;
  SampleDecoder decoder_;
  snd_pcm_uframes_t period_;
  size_t frame_bytes_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  Thread delivery_;  // joined by the destructor before anything it uses goes away
};

class AlsaHost final : public Host {
 public:
  HostKind kind() const override { return HostKind::Alsa; }

  std::optional<Device> default_input_device() override {
    std::optional<std::string> description;
    walk_hints([&](std::string name, std::optional<std::string> desc) {
      if (name == "default" && !description) description = std::move(desc);
    });
    return make_device("default", std::move(description));
  }

  Result<std::vector<Device>> input_devices() override {
    std::vector<Device> devices;
    int err = walk_hints([&](std::string name, std::optional<std::string> desc) {
      devices.push_back(make_device(std::move(name), std::move(desc)));
    });
    if (err < 0) return alsa_error("cannot list the devices", err);
    return devices;
  }

  Result<DeviceConfig> default_input_config(const Device& device) override {
    auto pcm = open_capture(device.name());
    if (!pcm) return Error{pcm.error()};
    auto params = full_range(pcm->get());
    if (!params) return Error{params.error()};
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
    if (auto format = offered_format(handle, range)) {
      config.format = *format;
      return config;
    }
    return Error{"no sample format the device offers is known"};
  }

  Result<std::unique_ptr<Stream>> build_input_stream(const Device& device,
                                                     const StreamConfig& config,
                                                     SampleFormat format, DataCallback on_data,
                                                     ErrorCallback on_error) override {
    auto pcm = open_capture(device.name());
    if (!pcm) return Error{pcm.error()};
    auto params = full_range(pcm->get());
    if (!params) return Error{params.error()};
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
    if (!chosen) return Error{"the device does not offer " + std::string(format_name(format))};
    if (int err = snd_pcm_hw_params_set_access(handle, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
        err < 0) {
      return alsa_error("cannot set interleaved access", err);
    }
    if (int err = snd_pcm_hw_params_set_format(handle, hw, chosen->alsa); err < 0) {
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
      unsigned micros = kDefaultPeriodMicros;
      snd_pcm_hw_params_set_period_time_near(handle, hw, &micros, &dir);
    }
    unsigned periods = kPeriodsPerBuffer;
    snd_pcm_hw_params_set_periods_near(handle, hw, &periods, &dir);
    if (int err = snd_pcm_hw_params(handle, hw); err < 0) {
      return alsa_error("cannot configure the device", err);
    }
    if (int err = snd_pcm_hw_params_get_period_size(hw, &period, &dir); err < 0 || period == 0) {
      return alsa_error("cannot read the period size", err < 0 ? err : -EINVAL);
    }
    int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) return Error{std::string("eventfd: ") + std::strerror(errno)};
    return std::unique_ptr<Stream>(std::make_unique<AlsaInputStream>(
        std::move(*pcm), wake_fd, SampleDecoder(format, chosen->packing), period,
        config.channels, std::move(on_data), std::move(on_error)));
  }

 private:
  // Calls `visit` for each PCM hint that can record (no direction, or "Input"), in the
  // configuration's order. "null" discards everything and is never offered.
  template <class Visit>
  static int walk_hints(Visit&& visit) {
    void** hints = nullptr;
    if (int err = snd_device_name_hint(-1, "pcm", &hints); err < 0) return err;
    for (void** hint = hints; *hint; ++hint) {
      char* name = snd_device_name_get_hint(*hint, "NAME");
      char* desc = snd_device_name_get_hint(*hint, "DESC");
      char* ioid = snd_device_name_get_hint(*hint, "IOID");
      bool records = !ioid || std::strcmp(ioid, "Input") == 0;
      if (name && records && std::strcmp(name, "null") != 0) {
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

  static std::optional<SampleFormat> offered_format(snd_pcm_t* pcm, snd_pcm_hw_params_t* range) {
    for (const AlsaFormat& candidate : kStreamFormats) {
      if (snd_pcm_hw_params_test_format(pcm, range, candidate.alsa) == 0) return candidate.format;
    }
    for (auto [alsa, format] : kOtherFormats) {
      if (snd_pcm_hw_params_test_format(pcm, range, alsa) == 0) return format;
    }
    return std::nullopt;
  }
};

}  // namespace

Result<std::unique_ptr<Host>> open_alsa_host() {
  if (int err = snd_config_update(); err < 0) {
    return alsa_error("cannot load the ALSA configuration", err);
  }
  return std::unique_ptr<Host>(std::make_unique<AlsaHost>());
}

}  // namespace qb::audio
