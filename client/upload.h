#pragma once
// Streaming a recording to the service while the user speaks: the worker's end of the
// stream (`StreamHandle`), the progress record the worker and the finisher read
// (`StreamProgress`), the stream thread that owns the WebSocket, and the stream's
// outcome (`StreamResult`).
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/expected.h"
#include "base/guarded.h"
#include "client/api.h"
#include "platform/websocket/websocket.h"

namespace qb {

using SteadyClock = std::chrono::steady_clock;

// Every wait of a stream, so tests can shorten them.
struct StreamTimings {
  std::chrono::milliseconds open_timeout{4000};    // before a parallel attempt or "open_timeout"
  std::chrono::milliseconds connect_slice{50};     // slices of the connection wait
  std::chrono::milliseconds retry_pause{300};      // before an attempt when none is pending
  std::chrono::milliseconds final_read{30000};     // silence allowed while awaiting the result
  std::chrono::milliseconds answer_limit{60000};   // the whole wait for the result after end
  std::chrono::milliseconds ack_timeout_min{3000};
  std::chrono::milliseconds ack_timeout_max{8000};
  ws::Limits socket{};  // connect and send limits of each connection
};

inline constexpr uint32_t STREAM_MAX_ATTEMPTS = 8;
inline constexpr uint32_t STREAM_MAX_PARALLEL_CONNECTS = 2;

// The worker's messages to the stream thread.
struct StreamMessage {
  struct Chunk {
    std::vector<uint8_t> bytes;  // never empty
  };
  struct Speculate {};
  struct End {
    std::string idempotency_key;
    std::optional<uint64_t> speculated_bytes;
  };
  struct Abort {};
  std::variant<Chunk, Speculate, End, Abort> value;
};

// How well the stream keeps up; one per stream, behind one lock.
struct StreamProgress {
  std::deque<std::pair<uint64_t, SteadyClock::time_point>> unacked;  // (sent total, sent at)
  std::optional<std::string> last_error;
  SteadyClock::duration max_rtt{0};
  std::optional<SteadyClock::time_point> waiting_since;
  std::optional<SteadyClock::time_point> caught_up_at;
  uint64_t acked = 0;
  uint64_t handed = 0;
  bool live = false;
  SteadyClock::duration ack_timeout_min = std::chrono::seconds(3);
  SteadyClock::duration ack_timeout_max = std::chrono::seconds(8);

  // 3 × max_rtt, kept within the minimum and maximum.
  SteadyClock::duration ack_timeout() const;
  void on_sent(uint64_t total, SteadyClock::time_point now);
  void on_ack(uint64_t bytes, uint64_t sent_total, SteadyClock::time_point now);
  bool ack_overdue(SteadyClock::time_point now) const;
  // The instant from which `ack_overdue` holds, while an acknowledgement is awaited.
  std::optional<SteadyClock::time_point> ack_deadline() const;
  void reset(std::optional<std::string> error);
};

using SharedProgress = std::shared_ptr<Guarded<StreamProgress>>;

// A "result" message: status and body, read like an HTTP answer to the full upload.
struct StreamAnswer {
  uint16_t status = 0;
  std::string body;
};

// The stream's outcome: the service's answer, or one of the stream's error texts.
using StreamResult = Expected<StreamAnswer>;

// The reason word a stream error gives the full upload: the text before its first ":",
// trimmed, each space turned into "_".
std::string stream_fallback_reason(std::string_view error);

// The WebSocket address of a base: https→wss, http→ws, anything else unchanged.
std::string stream_address(std::string_view base);

// The worker's end of one stream.
class StreamHandle {
 public:
  // Starts the stream thread; the worker hands the WebM header as the first chunk next.
  static StreamHandle start(ApiClient client, std::optional<std::string> style_lang,
                            StreamTimings timings = {});

  StreamHandle(StreamHandle&&) noexcept = default;
  StreamHandle& operator=(StreamHandle&&) noexcept = default;
  ~StreamHandle() = default;  // releases the channel; the stream thread runs on, detached

  // Hands one piece of the file over, moved; never waits for the network.
  void send_chunk(std::vector<uint8_t> bytes);
  // Marks a pause at the bytes handed so far; nothing when that total is already marked.
  void speculate();
  // Speech resumed: the standing mark no longer counts.
  void clear_speculation() { last_speculated_.reset(); }
  std::optional<uint64_t> last_speculated() const { return last_speculated_; }
  uint64_t handed() const { return handed_; }
  const SharedProgress& progress() const { return progress_; }
  // Gives the stream up: the thread sends "abort" on an open connection and ends.
  void abort();

 private:
  friend StreamResult finish_stream(StreamHandle handle, const std::string& idempotency_key);
  StreamHandle() = default;

  Sender<StreamMessage> messages_;
  SharedProgress progress_;
  Receiver<StreamResult> outcome_;  // closes empty when the stream thread ended abnormally
  std::optional<uint64_t> last_speculated_;
  uint64_t handed_ = 0;
};

// Ends the stream with the idempotency key and returns its outcome. An overdue stream, or
// one that is replacing a lost connection, is aborted at once with its error.
StreamResult finish_stream(StreamHandle handle, const std::string& idempotency_key);

// The stream thread's body.
StreamResult stream_session(ApiClient client, std::optional<std::string> style_lang,
                            Receiver<StreamMessage>& messages, SharedProgress progress,
                            StreamTimings timings);

}  // namespace qb
