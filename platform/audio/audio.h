#pragma once
// Our audio I/O layer over libasound and libpulse: hosts, their recording devices and
// default output device, each device's default configuration, input streams that deliver
// interleaved samples to a callback and output streams that ask a callback for them, each
// on the layer's own thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"

namespace qb::audio {

enum class HostKind { Alsa, PulseAudio };

// "ALSA" or "PulseAudio".
std::string_view host_name(HostKind host);

// Sample formats as the layer names them. Streams carry only I16, U16, I24, I32 and F32;
// the others are named so that a device's default format can be reported.
enum class SampleFormat {
  I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32
};

// The short name: "I16", "F64", "DsdU8" ...
std::string_view format_name(SampleFormat format);

// True for the formats an input stream can deliver.
bool is_stream_format(SampleFormat format);

// True for the formats an output stream can play: I16, I32 and F32.
bool is_output_format(SampleFormat format);

// A device as its host listed it. Only a host makes devices, so nothing but a name that
// the host itself gave can ever be opened.
class Device {
 public:
  HostKind host() const { return host_; }
  // The id text: the ALSA PCM name or the PulseAudio source or sink name.
  const std::string& name() const { return name_; }
  // The host's human description (ALSA: may hold several lines); none when it has none.
  const std::optional<std::string>& description() const { return description_; }

 private:
  friend class Host;
  Device(HostKind host, std::string name, std::optional<std::string> description)
      : host_(host), name_(std::move(name)), description_(std::move(description)) {}

  HostKind host_;
  std::string name_;
  std::optional<std::string> description_;
};

// What a device records or plays by default.
struct DeviceConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::I16;
};

// What a stream is built with. No buffer size leaves it to the host; otherwise it is the
// number of frames per delivery.
struct StreamConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  std::optional<uint32_t> buffer_frames;
};

// A stream's buffer holds this many deliveries. An output stream starts once its buffer is
// full, so one whose buffer holds a whole clip plays it without waiting on later deliveries.
inline constexpr uint32_t DELIVERIES_PER_BUFFER = 4;

// One delivery: interleaved samples of the stream's format. I24 samples arrive
// sign-extended in 32-bit words; every other format in its own native-endian type.
class InputBuffer {
 public:
  InputBuffer(SampleFormat format, const void* data, size_t samples)
      : format_(format), data_(data), samples_(samples) {}
  SampleFormat format() const { return format_; }
  size_t samples() const { return samples_; }
  // The samples as T (int16_t for I16, uint16_t for U16, int32_t for I24 and I32, float for F32).
  template <class T>
  std::span<const T> as() const {
    return {static_cast<const T*>(data_), samples_};
  }

 private:
  SampleFormat format_;
  const void* data_;
  size_t samples_;
};

// One output delivery to fill whole: interleaved samples of the stream's format, each in its
// native-endian type.
class OutputBuffer {
 public:
  OutputBuffer(SampleFormat format, void* data, size_t samples)
      : format_(format), data_(data), samples_(samples) {}
  SampleFormat format() const { return format_; }
  size_t samples() const { return samples_; }
  // The samples as T (int16_t for I16, int32_t for I32, float for F32).
  template <class T>
  std::span<T> as() const {
    return {static_cast<T*>(data_), samples_};
  }

 private:
  SampleFormat format_;
  void* data_;
  size_t samples_;
};

using DataCallback = std::function<void(const InputBuffer&)>;
using OutputCallback = std::function<void(const OutputBuffer&)>;
using ErrorCallback = std::function<void(const std::string&)>;

// A running or ready stream. Dropping it stops delivery; once the destructor returns the
// callbacks are never called again and have been released.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Outcome start() = 0;
};

// A recording stream can also end without losing its last moments: dropping it throws away
// what the device or server recorded but has not delivered yet.
class InputStream : public Stream {
 public:
  // Delivers what was recorded up to `until` and is not delivered yet, waiting for what is
  // on its way until `deadline` at most, so a device that stopped delivering cannot hold the
  // caller; then stops delivery as dropping the stream does. What was recorded after `until`
  // and not delivered before the call is left out.
  virtual void finish(std::chrono::steady_clock::time_point until,
                      std::chrono::steady_clock::time_point deadline) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual HostKind kind() const = 0;
  // ALSA: the PCM "default"; PulseAudio: the server's default source.
  virtual std::optional<Device> default_input_device() = 0;
  // The devices that can record, in the host's order.
  virtual Expected<std::vector<Device>> input_devices() = 0;
  virtual Expected<DeviceConfig> default_input_config(const Device& device) = 0;
  // Callbacks run on the stream's own delivery thread. The format must be a stream format.
  virtual Expected<std::unique_ptr<InputStream>> build_input_stream(const Device& device,
                                                                    const StreamConfig& config,
                                                                    SampleFormat format,
                                                                    DataCallback on_data,
                                                                    ErrorCallback on_error) = 0;

  // ALSA: the PCM "default"; PulseAudio: the server's default sink, none when it has none.
  virtual std::optional<Device> default_output_device() = 0;
  virtual Expected<DeviceConfig> default_output_config(const Device& device) = 0;
  // Callbacks run on the stream's own delivery thread. The format must be an output format.
  virtual Expected<std::unique_ptr<Stream>> build_output_stream(const Device& device,
                                                                const StreamConfig& config,
                                                                SampleFormat format,
                                                                OutputCallback on_data,
                                                                ErrorCallback on_error) = 0;

 protected:
  Device make_device(std::string name, std::optional<std::string> description) const {
    return Device(kind(), std::move(name), std::move(description));
  }
};

// Sets a host up: ALSA fails when its configuration cannot be loaded, PulseAudio when no
// server answers.
Expected<std::unique_ptr<Host>> open_host(HostKind kind);

// The PulseAudio host when a server answers, else the ALSA host; none when neither works.
std::unique_ptr<Host> default_host();

}  // namespace qb::audio
