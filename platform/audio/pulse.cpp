// The PulseAudio host: one client connection per host (shared with its streams), driven by
// a threaded main loop whose thread also runs the streams' callbacks.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/audio/hosts.h"
#include "platform/audio/samples.h"

namespace qb::audio {
namespace {

// How long a reply of the server may take before the call counts as failed.
constexpr std::chrono::milliseconds kReplyLimit{5000};
// Playback without a buffer size: the server is asked for this much at a time, so a
// stream's latency stays short.
constexpr pa_usec_t kDefaultOutputRequestMicros = 20000;

class Connection {
 public:
  static Expected<std::shared_ptr<Connection>> open();
  ~Connection();

  pa_context* context() const { return context_; }
  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }
  std::string last_error() const { return pa_strerror(pa_context_errno(context_)); }

  // Holds the main loop's lock for a scope.
  class Lock {
   public:
    explicit Lock(const Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // With the lock held: waits until `done` holds or the deadline passes; `done` again.
  template <class Done>
  bool wait_until(std::chrono::steady_clock::time_point deadline, Done&& done) const;
  // The same within the reply limit.
  template <class Done>
  bool wait(Done&& done) const {
    return wait_until(std::chrono::steady_clock::now() + kReplyLimit, std::forward<Done>(done));
  }
  // With the lock held: waits for an operation to complete by the deadline (within the
  // reply limit when none is given) and releases it.
  bool finish(pa_operation* operation,
              std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;
  // Wakes every wait; callbacks call it after changing what a wait looks at.
  void signal() const { pa_threaded_mainloop_signal(loop_, 0); }

 private:
  Connection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool loop_running_ = false;
};

template <class Done>
bool Connection::wait_until(std::chrono::steady_clock::time_point deadline, Done&& done) const {
  if (done()) return true;
  auto left =
      std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  struct Alarm {
    const Connection* connection;
    bool rang = false;
  } alarm{this};
  timeval when;
  pa_gettimeofday(&when);
  pa_timeval_add(&when, static_cast<pa_usec_t>(left.count()));
  pa_mainloop_api* api = this->api();
  pa_time_event* event = api->time_new(
      api, &when,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
        auto* a = static_cast<Alarm*>(data);
        a->rang = true;
        a->connection->signal();
      },
      &alarm);
  while (!done() && !alarm.rang) pa_threaded_mainloop_wait(loop_);
  api->time_free(event);
  return done();
}

bool Connection::finish(pa_operation* operation,
                        std::optional<std::chrono::steady_clock::time_point> deadline) const {
  if (!operation) return false;
  auto completed = [&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; };
  bool done = deadline ? wait_until(*deadline, completed) : wait(completed);
  if (!done) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return done;
}

Expected<std::shared_ptr<Connection>> Connection::open() {
  std::shared_ptr<Connection> c(new Connection());
  c->loop_ = pa_threaded_mainloop_new();
  if (!c->loop_) return fail("cannot create the PulseAudio main loop");
  c->context_ = pa_context_new(c->api(), "Quorbell");
  if (!c->context_) return fail("cannot create the PulseAudio context");
  pa_context_set_state_callback(
      c->context_, [](pa_context*, void* data) { static_cast<Connection*>(data)->signal(); },
      c.get());
  if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return fail("no PulseAudio server: " + c->last_error());
  }
  if (pa_threaded_mainloop_start(c->loop_) < 0) return fail("cannot start the PulseAudio loop");
  c->loop_running_ = true;
  Lock lock(*c);
  bool settled = c->wait([&] {
    pa_context_state_t state = pa_context_get_state(c->context_);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!settled) return fail("the PulseAudio server does not answer");
  if (pa_context_get_state(c->context_) != PA_CONTEXT_READY) {
    return fail("no PulseAudio server: " + c->last_error());
  }
  return c;
}

Connection::~Connection() {
  if (context_) {
    if (loop_running_) pa_threaded_mainloop_lock(loop_);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    if (loop_running_) pa_threaded_mainloop_unlock(loop_);
  }
  if (loop_running_) pa_threaded_mainloop_stop(loop_);
  if (loop_) pa_threaded_mainloop_free(loop_);
}

// A source or a sink as the server describes it.
struct DeviceInfo {
  std::string name;
  std::optional<std::string> description;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

template <class Info>  // pa_source_info or pa_sink_info
DeviceInfo copy_device(const Info& info) {
  DeviceInfo device{info.name ? info.name : "", std::nullopt, info.sample_spec, info.channel_map};
  if (info.description) device.description = info.description;
  return device;
}

// The layer's format for what a device records or plays; A-law and mu-law streams carry
// 16-bit samples.
std::optional<SampleFormat> layer_format(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return SampleFormat::I16;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return SampleFormat::F32;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE: return SampleFormat::I32;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE: return SampleFormat::I24;
    default: return std::nullopt;
  }
}

Expected<DeviceConfig> device_config(const DeviceInfo& device) {
  auto format = layer_format(device.spec.format);
  if (!format) {
    return fail(std::string("unknown sample format ") +
                 pa_sample_format_to_string(device.spec.format));
  }
  return DeviceConfig{device.spec.channels, device.spec.rate, *format};
}

// What record and playback streams share: the server's stream, its set-up and start, and
// the report when the server ends it. Callbacks run on the connection's loop thread.
template <class Interface>
class PulseStream : public Interface {
 public:
  ~PulseStream() override { disconnect(); }

  Outcome start() override {
    Connection::Lock lock(*connection_);
    struct Uncorked {
      const Connection* connection;
      int success = 0;
    } outcome{connection_.get()};
    pa_operation* uncork = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* data) {
          auto* o = static_cast<Uncorked*>(data);
          o->success = success;
          o->connection->signal();
        },
        &outcome);
    if (!connection_->finish(uncork) || !outcome.success) {
      return fail("cannot start the " + kind_ + " stream: " + connection_->last_error());
    }
    return {};
  }

 protected:
  // `kind` names the stream in error texts: "record" or "playback".
  PulseStream(std::shared_ptr<Connection> connection, std::string kind, ErrorCallback on_error)
      : connection_(std::move(connection)),
        on_error_(std::move(on_error)),
        kind_(std::move(kind)) {}

  // Creates the stream; `connect_stream` sets its data callback and connects it corked. Waits
  // until the server has set it up.
  template <class Connect>
  Outcome connect(const pa_sample_spec& spec, const pa_channel_map& map, Connect&& connect_stream) {
    Connection::Lock lock(*connection_);
    std::string name = "Quorbell " + kind_;
    stream_ = pa_stream_new(connection_->context(), name.c_str(), &spec, &map);
    if (!stream_) {
      return fail("cannot create the " + kind_ + " stream: " + connection_->last_error());
    }
    pa_stream_set_state_callback(
        stream_, [](pa_stream*, void* data) { static_cast<PulseStream*>(data)->on_state(); },
        this);
    if (connect_stream(stream_) < 0) {
      return fail("cannot connect the " + kind_ + " stream: " + connection_->last_error());
    }
    bool settled = connection_->wait([&] {
      pa_stream_state_t state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!settled) return fail("the PulseAudio server does not answer");
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return fail("cannot connect the " + kind_ + " stream: " + connection_->last_error());
    }
    ready_ = true;
    return {};
  }

  // Ends the stream; no callback runs once it returns. Every subclass calls it first in its
  // destructor, before its own members go away.
  void disconnect() {
    Connection::Lock lock(*connection_);
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  // The server ended the stream: the subclass lets go of its data callback.
  virtual void release_data() = 0;

  std::shared_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;
  ErrorCallback on_error_;

 private:
  void on_state() {
    connection_->signal();
    if (!ready_ || PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return;
    // The device went away or the server ended the stream: report once, then let go.
    ready_ = false;
    if (on_error_) on_error_("the " + kind_ + " stream ended: " + connection_->last_error());
    release_data();
    on_error_ = nullptr;
  }

  std::string kind_;
  bool ready_ = false;
};

class PulseInputStream final : public PulseStream<InputStream> {
 public:
  PulseInputStream(std::shared_ptr<Connection> connection, SampleDecoder decoder,
                   DataCallback on_data, ErrorCallback on_error)
      : PulseStream(std::move(connection), "record", std::move(on_error)),
        decoder_(std::move(decoder)),
        on_data_(std::move(on_data)) {}

  ~PulseInputStream() override { disconnect(); }

  Outcome connect(const std::string& source, const pa_sample_spec& spec, const pa_channel_map& map,
                  const pa_buffer_attr& attr) {
    spec_ = spec;
    return PulseStream::connect(spec, map, [&](pa_stream* stream) {
      pa_stream_set_read_callback(
          stream,
          [](pa_stream*, size_t, void* data) { static_cast<PulseInputStream*>(data)->on_read(); },
          this);
      // A chosen source stays chosen: when it goes away the stream ends rather than moving.
      auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED |
                                                  PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
      return pa_stream_connect_record(stream, source.c_str(), &attr, flags);
    });
  }

  void finish(std::chrono::steady_clock::time_point until,
              std::chrono::steady_clock::time_point deadline) override {
    {
      Connection::Lock lock(*connection_);
      if (stream_ && on_data_) deliver_until(until, deadline);
    }
    disconnect();
  }

 private:
  void release_data() override { on_data_ = nullptr; }

  // With the lock held: ends delivery at the frame the source recorded at `until`, by the
  // server's clock of the stream. Nothing is delivered while the server is asked; its answer
  // comes after all it sent before, so by then everything recorded up to the question waits
  // in the stream, and the rest the source and server still held is on its way. The loop
  // thread delivers it up to the end.
  void deliver_until(std::chrono::steady_clock::time_point until,
                     std::chrono::steady_clock::time_point deadline) {
    end_ = delivered_;
    auto asked = std::chrono::steady_clock::now();
    pa_operation* update = pa_stream_update_timing_info(
        stream_,
        [](pa_stream*, int, void* data) { static_cast<const Connection*>(data)->signal(); },
        connection_.get());
    pa_usec_t recorded = 0;
    if (!connection_->finish(update, deadline) || pa_stream_get_time(stream_, &recorded) < 0) {
      return;
    }
    uint64_t end = pa_usec_to_bytes(recorded, &spec_) / pa_frame_size(&spec_);
    uint64_t since_until = frames_between(until, asked, spec_.rate);
    end_ = std::max(delivered_, end > since_until ? end - since_until : 0);
    // What already waits in the stream brings no new read callback: one is made to run.
    pa_mainloop_api* api = connection_->api();
    pa_defer_event* read_waiting = api->defer_new(
        api,
        [](pa_mainloop_api* loop, pa_defer_event* event, void* data) {
          loop->defer_enable(event, 0);
          static_cast<PulseInputStream*>(data)->on_read();
        },
        this);
    connection_->wait_until(deadline, [&] { return !on_data_ || ended(); });
    api->defer_free(read_waiting);
  }

  bool ended() const { return end_ && delivered_ >= *end_; }

  void on_read() {
    const size_t frame_bytes = pa_frame_size(&spec_);
    while (on_data_ && !ended() && pa_stream_readable_size(stream_) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0) {
        if (on_error_) on_error_("cannot read the record stream: " + connection_->last_error());
        return;
      }
      if (bytes == 0) return;
      uint64_t frames = bytes / frame_bytes;
      if (end_) frames = std::min(frames, *end_ - delivered_);
      if (data) {
        on_data_(decoder_.decode({static_cast<const uint8_t*>(data), frames * frame_bytes}));
      }
      delivered_ += frames;  // a hole in the data, lost to an overrun, counts as recorded too
      pa_stream_drop(stream_);
    }
    if (end_) connection_->signal();
  }

  SampleDecoder decoder_;
  DataCallback on_data_;
  pa_sample_spec spec_{};
  uint64_t delivered_ = 0;         // frames since the start
  std::optional<uint64_t> end_;    // the frame delivery ends at, once finishing
};

class PulseOutputStream final : public PulseStream<Stream> {
 public:
  PulseOutputStream(std::shared_ptr<Connection> connection, SampleFormat format,
                    size_t frame_bytes, OutputCallback on_data, ErrorCallback on_error)
      : PulseStream(std::move(connection), "playback", std::move(on_error)),
        format_(format),
        frame_bytes_(frame_bytes),
        on_data_(std::move(on_data)) {}

  ~PulseOutputStream() override { disconnect(); }

  Outcome connect(const std::string& sink, const pa_sample_spec& spec, const pa_buffer_attr& attr) {
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    return PulseStream::connect(spec, map, [&](pa_stream* stream) {
      pa_stream_set_write_callback(
          stream,
          [](pa_stream*, size_t bytes, void* data) {
            static_cast<PulseOutputStream*>(data)->on_write(bytes);
          },
          this);
      auto flags =
          static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
      return pa_stream_connect_playback(stream, sink.c_str(), &attr, flags, nullptr, nullptr);
    });
  }

 private:
  void release_data() override { on_data_ = nullptr; }

  // The server asks for `bytes`; the callback fills them in the server's own memory.
  void on_write(size_t bytes) {
    if (!on_data_) return;
    void* data = nullptr;
    if (pa_stream_begin_write(stream_, &data, &bytes) < 0 || !data) {
      if (on_error_) on_error_("cannot write the playback stream: " + connection_->last_error());
      return;
    }
    bytes -= bytes % frame_bytes_;
    if (bytes == 0) {
      pa_stream_cancel_write(stream_);
      return;
    }
    on_data_(OutputBuffer(format_, data, bytes / sample_bytes(format_)));
    if (pa_stream_write(stream_, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0 && on_error_) {
      on_error_("cannot write the playback stream: " + connection_->last_error());
    }
  }

  SampleFormat format_;
  size_t frame_bytes_;
  OutputCallback on_data_;
};

// The stream's rate and channels; the format is filled in by the caller.
pa_sample_spec sample_spec(const StreamConfig& config) {
  return {PA_SAMPLE_INVALID, config.sample_rate, static_cast<uint8_t>(std::min<uint16_t>(config.channels, 255))};
}

class PulseHost final : public Host {
 public:
  explicit PulseHost(std::shared_ptr<Connection> connection)
      : connection_(std::move(connection)) {}

  HostKind kind() const override { return HostKind::PulseAudio; }

  std::optional<Device> default_input_device() override {
    struct Server {
      std::string name;
      const Connection* connection;
    } server{"", connection_.get()};
    {
      Connection::Lock lock(*connection_);
      pa_operation* query = pa_context_get_server_info(
          connection_->context(),
          [](pa_context*, const pa_server_info* info, void* data) {
            auto* s = static_cast<Server*>(data);
            if (info && info->default_source_name) s->name = info->default_source_name;
            s->connection->signal();
          },
          &server);
      if (!connection_->finish(query) || server.name.empty()) return std::nullopt;
    }
    auto source = find_source(server.name);
    if (!source) return std::nullopt;
    return make_device(std::move(source->name), std::move(source->description));
  }

  Expected<std::vector<Device>> input_devices() override {
    std::vector<DeviceInfo> sources;
    if (!list_sources(sources)) return fail("cannot list the sources: " + connection_->last_error());
    std::vector<Device> devices;
    for (DeviceInfo& source : sources) {
      devices.push_back(make_device(std::move(source.name), std::move(source.description)));
    }
    return devices;
  }

  Expected<DeviceConfig> default_input_config(const Device& device) override {
    auto source = find_source(device.name());
    if (!source) return fail("the source is gone");
    return device_config(*source);
  }

  Expected<std::unique_ptr<InputStream>> build_input_stream(const Device& device,
                                                            const StreamConfig& config,
                                                            SampleFormat format,
                                                            DataCallback on_data,
                                                            ErrorCallback on_error) override {
    pa_sample_spec spec = sample_spec(config);
    Packing packing = Packing::Native;
    switch (format) {
      case SampleFormat::I16: spec.format = PA_SAMPLE_S16NE; break;
      case SampleFormat::I24: spec.format = PA_SAMPLE_S24_32NE; packing = Packing::Low24In32; break;
      case SampleFormat::I32: spec.format = PA_SAMPLE_S32NE; break;
      case SampleFormat::F32: spec.format = PA_SAMPLE_FLOAT32NE; break;
      default:
        return fail("PulseAudio does not record " + std::string(format_name(format)));
    }
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return fail("invalid stream configuration");
    }
    // The maximum length stays with the server; a fixed buffer sets the fragment size.
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    if (config.buffer_frames) {
      attr.fragsize = static_cast<uint32_t>(*config.buffer_frames * pa_frame_size(&spec));
    }
    // The source's own channel layout when the counts agree, so the server never remixes.
    pa_channel_map map;
    auto source = find_source(device.name());
    if (source && source->map.channels == spec.channels) {
      map = source->map;
    } else {
      pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    }
    auto stream = std::make_unique<PulseInputStream>(
        connection_, SampleDecoder(format, packing), std::move(on_data), std::move(on_error));
    if (auto connected = stream->connect(device.name(), spec, map, attr); !connected) {
      return fail(connected.error());
    }
    return std::unique_ptr<InputStream>(std::move(stream));
  }

  std::optional<Device> default_output_device() override {
    auto sink = find_sink("@DEFAULT_SINK@");
    if (!sink) return std::nullopt;
    return make_device(std::move(sink->name), std::move(sink->description));
  }

  Expected<DeviceConfig> default_output_config(const Device& device) override {
    auto sink = find_sink(device.name());
    if (!sink) return fail("the sink is gone");
    return device_config(*sink);
  }

  Expected<std::unique_ptr<Stream>> build_output_stream(const Device& device,
                                                        const StreamConfig& config,
                                                        SampleFormat format, OutputCallback on_data,
                                                        ErrorCallback on_error) override {
    pa_sample_spec spec = sample_spec(config);
    switch (format) {
      case SampleFormat::I16: spec.format = PA_SAMPLE_S16NE; break;
      case SampleFormat::I32: spec.format = PA_SAMPLE_S32NE; break;
      case SampleFormat::F32: spec.format = PA_SAMPLE_FLOAT32NE; break;
      default:
        return fail("PulseAudio output does not play " + std::string(format_name(format)));
    }
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return fail("invalid stream configuration");
    }
    // The server starts playing once the buffer is full (prebuf defaults to tlength).
    size_t request = config.buffer_frames ? *config.buffer_frames * pa_frame_size(&spec)
                                          : pa_usec_to_bytes(kDefaultOutputRequestMicros, &spec);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.minreq = static_cast<uint32_t>(request);
    attr.tlength = static_cast<uint32_t>(request * DELIVERIES_PER_BUFFER);
    auto stream = std::make_unique<PulseOutputStream>(connection_, format, pa_frame_size(&spec),
                                                      std::move(on_data), std::move(on_error));
    if (auto connected = stream->connect(device.name(), spec, attr); !connected) {
      return fail(connected.error());
    }
    return std::unique_ptr<Stream>(std::move(stream));
  }

 private:
  bool list_sources(std::vector<DeviceInfo>& out) {
    struct Walk {
      std::vector<DeviceInfo>* out;
      const Connection* connection;
      bool failed = false;
    } walk{&out, connection_.get()};
    Connection::Lock lock(*connection_);
    pa_operation* query = pa_context_get_source_info_list(
        connection_->context(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto* w = static_cast<Walk*>(data);
          if (eol < 0) w->failed = true;
          if (info && eol == 0) w->out->push_back(copy_device(*info));
          if (eol != 0) w->connection->signal();
        },
        &walk);
    return connection_->finish(query) && !walk.failed;
  }

  std::optional<DeviceInfo> find_source(const std::string& name) {
    return find_device<pa_source_info>(pa_context_get_source_info_by_name, name);
  }

  // The server also resolves "@DEFAULT_SINK@" to its default sink.
  std::optional<DeviceInfo> find_sink(const std::string& name) {
    return find_device<pa_sink_info>(pa_context_get_sink_info_by_name, name);
  }

  template <class Info, class Query>
  std::optional<DeviceInfo> find_device(Query query, const std::string& name) {
    struct Find {
      std::optional<DeviceInfo> found;
      const Connection* connection;
    } find{std::nullopt, connection_.get()};
    Connection::Lock lock(*connection_);
    pa_operation* operation = query(
        connection_->context(), name.c_str(),
        [](pa_context*, const Info* info, int eol, void* data) {
          auto* f = static_cast<Find*>(data);
          if (info && eol == 0) f->found = copy_device(*info);
          if (eol != 0) f->connection->signal();
        },
        &find);
    if (!connection_->finish(operation)) return std::nullopt;
    return find.found;
  }

  std::shared_ptr<Connection> connection_;
};

}  // namespace

Expected<std::unique_ptr<Host>> open_pulse_host() {
  auto connection = Connection::open();
  if (!connection) return fail(connection.error());
  return std::unique_ptr<Host>(std::make_unique<PulseHost>(std::move(*connection)));
}

}  // namespace qb::audio
