/*
 * Streams a recording to the service over a WebSocket from a thread of its own and brings back one
 * final answer or an error text. StreamHandle queues chunks, marks, an end or an abort on a
 * channel; StreamSession takes them in order, sends them, and keeps the chunks so that a new
 * connection can replay them from the first byte. Both sides share StreamProgress under a lock:
 * the session records sends and acknowledgements, and finish_stream reads it to give up early
 * instead of waiting on a stalled stream. Finishing consumes the handle, so it comes last.
 */
#include "client/upload.h"

#include <algorithm>
#include <thread>

#include "base/json_parse.h"
#include "base/lib.h"
#include "base/thread.h"

namespace qb {
namespace {

using ws::Message;
using ws::WebSocket;
using ConnectResult = WebSocket::Connected;

Json nullable(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A non-negative JSON integer, or none.
std::optional<uint64_t> unsigned_value(const Json& object, const char* key) {
  auto it = object.find(key);
  // A fraction such as 5.0 is a float to the JSON library and gives none, as does a missing key.
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  int64_t value = it->get<int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<uint64_t>(value);
}

// What a text message from the service means to the stream.
struct ServiceMessage {
  // Ignored is the starting kind, so a message that is not an object, has no string type or has an
  // unknown type changes nothing in the stream.
  enum class Kind { Ignored, Ack, Error, Result };
  Kind kind = Kind::Ignored;
  uint64_t bytes = 0;  // Ack
  std::string code;    // Error
  StreamAnswer answer;  // Result
};

// A text that is no JSON, or is nested too deep to read, is ignored like any other.
ServiceMessage read_service_message(const std::string& text) {
  Expected<Json, JsonRefusal> parsed = parse_json(text);
  ServiceMessage out;
  if (!parsed || !parsed->is_object()) return out;
  const Json& message = *parsed;
  auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return out;
  const auto& word = type->get_ref<const std::string&>();
  if (word == "ack") {
    out.kind = ServiceMessage::Kind::Ack;
    // An ack without a usable count becomes 0, which cannot move the acknowledged total because
    // on_ack takes the maximum.
    out.bytes = unsigned_value(message, "bytes").value_or(0);
  } else if (word == "error") {
    out.kind = ServiceMessage::Kind::Error;
    auto code = message.find("code");
    out.code = code != message.end() && code->is_string() ? code->get<std::string>() : "error";
  } else if (word == "result") {
    out.kind = ServiceMessage::Kind::Result;
    std::optional<uint64_t> status = unsigned_value(message, "status");
    // A result whose status is missing, negative or not an integer is reported as 500, so it
    // cannot pass for a success.
    out.answer.status = status ? static_cast<uint16_t>(*status & 0xFFFF) : 500;
    auto body = message.find("body");
    if (body != message.end() && body->is_string()) out.answer.body = body->get<std::string>();
  }
  return out;
}

// Runs on a connect thread and touches no session state. A user agent that is unsafe in a header
// fails here, before any connection, and counts as a failed attempt like the others.
ConnectResult connect_stream(const ApiClient& client, const ws::Limits& limits) {
  const std::string agent = user_agent(client);
  if (!is_header_safe(agent)) return fail("bad user agent");
  return WebSocket::connect(stream_address(client.base), {{"User-Agent", agent}}, limits);
}

// One stream thread: connection cycles, replay, the streaming loop and the final answer.
class StreamSession {
 public:
  StreamSession(ApiClient client, std::optional<std::string> style_lang,
                Receiver<StreamMessage>& messages, SharedProgress progress, StreamTimings timings)
      : client_(std::move(client)),
        style_lang_(std::move(style_lang)),
        messages_(messages),
        progress_(std::move(progress)),
        timings_(timings) {
    auto [sender, receiver] = make_channel<ConnectResult>();
    connect_sender_ = std::move(sender);
    connects_ = std::move(receiver);
  }

  // Each turn is one connection: wait for a socket, replay what was already taken, then stream.
  // NewCycle from any of these steps comes back here, and a StreamResult ends the session.
  StreamResult run() {
    while (true) {
      // A new connection cycle.
      progress_->with([&](StreamProgress& p) {
        // The first cycle publishes no error, since current_error_ still holds only its initial
        // text. Later cycles publish the last failure, which finish_stream reads to give up while
        // the stream is down.
        p.reset(attempts_ > 0 ? std::optional<std::string>(current_error_) : std::nullopt);
      });
      // A connect started in parallel may still be running after another one won and was lost. Its
      // result then serves this cycle, without a pause and without using up an attempt.
      if (outstanding_ == 0) {
        if (attempts_ >= STREAM_MAX_ATTEMPTS) {
          // With the end already taken, the worker has nothing more to send, so draining would
          // wait for a message that has been consumed.
          if (held_end_) return fail(current_error_);
          return drain_and_fail(current_error_);
        }
        if (attempts_ > 0) std::this_thread::sleep_for(timings_.retry_pause);
        start_connect_attempt();
      }
      Step step = wait_for_connection();
      if (auto* result = std::get_if<StreamResult>(&step)) return std::move(*result);
      if (std::holds_alternative<NewCycle>(step)) continue;
      socket_ = std::move(std::get<std::unique_ptr<WebSocket>>(step));

      step = replay();
      if (auto* result = std::get_if<StreamResult>(&step)) return std::move(*result);
      if (std::holds_alternative<NewCycle>(step)) continue;
      step = stream();
      if (auto* result = std::get_if<StreamResult>(&step)) return std::move(*result);
    }
  }

 private:
  struct NewCycle {};
  struct Streaming {};  // the replay is complete and the streaming loop follows
  using Step = std::variant<NewCycle, StreamResult, std::unique_ptr<WebSocket>, Streaming>;

  // The thread gets copies of the client, the limits and the sender, so a slow connect may outlast
  // the session without reaching into it.
  void start_connect_attempt() {
    ++attempts_;
    ++outstanding_;
    Sender<ConnectResult> sender = connect_sender_;
    bool started = spawn_thread("stream connect", [client = client_, sender,
                                                   limits = timings_.socket] {
      sender.send(connect_stream(client, limits));
    });
    // The failure travels through the same channel as a real result, so wait_for_connection lowers
    // outstanding_ for it too and the count stays balanced.
    if (!started) connect_sender_.send(fail("could not start a connect thread"));
  }

  // Several connects may race here and the first to succeed is returned. One failure does not end
  // the wait while another connect is still outstanding.
  Step wait_for_connection() {
    auto deadline = SteadyClock::now() + timings_.open_timeout;
    while (true) {
      // Waiting in short slices lets the loop collect the worker's messages and check the deadline
      // between them.
      auto received = connects_.recv_for(timings_.connect_slice);
      if (received.value) {
        --outstanding_;
        if (*received.value) return std::move(**received.value);
        current_error_ = "connect: " + received.value->error();
        if (outstanding_ == 0) {
          if (held_end_) return fail(current_error_);
          return NewCycle{};
        }
      }
      if (!held_end_) {
        if (auto result = collect_while_connecting()) return std::move(*result);
      }
      if (SteadyClock::now() >= deadline) {
        current_error_ = "open_timeout";
        if (held_end_) return fail("open_timeout");
        // A slow connect is not cancelled: a second one starts beside it, within both limits. Once
        // a limit is reached, the deadline is only moved on and the wait continues for those
        // already running.
        if (outstanding_ < STREAM_MAX_PARALLEL_CONNECTS && attempts_ < STREAM_MAX_ATTEMPTS) {
          start_connect_attempt();
        }
        deadline = SteadyClock::now() + timings_.open_timeout;
      }
    }
  }

  // Takes what the worker queued while no connection is open.
  std::optional<StreamResult> collect_while_connecting() {
    while (auto message = take_queued()) {
      auto& value = message->value;
      if (auto* chunk = std::get_if<StreamMessage::Chunk>(&value)) {
        chunks_.push_back(std::move(chunk->bytes));
      } else if (auto* end = std::get_if<StreamMessage::End>(&value)) {
        // An end is held only while the first connect is still pending, as with a recording
        // shorter than the connection setup. After a second attempt has started, the stream fails
        // with the last error instead.
        if (attempts_ != 1) return fail(current_error_);
        held_end_ = std::move(end->idempotency_key);
        return std::nullopt;
      } else if (std::holds_alternative<StreamMessage::Abort>(value)) {
        return fail("aborted");
      }
      // A pause mark while connecting is never sent.
    }
    return std::nullopt;
  }

  std::string start_message() const {
    // The attempt number counts connects started, not sockets opened: if the second connect starts
    // and the first then wins, the message says 2. A missing token or style language is sent as
    // null, not left out.
    return json_compact(Json{{"attempt", attempts_},
                             {"device_id", client_.device_id},
                             {"ext_version", client_.ext_version},
                             {"mime", "audio/webm"},
                             {"style_lang", nullable(style_lang_)},
                             {"token", nullable(client_.token)},
                             {"type", "start"},
                             {"ui_lang", client_.ui_lang}});
  }

  std::string end_message(const std::string& key, std::optional<uint64_t> speculated) const {
    // The byte count is the total sent on this connection, so this must be built after the last
    // chunk has gone out.
    Json end{{"bytes", sent_total_}, {"idempotency_key", key}, {"type", "end"}};
    if (speculated) end["speculated_bytes"] = *speculated;
    return json_compact(end);
  }

  // Keeps the error for the next cycle to publish and drops the socket. The chunks stay, since the
  // next connection replays them.
  NewCycle lose_connection(std::string error) {
    current_error_ = std::move(error);
    socket_.reset();
    return NewCycle{};
  }

  Outcome send_chunk(const std::vector<uint8_t>& chunk) {
    if (Outcome sent = socket_->send_binary(chunk); !sent) return fail("send: " + sent.error());
    // The total grows only after a successful send, so acknowledgements are never compared with
    // bytes that did not leave.
    sent_total_ += chunk.size();
    progress_->with([&](StreamProgress& p) { p.on_sent(sent_total_, SteadyClock::now()); });
    return {};
  }

  Step replay() {
    if (Outcome sent = socket_->send_text(start_message()); !sent) {
      return lose_connection("send: " + sent.error());
    }
    // Counting restarts with the connection, matching the acknowledged total that reset() put back
    // to 0. Resending chunks of 100 and 150 bytes brings it to 250 again.
    sent_total_ = 0;
    for (const auto& chunk : chunks_) {
      if (Outcome sent = send_chunk(chunk); !sent) return lose_connection(sent.error());
    }
    progress_->with([](StreamProgress& p) {
      // Set only once the whole backlog is out. Until then finish_stream still sees the earlier
      // error and does not wait on a stream that is catching up.
      p.live = true;
      p.last_error.reset();
    });
    if (held_end_) {
      // No speculated count is passed: an end is held only before any connection opened, and marks
      // taken in that time are dropped.
      if (Outcome sent = socket_->send_text(end_message(*held_end_, std::nullopt)); !sent) {
        return fail("send: " + sent.error());
      }
      return read_final_answer();
    }
    return Streaming{};
  }

  // What one frame from the service means once its acknowledgement is recorded: nothing
  // (binary frames and acks), the end of the connection with an error text, or the result.
  using Frame = std::variant<std::monostate, std::string, StreamAnswer>;
  Frame take_frame(Message message) {
    switch (message.kind) {
      case Message::Kind::Closed:
        return std::string("closed");
      case Message::Kind::Failed:
        return "read: " + message.data;
      case Message::Kind::TimedOut:
      case Message::Kind::Woken:
      case Message::Kind::Binary:
        return std::monostate{};
      case Message::Kind::Text:
        break;
    }
    ServiceMessage m = read_service_message(message.data);
    switch (m.kind) {
      case ServiceMessage::Kind::Ack:
        progress_->with([&](StreamProgress& p) { p.on_ack(m.bytes, sent_total_, SteadyClock::now()); });
        return std::monostate{};
      case ServiceMessage::Kind::Error:
        // The "server:" prefix is what stream() tests to tell a refusal by the service, which is
        // final, from a broken connection, which is retried.
        return "server: " + m.code;
      case ServiceMessage::Kind::Result:
        return std::move(m.answer);
      case ServiceMessage::Kind::Ignored:
        break;
    }
    return std::monostate{};
  }

  // Reads what the service sent: the first read waits until `until`, a frame or a wake-up;
  // then only frames already there are taken. Fails with the frame's error text. A result
  // before end is ignored.
  Outcome read_arrived(SteadyClock::time_point until) {
    while (true) {
      Message message = socket_->read_until(until);
      if (message.kind == Message::Kind::TimedOut || message.kind == Message::Kind::Woken) return {};
      Frame frame = take_frame(std::move(message));
      if (auto* error = std::get_if<std::string>(&frame)) return fail(std::move(*error));
      // From the second read on, the deadline is already past, so a burst of frames is emptied
      // without sleeping again.
      until = SteadyClock::now();
    }
  }

  // While streaming, a message from the worker (or its leaving) wakes the socket wait.
  class WakeOnMessage {
   public:
    WakeOnMessage(Receiver<StreamMessage>& messages, const WebSocket& socket) : messages_(messages) {
      messages_.on_send([waker = socket.waker()] { waker.wake(); });
    }
    // Unhooks on every way out of stream(), so messages queued during a reconnect no longer wake a
    // socket. Copying is deleted because a copy's destructor would clear the hook too early.
    ~WakeOnMessage() { messages_.on_send(nullptr); }
    WakeOnMessage(const WakeOnMessage&) = delete;
    WakeOnMessage& operator=(const WakeOnMessage&) = delete;

   private:
    Receiver<StreamMessage>& messages_;
  };

  // One pending read on the socket, woken by the worker's messages: each turn takes the
  // frames that came, checks for an overdue acknowledgement and handles one message.
  // With nothing from the worker, the turn sleeps until a frame, a message or the instant
  // the acknowledgement would be overdue.
  Step stream() {
    const WakeOnMessage wake(messages_, *socket_);
    while (true) {
      bool worker_gone = false;
      if (!next_) {
        auto taken = messages_.recv_for(std::chrono::milliseconds(0));
        // The message stays in next_ during the read below. If the connection is lost there,
        // take_queued hands it out first in the next cycle, so no chunk is lost or reordered.
        next_ = std::move(taken.value);
        worker_gone = taken.closed;
      }
      // With a message in hand or the worker gone, the read only polls. Otherwise it may sleep,
      // but no longer than the acknowledgement allows.
      const auto until = next_ || worker_gone ? SteadyClock::now() : ack_deadline();
      if (Outcome read = read_arrived(until); !read) {
        if (read.error().rfind("server:", 0) == 0) {
          socket_.reset();
          // The finisher then reports the service's error at once, never a missed ack.
          progress_->with([&](StreamProgress& p) { p.reset(read.error()); });
          return drain_and_fail(read.error());
        }
        return lose_connection(read.error());
      }
      // Checked after the read, so an ack that has already arrived counts before the connection is
      // judged silent.
      bool overdue = progress_->with([](StreamProgress& p) { return p.ack_overdue(SteadyClock::now()); });
      if (overdue) return lose_connection("no_ack");

      if (!next_) {
        if (worker_gone) return fail("stream dropped");
        continue;
      }
      StreamMessage message = *std::exchange(next_, std::nullopt);
      auto& value = message.value;
      if (auto* chunk = std::get_if<StreamMessage::Chunk>(&value)) {
        // Stored before it is sent: if the send fails, the chunk is already in the backlog that
        // the next connection replays.
        chunks_.push_back(std::move(chunk->bytes));
        if (Outcome sent = send_chunk(chunks_.back()); !sent) return lose_connection(sent.error());
      } else if (std::holds_alternative<StreamMessage::Speculate>(value)) {
        // A mark that cannot be sent is only a hint lost; the next send or read reports the
        // broken connection.
        (void)socket_->send_text(json_compact(Json{{"bytes", sent_total_}, {"type", "speculate"}}));
      } else if (auto* end = std::get_if<StreamMessage::End>(&value)) {
        Outcome sent = socket_->send_text(end_message(end->idempotency_key, end->speculated_bytes));
        // A failed end is not retried, unlike a failed chunk: the session ends here with the
        // error.
        if (!sent) return fail("send: " + sent.error());
        return read_final_answer();
      } else {
        // The stream is given up either way: a failed abort message changes nothing.
        (void)socket_->send_text(json_compact(Json{{"type", "abort"}}));
        socket_->close();
        return fail("aborted");
      }
    }
  }

  // When the acknowledgement now awaited would be overdue; without one, no limit.
  SteadyClock::time_point ack_deadline() const {
    return progress_->with([](const StreamProgress& p) { return p.ack_deadline(); })
        .value_or(SteadyClock::time_point::max());
  }

  // After end: acks keep the wait going; a result, an error, a close or silence ends it.
  StreamResult read_final_answer() {
    const auto limit = SteadyClock::now() + timings_.answer_limit;
    while (true) {
      // Rounding up keeps a remainder such as 0.4 ms as a 1 ms read; rounding down would give up
      // before the limit.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - SteadyClock::now());
      if (left.count() <= 0) return fail("read: no result in time");
      // Two limits apply: silence between frames and the total wait. If the total were 60 s and
      // the silence limit 25 s, an ack at 40 s would leave 20 s, so the total decides the read and
      // the error text.
      const bool limited = left <= timings_.final_read;
      Message message = socket_->read(limited ? left : timings_.final_read);
      if (message.kind == Message::Kind::TimedOut) {
        return fail(limited ? "read: no result in time" : "read: timed out");
      }
      if (message.kind == Message::Kind::Woken) continue;  // a wake-up from the streaming loop
      Frame frame = take_frame(std::move(message));
      if (auto* error = std::get_if<std::string>(&frame)) return fail(std::move(*error));
      if (auto* answer = std::get_if<StreamAnswer>(&frame)) {
        socket_->close();
        return std::move(*answer);
      }
    }
  }

  // The message the streaming loop already took, else one queued by the worker.
  std::optional<StreamMessage> take_queued() {
    if (next_) return std::exchange(next_, std::nullopt);
    return messages_.try_recv();
  }

  // No more sending: discards the worker's messages until End, Abort or a closed channel.
  StreamResult drain_and_fail(const std::string& error) {
    // The taken message is looked at first: if it is the end, no second one will come and the loop
    // below would keep waiting for it.
    if (next_) {
      StreamMessage taken = *std::exchange(next_, std::nullopt);
      if (std::holds_alternative<StreamMessage::End>(taken.value) ||
          std::holds_alternative<StreamMessage::Abort>(taken.value)) {
        return fail(error);
      }
    }
    while (auto message = messages_.recv()) {
      if (std::holds_alternative<StreamMessage::End>(message->value) ||
          std::holds_alternative<StreamMessage::Abort>(message->value)) {
        break;
      }
    }
    return fail(error);
  }

  const ApiClient client_;
  const std::optional<std::string> style_lang_;
  Receiver<StreamMessage>& messages_;
  SharedProgress progress_;
  const StreamTimings timings_;

  // Every chunk taken for sending, kept for the whole session because a replay starts at the first
  // byte; memory grows with the recording.
  std::vector<std::vector<uint8_t>> chunks_;
  std::string current_error_ = "open_timeout";
  uint32_t attempts_ = 0;
  // Connects whose result has not yet been received. Only when this is 0 may a new cycle start
  // another.
  uint32_t outstanding_ = 0;
  Sender<ConnectResult> connect_sender_;
  Receiver<ConnectResult> connects_;
  std::optional<std::string> held_end_;
  uint64_t sent_total_ = 0;
  std::unique_ptr<WebSocket> socket_;
  std::optional<StreamMessage> next_;
};

}  // namespace

// ---- StreamProgress ----

SteadyClock::duration StreamProgress::ack_timeout() const {
  // Three times the slowest round trip on this connection, held within the bounds. With bounds of
  // 2 s and 10 s, no ack yet gives 2 s, a trip of 1.5 s gives 4.5 s and one of 5 s gives 10 s. The
  // minimum must not exceed the maximum.
  return std::clamp(max_rtt * 3, ack_timeout_min, ack_timeout_max);
}

void StreamProgress::on_sent(uint64_t total, SteadyClock::time_point now) {
  unacked.emplace_back(total, now);
  // A running clock is left alone, so steady sending cannot put off the moment a silent service is
  // noticed.
  if (!waiting_since && acked < total) waiting_since = now;
}

void StreamProgress::on_ack(uint64_t bytes, uint64_t sent_total, SteadyClock::time_point now) {
  const uint64_t previous = acked;
  acked = std::max(acked, bytes);
  // One ack can cover several sends. With totals 100 and 250 pending, an ack of 100 removes and
  // times the first; an ack of 250 removes both.
  while (!unacked.empty() && unacked.front().first <= acked) {
    max_rtt = std::max(max_rtt, now - unacked.front().second);
    unacked.pop_front();
  }
  if (acked >= sent_total) {
    waiting_since.reset();
  } else if (bytes > previous) {
    // Progress restarts the clock for the bytes still pending. A repeated or smaller ack leaves a
    // running clock as it was.
    waiting_since = now;
  } else if (!waiting_since) {
    waiting_since = now;
  }
  // Both totals must reach what the worker handed over, so an ack larger than the bytes sent does
  // not count as caught up.
  if (acked >= handed && sent_total >= handed && !caught_up_at) caught_up_at = now;
}

bool StreamProgress::ack_overdue(SteadyClock::time_point now) const {
  return waiting_since && now - *waiting_since > ack_timeout();
}

std::optional<SteadyClock::time_point> StreamProgress::ack_deadline() const {
  if (!waiting_since) return std::nullopt;
  // The first instant at which `ack_overdue` holds.
  return *waiting_since + ack_timeout() + SteadyClock::duration(1);
}

// Clears what belongs to one connection. The handed total and the timeout bounds stay, and so does
// an earlier error when no new one is given.
void StreamProgress::reset(std::optional<std::string> error) {
  live = false;
  acked = 0;
  waiting_since.reset();
  caught_up_at.reset();
  unacked.clear();
  max_rtt = SteadyClock::duration::zero();
  if (error) last_error = std::move(error);
}

// ---- the handle ----

std::string stream_fallback_reason(std::string_view error) {
  // Keeps the part before the first colon, or the whole text without one: "read: timed out" gives
  // "read" and "stream dropped" gives "stream_dropped". Blank text gives an empty reason.
  std::string reason(error.substr(0, error.find(':')));
  size_t first = reason.find_first_not_of(" \t\r\n");
  size_t last = reason.find_last_not_of(" \t\r\n");
  reason = first == std::string::npos ? "" : reason.substr(first, last - first + 1);
  for (char& c : reason) {
    if (c == ' ') c = '_';
  }
  return reason;
}

// Trailing slashes go first so that the path is not joined with a double slash. https becomes wss
// and http becomes ws; a base with any other prefix is kept as it is.
std::string stream_address(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string address;
  if (base.rfind("https://", 0) == 0) {
    address = "wss://" + std::string(base.substr(8));
  } else if (base.rfind("http://", 0) == 0) {
    address = "ws://" + std::string(base.substr(7));
  } else {
    address = std::string(base);
  }
  return address + "/v1/transcribe/stream";
}

StreamResult stream_session(ApiClient client, std::optional<std::string> style_lang,
                            Receiver<StreamMessage>& messages, SharedProgress progress,
                            StreamTimings timings) {
  return StreamSession(std::move(client), std::move(style_lang), messages, std::move(progress),
                       timings)
      .run();
}

StreamHandle StreamHandle::start(ApiClient client, std::optional<std::string> style_lang,
                                 StreamTimings timings) {
  StreamHandle handle;
  StreamProgress initial;
  initial.ack_timeout_min = timings.ack_timeout_min;
  initial.ack_timeout_max = timings.ack_timeout_max;
  handle.progress_ = std::make_shared<Guarded<StreamProgress>>(std::move(initial));
  auto [messages, receiver] = make_channel<StreamMessage>();
  auto [outcome_sender, outcome] = make_channel<StreamResult>();
  handle.messages_ = std::move(messages);
  handle.outcome_ = std::move(outcome);
  // The session holds only a reference to its receiver, so the thread's shared pointer keeps it
  // alive for the whole run.
  auto inbox = std::make_shared<Receiver<StreamMessage>>(std::move(receiver));
  spawn_thread("stream", [client = std::move(client), style_lang = std::move(style_lang), inbox,
                          progress = handle.progress_, timings, outcome_sender] {
    outcome_sender.send(stream_session(client, style_lang, *inbox, progress, timings));
  });
  return handle;
}

void StreamHandle::send_chunk(std::vector<uint8_t> bytes) {
  if (bytes.empty()) return;
  handed_ += bytes.size();
  const auto now = SteadyClock::now();
  // Updated before the chunk is queued: otherwise the session could send it and see it
  // acknowledged while the handed total was still the old one. On a live stream the clock starts
  // here, so a chunk stuck in the queue also counts as waiting.
  progress_->with([&](StreamProgress& p) {
    p.handed = handed_;
    p.caught_up_at.reset();
    if (p.live && !p.waiting_since) p.waiting_since = now;
  });
  messages_.send(StreamMessage{StreamMessage::Chunk{std::move(bytes)}});
}

void StreamHandle::speculate() {
  // Without new bytes since the last mark, another would say the same, so it is skipped.
  if (handed_ == 0 || last_speculated_ == handed_) return;
  last_speculated_ = handed_;
  messages_.send(StreamMessage{StreamMessage::Speculate{}});
}

void StreamHandle::abort() {
  messages_.send(StreamMessage{StreamMessage::Abort{}});
  // Drops both channel ends without waiting for the thread, so the handle can send nothing more
  // and its outcome is not read.
  messages_.reset();
  outcome_ = Receiver<StreamResult>();
}

StreamResult finish_stream(StreamHandle handle, const std::string& idempotency_key) {
  std::optional<std::string> early;
  // Decided under one lock, so the error and the live flag belong together. A first connect still
  // pending has no error yet, so the end is queued and waits for it.
  handle.progress_->with([&](StreamProgress& p) {
    if (p.ack_overdue(SteadyClock::now())) {
      early = "no_ack";
    } else if (!p.live && p.last_error) {
      early = p.last_error;
    }
  });
  if (early) {
    handle.abort();
    return fail(*early);
  }
  handle.messages_.send(StreamMessage{StreamMessage::End{idempotency_key, handle.last_speculated_}});
  // Blocks until the session reports. No value means the channel ended without a result.
  std::optional<StreamResult> result = handle.outcome_.recv();
  if (!result) return fail("stream thread failed");
  return std::move(*result);
}

}  // namespace qb
