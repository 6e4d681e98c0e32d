#pragma once
// A WebSocket client over Boost.Beast: ws and wss (TLS verified against the system's
// root certificates, with SNI and host-name checks), extra handshake headers, redirects,
// and time limits on connecting and sending. Reads wait at most the time given, or until
// another thread wakes them; one read stays pending underneath, so a read that ends
// without a frame never cuts one.
//
// One thread at a time may use a WebSocket; it may move between threads.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"

namespace qb::ws {

struct Url {
  bool secure = false;
  std::string host;
  std::string port;    // "80" or "443" when the address names none
  std::string target;  // path and query, at least "/"
  bool operator==(const Url&) const = default;
};

// Reads "ws://" and "wss://" addresses (and, for redirects, "http://" and "https://" as
// their plain and secure forms); none for anything else.
std::optional<Url> parse_url(std::string_view url);

// A redirect stays on the same host and never goes from wss to ws; the refusal otherwise.
Outcome check_redirect(const Url& from, const Url& to);

struct Limits {
  std::chrono::milliseconds connect{15000};  // name lookup, TCP, TLS, handshake, redirects
  std::chrono::milliseconds send{10000};     // each message, and the close frame
};

inline constexpr int kMaxRedirects = 3;

struct Message {
  // TimedOut: nothing came in the time given; Woken: the `Waker` ended the wait first.
  enum class Kind { Text, Binary, Closed, TimedOut, Woken, Failed };
  Kind kind = Kind::TimedOut;
  std::string data;  // the payload, or the failure's text
};

// Ends the owner's wait in `WebSocket::read` from any thread. A wake that comes while no
// read waits ends the next one at once. It may outlive its WebSocket; it then does nothing.
class Waker {
 public:
  Waker() = default;
  void wake() const;

 private:
  friend class WebSocket;
  struct Bell;
  explicit Waker(std::shared_ptr<Bell> bell) : bell_(std::move(bell)) {}
  std::shared_ptr<Bell> bell_;
};

class WebSocket {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  using Connected = Expected<std::unique_ptr<WebSocket>>;

  // Opens the connection and performs the handshake with the extra headers; the error
  // text otherwise. A header value with a control character is refused before connecting.
  static Connected connect(const std::string& url, const Headers& headers, Limits limits = {});

  ~WebSocket();  // drops the connection without a close frame
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Fails with the error text when not sent; then the connection is unusable.
  Outcome send_text(std::string_view text);
  Outcome send_binary(std::span<const uint8_t> bytes);

  // The next message, waiting at most `wait` (or until `deadline`; the largest time point
  // waits without limit). Closed: the peer sent a close frame.
  Message read(std::chrono::milliseconds wait);
  Message read_until(std::chrono::steady_clock::time_point deadline);

  Waker waker() const;

  // Sends a close frame without status code (bounded by the send limit); failures ignored.
  void close();

  struct Impl;

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::ws
