// Opening a connection: name lookup, TCP, TLS and the WebSocket handshake, following
// redirects.
#include <boost/asio/connect.hpp>

#include "base/lib.h"
#include "platform/websocket/connection.h"

namespace qb::ws {
namespace {

// 16 MiB (16 * 1,048,576 = 16,777,216 bytes). Beast fails the read of a larger message instead of
// letting the buffer grow on.
constexpr size_t kMaxMessage = 16u << 20;

}  // namespace

// Makes one attempt at one address, each stage waiting on the same deadline, so a slow lookup
// leaves less time for TLS. The server's answer is left in `response` even when the handshake is
// declined, because connect() reads the redirect from it.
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
    // The handler writes to locals of this call, so the cancelled lookup gets up to a second to
    // finish while they still exist.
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
  // Sends small frames at once instead of holding them back to be merged. Only latency depends on
  // it, so a failure does not end the attempt.
  error_code ignored;
  socket().set_option(tcp::no_delay(true), ignored);

  // TLS, with the host name sent (SNI) and checked against the certificate.
  if (auto* secure = std::get_if<std::unique_ptr<TlsStream>>(&stream)) {
    auto& tls_stream = (*secure)->next_layer();
    // Has to be set before the handshake, since the name travels in the client's first TLS
    // message.
    if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), url.host.c_str())) {
      return fail("could not set the TLS server name");
    }
    // Without verify_peer a client handshake would go on despite a bad certificate; the callback
    // adds the check that the certificate is for this host.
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
      // set() replaces a field of the same name, so of two equal names in `headers` the last one
      // is sent.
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
  // parse_url also takes http and https, for redirects; the scheme is read separately here so that
  // a caller's own address must be ws or wss.
  const std::string scheme = ascii_lowercase(address.substr(0, address.find("://")));
  std::optional<Url> url = parse_url(address);
  if (!url || (scheme != "ws" && scheme != "wss")) return fail("not a ws or wss address");
  // Set once, outside the loop: redirects share the limit and do not start it anew.
  const Clock::time_point deadline = Clock::now() + limits.connect;
  for (int redirects = 0;; ++redirects) {
    // Each attempt gets its own connection and an empty response, so no Location from an earlier
    // answer can be followed again.
    auto impl = std::make_unique<Impl>();
    impl->limits = limits;
    websocket::response_type response;
    Outcome connected = impl->connect_once(*url, headers, deadline, response);
    if (connected) return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));

    const unsigned status = response.result_int();
    auto location = response.find(beast::http::field::location);
    // An attempt that failed before the server answered has no Location either, and so ends here
    // with its own error.
    if (status < 300 || status > 399 || location == response.end()) {
      return fail(connected.error());
    }
    // With kMaxRedirects at 3, up to four connections are tried: the first and three redirects.
    if (redirects == kMaxRedirects) return fail("too many redirects");
    std::string next(location->value());
    // A Location such as "/new" keeps scheme, host and port. One that starts with "//" names a
    // host without a scheme; it goes to parse_url, which refuses it.
    std::optional<Url> target = next.rfind('/', 0) == 0 && next.rfind("//", 0) != 0
                                    ? std::optional<Url>(Url{url->secure, url->host, url->port, next})
                                    : parse_url(next);
    if (!target) return fail("redirect to an address that is not ws or wss");
    if (Outcome allowed = check_redirect(*url, *target); !allowed) return fail(allowed.error());
    url = std::move(target);
  }
}

}  // namespace qb::ws
