// The WebSocket client layer against qb-test-service's stream endpoint over loopback.
#include "platform/websocket/websocket.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "tests/service/test_service.h"

namespace qb::ws {
namespace {

using Json = nlohmann::json;
using testing::TestService;
using namespace std::chrono_literals;

// The handshake test compares the logged header with the same literal, so the two must change
// together.
const WebSocket::Headers kUserAgent = {{"User-Agent", "Quorbell-Desktop/0.1.67 (Linux)"}};

std::string stream_url(const TestService& service, const std::string& host = "127.0.0.1") {
  return "ws://" + host + ":" + std::to_string(service.port()) + "/v1/transcribe/stream";
}

// Returns null after recording a failure that does not stop the test, so callers must assert the
// pointer before they use it.
std::unique_ptr<WebSocket> open(const std::string& url, Limits limits = {}) {
  WebSocket::Connected connected = WebSocket::connect(url, kUserAgent, limits);
  if (!connected) {
    ADD_FAILURE() << connected.error();
    return nullptr;
  }
  return std::move(*connected);
}

// Gives success a text of its own, so that one comparison covers both outcomes. A connection that
// was made is closed again on return, as nothing keeps it.
std::string connect_error(const std::string& url, Limits limits = {}) {
  WebSocket::Connected connected = WebSocket::connect(url, kUserAgent, limits);
  return connected ? "connected" : connected.error();
}

// Tries 500 times for 10 ms, about five seconds in all. Only a timeout is retried: a close or a
// failure is returned at once, so tests can check for those too.
Message read_message(WebSocket& ws) {
  for (int i = 0; i < 500; ++i) {
    Message m = ws.read(10ms);
    if (m.kind != Message::Kind::TimedOut) return m;
  }
  return Message{};
}

TEST(WsUrl, ParseTable) {
  // The parts are scheme security, host, port and target. A missing port becomes 80 or 443, a
  // missing path "/", and the host is lowercased.
  EXPECT_EQ(parse_url("ws://h.test/x"), (Url{false, "h.test", "80", "/x"}));
  EXPECT_EQ(parse_url("wss://H.Test"), (Url{true, "h.test", "443", "/"}));
  // The query belongs to the target, while the fragment is dropped because it is never sent to a
  // server.
  EXPECT_EQ(parse_url("wss://h.test:8443/a?b=c#frag"), (Url{true, "h.test", "8443", "/a?b=c"}));
  EXPECT_EQ(parse_url("https://h.test/p"), (Url{true, "h.test", "443", "/p"}));
  // The brackets only keep the address apart from the port, so the parsed host is without them.
  EXPECT_EQ(parse_url("ws://[::1]:9/s"), (Url{false, "::1", "9", "/s"}));
  // Refused in turn: a foreign scheme, no scheme, an empty host, a port above 65535, a user part,
  // and a line break, which would otherwise start a new header line in the request.
  EXPECT_FALSE(parse_url("ftp://h.test/"));
  EXPECT_FALSE(parse_url("h.test/v1"));
  EXPECT_FALSE(parse_url("ws://:80/"));
  EXPECT_FALSE(parse_url("ws://h.test:99999/"));
  EXPECT_FALSE(parse_url("ws://user@h.test/"));
  EXPECT_FALSE(parse_url("ws://h.test/a\r\nX: y"));
}

TEST(WsUrl, RedirectRules) {
  Url secure{true, "a.test", "443", "/"};
  Url plain{false, "a.test", "80", "/"};
  auto verdict = [](const Url& from, const Url& to) {
    Outcome allowed = check_redirect(from, to);
    return allowed ? std::string("allowed") : allowed.error();
  };
  // Both addresses have the same host, so the loss of encryption alone decides this case. The
  // ports differ too, but the third case shows that a new port is allowed.
  EXPECT_EQ(verdict(secure, plain), "redirect from wss to ws refused");
  EXPECT_EQ(verdict(secure, Url{true, "b.test", "443", "/"}), "redirect to another host refused");
  EXPECT_EQ(verdict(secure, Url{true, "a.test", "8443", "/x"}), "allowed");
  EXPECT_EQ(verdict(plain, secure), "allowed");
}

// Each test gets a new service, so its script and its log of streams start without entries from
// other tests.
class WsService : public ::testing::Test {
 protected:
  TestService service;
};

TEST_F(WsService, HandshakeCarriesTheUserAgentAndMessagesFlow) {
  auto ws = open(stream_url(service));
  ASSERT_TRUE(ws);
  EXPECT_TRUE(ws->send_text(R"({"type":"start"})"));
  const std::vector<uint8_t> audio(1000, 7);
  EXPECT_TRUE(ws->send_binary(audio));
  Message ack = read_message(*ws);
  EXPECT_EQ(ack.kind, Message::Kind::Text);
  // The count covers the binary message alone: the text message sent before it adds nothing to the
  // 1000.
  EXPECT_EQ(ack.data, R"({"bytes":1000,"type":"ack"})");
  ws->close();
  // The service notes the end of a stream in its own time after close(), so the log is polled
  // until the entry has a reason.
  Json log = service.wait_for([](const Json& l) {
    return !l["streams"].empty() && l["streams"][0]["ended"] != "";
  });
  const Json& stream = log["streams"][0];
  EXPECT_EQ(stream["ended"], "closed by client");
  EXPECT_EQ(stream["target"], "/v1/transcribe/stream");
  std::vector<std::string> names;
  for (auto& [name, value] : testing::logged_headers(stream)) names.push_back(name);
  // Exactly one, so the given value is not sent beside a second one under the same name.
  EXPECT_EQ(std::count(names.begin(), names.end(), "User-Agent"), 1);
  for (auto& [name, value] : testing::logged_headers(stream)) {
    if (name == "User-Agent") {
      EXPECT_EQ(value, "Quorbell-Desktop/0.1.67 (Linux)");
    }
    EXPECT_NE(name, "Authorization");
    EXPECT_NE(name, "X-Quorbell-Device-Id");
  }
}

TEST_F(WsService, ReadTimesOutWithoutLosingTheMessage) {
  service.script(Json{{"path", "/v1/transcribe/stream"}, {"ack_delay_ms", 150}});
  auto ws = open(stream_url(service));
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->send_binary(std::vector<uint8_t>(10, 1)));
  // The answer is held back for 150 ms, so a 1 ms read has to time out. The later reads on the
  // same connection must still find the whole message.
  EXPECT_EQ(ws->read(1ms).kind, Message::Kind::TimedOut);
  Message ack = read_message(*ws);
  EXPECT_EQ(ack.data, R"({"bytes":10,"type":"ack"})");
}

TEST_F(WsService, ServiceCloseAndResetAreReported) {
  // The steps are used up in order, one for each connection: the first stream is closed and the
  // second reset after one message. The tests below depend on that order to tell Closed from
  // Failed.
  service.script(Json::array({Json{{"path", "/v1/transcribe/stream"}, {"close_after", 1}},
                              Json{{"path", "/v1/transcribe/stream"}, {"reset_after", 1}}}));
  auto closed = open(stream_url(service));
  ASSERT_TRUE(closed);
  ASSERT_TRUE(closed->send_binary(std::vector<uint8_t>(4, 1)));
  EXPECT_EQ(read_message(*closed).kind, Message::Kind::Closed);
  auto reset = open(stream_url(service));
  ASSERT_TRUE(reset);
  ASSERT_TRUE(reset->send_binary(std::vector<uint8_t>(4, 1)));
  EXPECT_EQ(read_message(*reset).kind, Message::Kind::Failed);
}

TEST_F(WsService, ConnectFailuresTable) {
  const std::string url = stream_url(service);
  // Each connect below that reaches the service takes the next step, so the checks must keep the
  // order of this list. The last step redirects the address to itself and must serve repeatedly
  // until the client gives up.
  service.script(Json::array({
      Json{{"path", "/v1/transcribe/stream"}, {"handshake_status", 403}},
      Json{{"path", "/v1/transcribe/stream"}, {"refuse", true}},
      Json{{"path", "/v1/transcribe/stream"}, {"redirect", stream_url(service, "localhost")}},
      Json{{"path", "/v1/transcribe/stream"}, {"redirect", "ftp://127.0.0.1/x"}},
      Json{{"path", "/v1/transcribe/stream"}, {"redirect", url}, {"times", 0}},
  }));
  EXPECT_EQ(connect_error(url), "handshake declined with status 403");
  // Only the failure is checked here, not its text.
  EXPECT_NE(connect_error(url), "connected");
  EXPECT_EQ(connect_error(url), "redirect to another host refused");
  EXPECT_EQ(connect_error(url), "redirect to an address that is not ws or wss");
  EXPECT_EQ(connect_error(url), "too many redirects");
  // These addresses are turned down before any connection is made, so they need no step in the
  // script.
  EXPECT_EQ(connect_error("http2://x/"), "not a ws or wss address");
  EXPECT_EQ(connect_error("127.0.0.1/v1"), "not a ws or wss address");
  // A line break in a value would end the header early and let the rest pass as another header.
  WebSocket::Connected bad = WebSocket::connect(url, {{"User-Agent", "a\r\nb"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "bad header value");
}

TEST_F(WsService, SameHostRedirectIsFollowed) {
  // The new place is given as a path alone, so it has to be resolved against the address first
  // asked for. The log then holds two entries, the redirected request and the followed one.
  service.script(Json{{"path", "/v1/transcribe/stream"}, {"redirect", "/v1/transcribe/stream?moved=1"}});
  auto ws = open(stream_url(service));
  ASSERT_TRUE(ws);
  Json log = service.wait_for([](const Json& l) { return l["streams"].size() == 2; });
  ASSERT_EQ(log["streams"].size(), 2u);
  EXPECT_EQ(log["streams"][1]["target"], "/v1/transcribe/stream?moved=1");
}

TEST_F(WsService, ConnectTimeLimit) {
  service.script(Json{{"path", "/v1/transcribe/stream"}, {"handshake_delay_ms", 2000}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connect_error(stream_url(service), Limits{200ms, 200ms}), "timed out");
  // The bound lies between the 200 ms limit and the 2000 ms delay: it leaves room for a slow
  // machine, yet fails if the client waits for the handshake.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

// wss against the test service's TLS front. The client trusts a throwaway authority
// through SSL_CERT_FILE, which its default verify paths honour; a certificate that the
// authority did not sign, or that names another host, fails the connect.
TEST(Wss, CertificateChecks) {
  testing::TestAuthority authority;
  // Has to be set before the first connect, which reads the authority's certificate from this
  // path.
  setenv("SSL_CERT_FILE", authority.certificate().c_str(), 1);
  const std::string both = "DNS:localhost,IP:127.0.0.1";
  struct Case {
    testing::TestAuthority::Issued certificate;
    std::string expect;  // "connected" or a part of the error text
  };
  // Each refused certificate has one flaw: the second names the right hosts but signs itself, the
  // third is signed by the authority but names another host.
  const std::vector<Case> cases = {
      {authority.issue("trusted", both), "connected"},
      {authority.issue("stranger", both, /*self_signed=*/true), "certificate verify failed"},
      {authority.issue("elsewhere", "DNS:elsewhere.test"), "certificate verify failed"},
  };
  for (const auto& c : cases) {
    TestService service({.tls = std::pair(c.certificate.certificate, c.certificate.key)});
    // The name is matched against the certificate's DNS entry and the number against its IP entry,
    // so both kinds of check run.
    for (std::string host : {"localhost", "127.0.0.1"}) {
      SCOPED_TRACE(c.certificate.certificate + " at " + host);
      const std::string url =
          "wss://" + host + ":" + std::to_string(service.tls_port()) + "/v1/transcribe/stream";
      WebSocket::Connected connected = WebSocket::connect(url, kUserAgent, Limits{3000ms, 3000ms});
      if (!connected) {
        EXPECT_NE(connected.error().find(c.expect), std::string::npos) << connected.error();
        continue;
      }
      // Reached only after a successful connect, so this stops a case whose certificate should
      // have been refused.
      ASSERT_EQ(c.expect, "connected");
      auto& ws = *connected;
      ASSERT_TRUE(ws->send_binary(std::vector<uint8_t>(3000, 1)));
      EXPECT_EQ(read_message(*ws).data, R"({"bytes":3000,"type":"ack"})");
    }
  }
}

}  // namespace
}  // namespace qb::ws
