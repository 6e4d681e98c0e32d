#pragma once
// The inside of a WebSocket connection, shared by the files that connect it and that send and
// read on it. Each of them instantiates Beast's operations for both stream types, which is
// why they are separate translation units.
#include <utility>  // before Asio: its awaitable.hpp needs std::exchange

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "platform/websocket/websocket.h"

namespace qb::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The connection runs on its own io_context alone: its concrete executor spares the compiler
// the type-erased one of the default stream types.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using TcpStream = beast::basic_stream<tcp, Executor>;
using PlainStream = websocket::stream<TcpStream>;
using TlsStream = websocket::stream<beast::ssl_stream<TcpStream>>;

// What a `Waker` holds: the connection's io_context, kept alive for wakes that come after
// the connection is gone, and the flag its wake handler sets.
struct Waker::Bell {
  asio::io_context io;
  bool woken = false;  // touched only by handlers, which run on the owner's thread
};

// The connection: one io_context run in slices on the calling thread, the stream, and
// the one read that stays pending between calls to read().
struct WebSocket::Impl {
  std::shared_ptr<Waker::Bell> bell = std::make_shared<Waker::Bell>();
  asio::io_context& io = bell->io;
  std::optional<asio::ssl::context> tls;  // only for wss
  std::variant<std::monostate, std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> stream;
  Limits limits;

  beast::flat_buffer buffer;
  bool read_pending = false;
  bool read_done = false;
  error_code read_error;
  bool read_text = false;

  template <class F>
  decltype(auto) with_stream(F&& f) {
    if (auto* plain = std::get_if<std::unique_ptr<PlainStream>>(&stream)) return f(**plain);
    return f(*std::get<std::unique_ptr<TlsStream>>(stream));
  }

  Socket& socket() {
    return with_stream([](auto& ws) -> Socket& { return beast::get_lowest_layer(ws).socket(); });
  }

  void drop_socket() {
    if (std::holds_alternative<std::monostate>(stream)) return;
    error_code ignored;
    socket().shutdown(Socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  // Runs handlers until `ready` holds or the deadline passes; true when ready. Handlers
  // that are ready run even when the deadline has already passed. The largest time point
  // waits without limit.
  template <class Ready>
  bool run_until_ready(Ready ready, Clock::time_point deadline) {
    while (!ready()) {
      if (io.stopped()) io.restart();
      if (Clock::now() >= deadline) {
        io.poll();
        return ready();
      }
      if (deadline == Clock::time_point::max()) {
        io.run_one();
      } else {
        io.run_one_until(deadline);
      }
    }
    return true;
  }

  bool run_until(const bool& done, Clock::time_point deadline) {
    return run_until_ready([&done] { return done; }, deadline);
  }

  // After a deadline: cancel everything on the socket and let the handlers finish.
  void abandon(const bool& done) {
    drop_socket();
    run_until(done, Clock::now() + std::chrono::seconds(1));
  }

  // One asynchronous operation on the socket: its handler records how it ended.
  struct Step {
    bool done = false;
    error_code result;
    auto handler() {
      return [this](error_code ec, auto&&...) {
        result = ec;
        done = true;
      };
    }
  };

  // Runs the step until it ends or the deadline passes; fails with "timed out" (everything
  // on the socket cancelled) or the step's error text.
  Outcome await(Step& step, Clock::time_point deadline) {
    if (!run_until(step.done, deadline)) {
      abandon(step.done);
      return fail("timed out");
    }
    if (step.result) return fail(step.result.message());
    return {};
  }

  Outcome connect_once(const Url& url, const WebSocket::Headers& headers,
                       Clock::time_point deadline, websocket::response_type& response);

  Outcome write(bool text, asio::const_buffer data) {
    Step step;
    with_stream([&](auto& ws) {
      ws.text(text);
      ws.async_write(data, step.handler());
    });
    return await(step, Clock::now() + limits.send);
  }
};

}  // namespace qb::ws
