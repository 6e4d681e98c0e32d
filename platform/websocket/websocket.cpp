#include "platform/websocket/websocket.h"

#include <utility>  // before Asio: its awaitable.hpp needs std::exchange

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <charconv>

#include "base/lib.h"

namespace qb::ws {
namespace {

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

constexpr size_t kMaxMessage = 16u << 20;

}  // namespace

std::optional<Url> parse_url(std::string_view url) {
  Url out;
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string scheme = ascii_lowercase(url.substr(0, scheme_end));
  if (scheme == "wss" || scheme == "https") {
    out.secure = true;
  } else if (scheme != "ws" && scheme != "http") {
    return std::nullopt;
  }
  std::string_view rest = url.substr(scheme_end + 3);
  size_t path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no user info
  std::string_view target = path_start == std::string_view::npos ? "/" : rest.substr(path_start);
  target = target.substr(0, target.find('#'));
  if (target.empty() || target[0] != '/') out.target = "/" + std::string(target);
  else out.target = std::string(target);

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {  // [v6]:port
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
  }
  out.host = ascii_lowercase(host);
  out.port = port.empty() ? (out.secure ? "443" : "80") : std::string(port);
  if (!is_header_safe(out.target) || out.target.find(' ') != std::string::npos) return std::nullopt;
  return out;
}

Outcome check_redirect(const Url& from, const Url& to) {
  if (from.secure && !to.secure) return fail("redirect from wss to ws refused");
  if (from.host != to.host) return fail("redirect to another host refused");
  return {};
}

// What a `Waker` holds: the connection's io_context, kept alive for wakes that come after
// the connection is gone, and the flag its wake handler sets.
struct Waker::Bell {
  asio::io_context io;
  bool woken = false;  // touched only by handlers, which run on the owner's thread
};

void Waker::wake() const {
  if (bell_) asio::post(bell_->io, [bell = bell_.get()] { bell->woken = true; });
}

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

Outcome WebSocket::Impl::connect_once(const Url& url, const WebSocket::Headers& headers,
                                      Clock::time_point deadline,
                                      websocket::response_type& response) {
  // Name lookup.
  tcp::resolver resolver(io);
  bool done = false;
  error_code result;
  tcp::resolver::results_type endpoints;
  resolver.async_resolve(url.host, url.port, [&](error_code ec, tcp::resolver::results_type r) {
    result = ec;
    endpoints = std::move(r);
    done = true;
  });
  if (!run_until(done, deadline)) {
    resolver.cancel();
    run_until(done, Clock::now() + std::chrono::seconds(1));
    return fail("timed out");
  }
  if (result) return fail(result.message());

  if (url.secure) {
    if (!tls) {
      tls.emplace(asio::ssl::context::tls_client);
      tls->set_default_verify_paths();
    }
    stream = std::make_unique<TlsStream>(io, *tls);
  } else {
    stream = std::make_unique<PlainStream>(io);
  }

  // TCP.
  Step tcp_connect;
  asio::async_connect(socket(), endpoints, tcp_connect.handler());
  if (Outcome connected = await(tcp_connect, deadline); !connected) return connected;
  error_code ignored;
  socket().set_option(tcp::no_delay(true), ignored);

  // TLS, with the host name sent (SNI) and checked against the certificate.
  if (auto* secure = std::get_if<std::unique_ptr<TlsStream>>(&stream)) {
    auto& tls_stream = (*secure)->next_layer();
    if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), url.host.c_str())) {
      return fail("could not set the TLS server name");
    }
    tls_stream.set_verify_mode(asio::ssl::verify_peer);
    tls_stream.set_verify_callback(asio::ssl::host_name_verification(url.host));
    Step tls_handshake;
    tls_stream.async_handshake(asio::ssl::stream_base::client, tls_handshake.handler());
    if (Outcome shaken = await(tls_handshake, deadline); !shaken) return shaken;
  }

  // The WebSocket handshake.
  const bool default_port = url.port == (url.secure ? "443" : "80");
  const bool v6 = url.host.find(':') != std::string::npos;
  std::string host_header = v6 ? "[" + url.host + "]" : url.host;
  if (!default_port) host_header += ":" + url.port;
  Step handshake;
  with_stream([&](auto& ws) {
    ws.read_message_max(kMaxMessage);
    ws.set_option(websocket::stream_base::decorator([&headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    ws.async_handshake(response, host_header, url.target, handshake.handler());
  });
  Outcome shaken = await(handshake, deadline);
  if (handshake.result == websocket::error::upgrade_declined) {
    return fail("handshake declined with status " + std::to_string(response.result_int()));
  }
  return shaken;
}

WebSocket::Connected WebSocket::connect(const std::string& address, const Headers& headers,
                                        Limits limits) {
  for (const auto& [name, value] : headers) {
    if (!is_header_safe(name) || !is_header_safe(value)) return fail("bad header value");
  }
  const std::string scheme = ascii_lowercase(address.substr(0, address.find("://")));
  std::optional<Url> url = parse_url(address);
  if (!url || (scheme != "ws" && scheme != "wss")) return fail("not a ws or wss address");
  const Clock::time_point deadline = Clock::now() + limits.connect;
  for (int redirects = 0;; ++redirects) {
    auto impl = std::make_unique<Impl>();
    impl->limits = limits;
    websocket::response_type response;
    Outcome connected = impl->connect_once(*url, headers, deadline, response);
    if (connected) return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));

    const unsigned status = response.result_int();
    auto location = response.find(beast::http::field::location);
    if (status < 300 || status > 399 || location == response.end()) {
      return fail(connected.error());
    }
    if (redirects == kMaxRedirects) return fail("too many redirects");
    std::string next(location->value());
    std::optional<Url> target = next.rfind('/', 0) == 0 && next.rfind("//", 0) != 0
                                    ? std::optional<Url>(Url{url->secure, url->host, url->port, next})
                                    : parse_url(next);
    if (!target) return fail("redirect to an address that is not ws or wss");
    if (Outcome allowed = check_redirect(*url, *target); !allowed) return fail(allowed.error());
    url = std::move(target);
  }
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
