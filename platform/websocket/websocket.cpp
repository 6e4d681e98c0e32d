/*
 * Runs an open connection on the thread that calls it; between calls no handler runs. Sending and
 * closing drive the same io_context as reading, so a pending read may finish during them. Its
 * result, like a wake, then waits in the shared state for the next read.
 */
#include "platform/websocket/websocket.h"

#include "platform/websocket/connection.h"

namespace qb::ws {

void Waker::wake() const {
  // The handler holds a plain pointer because it sits in the queue of the Bell's own io_context: a
  // shared one would keep the Bell alive through itself.
  if (bell_) asio::post(bell_->io, [bell = bell_.get()] { bell->woken = true; });
}

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  if (impl_) impl_->drop_socket();
}

Outcome WebSocket::send_text(std::string_view text) {
  return impl_->write(true, asio::buffer(text.data(), text.size()));
}

Outcome WebSocket::send_binary(std::span<const uint8_t> bytes) {
  return impl_->write(false, asio::buffer(bytes.data(), bytes.size()));
}

Message WebSocket::read(std::chrono::milliseconds wait) { return read_until(Clock::now() + wait); }

Message WebSocket::read_until(Clock::time_point deadline) {
  Impl& impl = *impl_;
  // Beast allows one read at a time, so a call after a timeout takes up the read already under
  // way.
  if (!impl.read_pending) {
    impl.read_pending = true;
    impl.read_done = false;
    impl.with_stream([&](auto& ws) {
      ws.async_read(impl.buffer, [&impl, &ws](error_code ec, size_t) {
        impl.read_error = ec;
        impl.read_text = ws.got_text();
        impl.read_done = true;
      });
    });
  }
  bool& woken = impl.bell->woken;
  impl.run_until_ready([&] { return impl.read_done || woken; }, deadline);
  // A finished read wins over a wake; the flag then stays set and ends the next wait.
  if (!impl.read_done) {
    if (!woken) return Message{};
    woken = false;
    return Message{Message::Kind::Woken, {}};
  }
  impl.read_pending = false;
  Message message;
  if (impl.read_error == websocket::error::closed) {
    message.kind = Message::Kind::Closed;
  } else if (impl.read_error) {
    message.kind = Message::Kind::Failed;
    message.data = impl.read_error.message();
  } else {
    message.kind = impl.read_text ? Message::Kind::Text : Message::Kind::Binary;
    message.data = beast::buffers_to_string(impl.buffer.data());
  }
  // Beast appends to the buffer, so without this the next message would begin with this one.
  impl.buffer.consume(impl.buffer.size());
  return message;
}

Waker WebSocket::waker() const { return Waker(impl_->bell); }

void WebSocket::close() {
  Impl& impl = *impl_;
  bool done = false;
  impl.with_stream([&](auto& ws) {
    ws.async_close(websocket::close_reason(), [&](error_code) { done = true; });
  });
  if (!impl.run_until(done, Clock::now() + impl.limits.send)) impl.abandon(done);
}

}  // namespace qb::ws
