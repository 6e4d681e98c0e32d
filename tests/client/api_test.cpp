// Service requests against qb-test-service over loopback, and the pure parts of the
// client (addresses, JSON form, answer classification, transcript reading) as tables.
#include "client/api.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json_parse.h"
#include "base/lib.h"
#include "tests/service/test_service.h"
#include "tests/support/deep_json.h"

namespace qb {
namespace {

using testing::TestService;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Fixed identity values let the tests compare headers and bodies literally. Without a token the
// client has none, and no Authorization header is expected.
ApiClient client_for(const TestService& service, std::optional<std::string> token = {}) {
  return ApiClient{service.base(), "0.1.67", "3f1c7a52-1b2e-4c8d-9a0b-5d6e7f809a1b", "de",
                   std::move(token), "Linux"};
}

// The headers the client chose, in order, leaving out those curl adds itself.
Headers own_headers(const Json& entry) {
  // The match is exact, including letter case. What is left keeps its logged order, so comparing
  // the result with a Headers list checks order as well as content.
  static const std::set<std::string> transport = {"Host", "Accept", "Content-Length"};
  Headers out;
  for (auto& [name, value] : testing::logged_headers(entry)) {
    if (!transport.count(name)) out.emplace_back(name, value);
  }
  return out;
}

// The count is a non-fatal check. An empty log yields an empty object, so that later lookups give
// null and fail as ordinary comparisons instead of indexing past the end.
Json only_request(const TestService& service) {
  Json log = service.log();
  EXPECT_EQ(log["requests"].size(), 1u);
  return log["requests"].empty() ? Json::object() : log["requests"][0];
}

// Only the base is trimmed; the path keeps its leading slash, and an empty base leaves the path as
// it is.
TEST(ApiUrl, StripsEveryTrailingSlash) {
  EXPECT_EQ(api_url("https://x.test", "/v1/a"), "https://x.test/v1/a");
  EXPECT_EQ(api_url("https://x.test/", "/v1/a"), "https://x.test/v1/a");
  EXPECT_EQ(api_url("https://x.test//", "/v1/a"), "https://x.test/v1/a");
  EXPECT_EQ(api_url("", "/v1/a"), "/v1/a");
}

// Keys sort by their bytes, which puts "Émile" after "zeta" since its first byte is 0xC3. Empty
// objects and arrays stay on one line, and non-ASCII text is written as raw UTF-8 while quotes and
// line breaks are escaped.
TEST(JsonText, PrettyFormWithSortedKeys) {
  Json body;
  body["zeta"] = 1;
  body["alpha"] = Json{{"b", Json::array({1, "x"})}, {"a", Json::object()}, {"c", Json::array()}};
  body["Émile"] = "héllo \"q\"\n";
  body["mid"] = nullptr;
  body["f"] = 0.1;
  EXPECT_EQ(json_pretty(body),
            "{\n"
            "  \"alpha\": {\n"
            "    \"a\": {},\n"
            "    \"b\": [\n"
            "      1,\n"
            "      \"x\"\n"
            "    ],\n"
            "    \"c\": []\n"
            "  },\n"
            "  \"f\": 0.1,\n"
            "  \"mid\": null,\n"
            "  \"zeta\": 1,\n"
            "  \"\xC3\x89mile\": \"h\xC3\xA9llo \\\"q\\\"\\n\"\n"
            "}");
  EXPECT_EQ(json_pretty(Json::object()), "{}");
  EXPECT_EQ(json_compact(Json{{"type", "ack"}, {"bytes", 12}, {"x", 1e21}}),
            R"({"bytes":12,"type":"ack","x":1e+21})");
}

struct ClassifyCase {
  uint16_t status;
  std::string body;
  bool ok;
  Json value;                       // when ok
  std::optional<std::string> code;  // when not
  std::string message;
  // True when the failed answer had no readable JSON, in which case the error carries a null body.
  bool body_null = false;
};

// Statuses 200 to 299 succeed even when the body is not JSON, and the value is then null. For the
// others, a string "error" becomes the message, even an empty one; anything else there gives "The
// server answered N.". A "code" that is not a string is dropped, so 7 counts as no code.
TEST(ClassifyAnswer, Table) {
  const std::vector<ClassifyCase> cases = {
      {200, R"({"a":1})", true, Json{{"a", 1}}, {}, ""},
      {204, "", true, nullptr, {}, ""},
      {200, "\"just a string\"", true, "just a string", {}, ""},
      {299, "42", true, 42, {}, ""},
      {200, "<html>", true, nullptr, {}, ""},
      {500, "<html><body>oops</body></html>", false, {}, {}, "The server answered 500.", true},
      {429, R"({"error":"Too many","code":"ip_rate_limited"})", false, {}, "ip_rate_limited",
       "Too many"},
      {429, R"({"error":"Too many","code":7})", false, {}, {}, "Too many"},
      {400, R"({"error":{"nested":true},"code":"bad"})", false, {}, "bad",
       "The server answered 400."},
      {503, "", false, {}, {}, "The server answered 503.", true},
      {404, R"({"error":""})", false, {}, {}, ""},
      {302, R"({"error":"moved"})", false, {}, {}, "moved"},
      {199, "{}", false, {}, {}, "The server answered 199."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    ApiResult<Json> result = classify_answer(c.status, c.body);
    ASSERT_EQ(result.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*result, c.value);
      continue;
    }
    // Null would mean a network error. A status outside the 2xx range has to be a server error,
    // whatever its body holds.
    const ServerError* server = result.error().server();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->status, c.status);
    EXPECT_EQ(server->code, c.code);
    EXPECT_EQ(server->message, c.message);
    EXPECT_EQ(server->body.is_null(), c.body_null);
  }
}

TEST(ApiError, DisplayText) {
  EXPECT_EQ(ApiError::network("timed out").display(), "network: timed out");
  EXPECT_EQ(classify_answer(503, "").error().display(), "503: The server answered 503.");
}

struct TranscriptCase {
  uint16_t status;
  std::string body;
  std::string expect;  // "ok:<text>|<provider>|<id>", "server:<status>", "network:<text>"
};

// Flattens a result to one line so that the tables can hold plain strings. A "-" marks an absent
// provider or id, which keeps an empty text apart from missing fields: "ok:|-|-". An error that is
// not from the server is read as a network error.
std::string summarise(const TranscriptionResult& result) {
  if (result.ok()) {
    const Transcript& t = result->transcript;
    return "ok:" + t.text + "|" + t.provider.value_or("-") + "|" +
           (t.transcription_id ? std::to_string(*t.transcription_id) : "-");
  }
  if (const ServerError* s = result.error().server()) return "server:" + std::to_string(s->status);
  return "network:" + result.error().network()->text;
}

// A 402 counts as success only if its code is quota_exceeded and its text has a letter or digit,
// so "words left" passes while "..." and " " stay server errors. A 401 with text is still an
// error. The id has to fit a signed 64-bit integer: 9223372036854775807 is taken and one more is
// refused. The enclosing object counts as a level, so kJsonDepthLimit - 1 arrays inside it reach
// the limit exactly and kJsonDepthLimit arrays exceed it.
TEST(ParseTranscriptAnswer, Table) {
  const std::vector<TranscriptCase> cases = {
      {200, R"({"text":"hello","provider":"p","transcription_id":9})", "ok:hello|p|9"},
      {200, R"({"text":"","provider":null,"transcription_id":null})", "ok:|-|-"},
      {200, R"({"text":"a","other":[1,2]})", "ok:a|-|-"},
      {200, R"({"text":"a","transcription_id":9223372036854775807})", "ok:a|-|9223372036854775807"},
      {200, R"({"text":"a","transcription_id":-9223372036854775808})",
       "ok:a|-|-9223372036854775808"},
      {200, R"({"text":"a","transcription_id":9223372036854775808})",
       "network:bad answer: invalid value for field `transcription_id`: expected an i64 or null"},
      {200, R"({"text":"a","transcription_id":"12"})",
       "network:bad answer: invalid value for field `transcription_id`: expected an i64 or null"},
      {200, R"({"text":"a","transcription_id":1.5})",
       "network:bad answer: invalid value for field `transcription_id`: expected an i64 or null"},
      {200, R"({"provider":"p"})", "network:bad answer: missing field `text`"},
      {200, R"({"text":5})", "network:bad answer: invalid type for field `text`: expected a string"},
      {200, R"({"text":"a","provider":3})",
       "network:bad answer: invalid type for field `provider`: expected a string or null"},
      {200, R"(["text"])", "network:bad answer: invalid type: expected a transcript object"},
      {200, R"({"text":"trunc)", "network:bad answer: invalid type: expected a transcript object"},
      {402, R"({"text":"words left","code":"quota_exceeded"})", "ok:words left|-|-"},
      {402, R"({"text":"...","code":"quota_exceeded"})", "server:402"},
      {402, R"({"text":" ","code":"quota_exceeded"})", "server:402"},
      {402, R"({"code":"quota_exceeded"})", "server:402"},
      {503, "not json", "server:503"},
      {401, R"({"text":"words"})", "server:401"},
      // Nested as deep as the program reads, and deeper: unreadable, whatever the status.
      {200, R"({"text":"a","x":)" + test::nested_arrays(kJsonDepthLimit - 1) + "}", "ok:a|-|-"},
      {200, R"({"text":"a","x":)" + test::nested_arrays(kJsonDepthLimit) + "}",
       "network:answer body is nested deeper than 64 levels"},
      {402, R"({"text":"words","x":)" + test::nested_arrays(100000) + "}",
       "network:answer body is nested deeper than 64 levels"},
      {503, test::nested_arrays(100000), "network:answer body is nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    // Some bodies are 100000 arrays deep, so the trace is cut to 200 bytes.
    SCOPED_TRACE(c.body.substr(0, 200));
    EXPECT_EQ(summarise(parse_transcript_answer(c.status, c.body)), c.expect);
  }
  TranscriptionResult quota = parse_transcript_answer(402, R"({"text":"x1","code":"quota_exceeded"})");
  ASSERT_TRUE(quota.ok());
  // The whole answer is kept beside the transcript, so a caller can still tell a quota answer from
  // an ordinary one.
  EXPECT_EQ(quota->answer["code"], "quota_exceeded");
  EXPECT_EQ(parse_transcript_answer(503, "x").error().server()->message, "The server answered 503.");
}

// Letters and all three Unicode number classes count; punctuation, white space and bytes that are
// not UTF-8 do not. This is the same distinction the 402 rows above draw between words and "...".
TEST(HasAlphanumeric, UnicodeClasses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},          {"...", false},      {" \t\n", false},    {"a", true},
      {"7", true},          {"\xE2\x80\xA6", false},                  // ellipsis
      {"\xC3\xA9", true},                                             // é
      {"\xE4\xB8\xAD", true},                                         // 中
      {"\xD9\xA3", true},                                             // Arabic-Indic three (Nd)
      {"\xE2\x85\xA2", true},                                         // Roman numeral three (Nl)
      {"\xC2\xBD", true},                                             // one half (No)
      {"!?\xE2\x80\x94", false},                                      // em dash
      {"\xFF\xFE", false},                                            // not UTF-8
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(has_alphanumeric(text), expected) << text;
}

// Sixteen bytes are 128 bits, and at 6 bits a character that takes 22 characters, or 24 with the
// "==" padding that must be absent. Fifty tokens give 1100 characters, enough for a "+" or "/"
// from the standard alphabet to show up almost surely.
TEST(RandomToken, SixteenBytesAreTwentyTwoUrlSafeCharacters) {
  for (int i = 0; i < 50; ++i) {
    std::string token = random_token(16).value();
    EXPECT_EQ(token.size(), 22u);
    EXPECT_EQ(token.find_first_of("+/="), std::string::npos);
  }
}

TEST(MultipartBody, ByteExact) {
  // The boundary has four dashes of its own. Each delimiter line puts two more in front, hence the
  // six below, and the closing one adds two at the end.
  const std::string b = "----quorbellABCDEFGHIJKLMNOP";
  // The audio ends in a line break of its own, and the form adds another before the delimiter.
  // Both must be there, or the receiver would take the file's last two bytes for the separator.
  EXPECT_EQ(multipart_body(b, std::string("\x1A\x45\xDF\xA3\r\n", 6), std::nullopt),
            "------quorbellABCDEFGHIJKLMNOP\r\n"
            "Content-Disposition: form-data; name=\"audio\"; filename=\"quorbell.webm\"\r\n"
            "Content-Type: audio/webm\r\n"
            "\r\n"
            "\x1A\x45\xDF\xA3\r\n\r\n"
            "------quorbellABCDEFGHIJKLMNOP--\r\n");
  // Empty audio still gets its part, with nothing between the blank line and the next delimiter.
  // The language part exists only when a language is given, and follows the audio.
  EXPECT_EQ(multipart_body(b, "", std::string("fr")),
            "------quorbellABCDEFGHIJKLMNOP\r\n"
            "Content-Disposition: form-data; name=\"audio\"; filename=\"quorbell.webm\"\r\n"
            "Content-Type: audio/webm\r\n"
            "\r\n"
            "\r\n"
            "------quorbellABCDEFGHIJKLMNOP\r\n"
            "Content-Disposition: form-data; name=\"style_lang\"\r\n"
            "\r\n"
            "fr\r\n"
            "------quorbellABCDEFGHIJKLMNOP--\r\n");
}

// ---- against the test service ----

class ApiService : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test begins with an empty request log
  // and no scripted answers.
  TestService service;
};

TEST_F(ApiService, IdentifySendsHeadersInOrderAndPrettyBody) {
  ApiClient client = client_for(service, "tok-123");
  ApiResult<Json> answer = identify_device(client);
  ASSERT_TRUE(answer.ok()) << answer.error().display();
  Json request = only_request(service);
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["target"], "/v1/identify");
  EXPECT_EQ(own_headers(request),
            (Headers{{"User-Agent", "Quorbell-Desktop/0.1.67 (Linux)"},
                     {"X-Quorbell-Device-Id", client.device_id},
                     {"Authorization", "Bearer tok-123"},
                     {"Content-Type", "application/json; charset=utf-8"}}));
  EXPECT_EQ(testing::logged_body(request),
            "{\n  \"device_id\": \"3f1c7a52-1b2e-4c8d-9a0b-5d6e7f809a1b\"\n}");
}

// A GET carries neither a Content-Type nor a body, and the query string has to reach the service
// unchanged.
TEST_F(ApiService, NoTokenMeansNoAuthorizationHeader) {
  ASSERT_TRUE(get_json(client_for(service), "/v1/bootstrap?with=language").ok());
  Json request = only_request(service);
  EXPECT_EQ(request["method"], "GET");
  EXPECT_EQ(request["target"], "/v1/bootstrap?with=language");
  EXPECT_EQ(own_headers(request),
            (Headers{{"User-Agent", "Quorbell-Desktop/0.1.67 (Linux)"},
                     {"X-Quorbell-Device-Id", "3f1c7a52-1b2e-4c8d-9a0b-5d6e7f809a1b"}}));
  EXPECT_EQ(testing::logged_body(request), "");
}

// A missing id is sent as an explicit null rather than left out, so the body has the same three
// keys in both reports.
TEST_F(ApiService, TimingReportWithoutTranscriptionId) {
  post_timing_report(client_for(service), std::nullopt, "key-abc", 1234);
  post_timing_report(client_for(service), 77, "key-def", 5);
  Json log = service.log();
  ASSERT_EQ(log["requests"].size(), 2u);
  EXPECT_EQ(log["requests"][0]["target"], "/v1/transcribe/timing");
  EXPECT_EQ(testing::logged_body(log["requests"][0]),
            "{\n  \"e2e_ms\": 1234,\n  \"idempotency_key\": \"key-abc\",\n"
            "  \"transcription_id\": null\n}");
  EXPECT_EQ(testing::logged_body(log["requests"][1]),
            "{\n  \"e2e_ms\": 5,\n  \"idempotency_key\": \"key-def\",\n"
            "  \"transcription_id\": 77\n}");
}

TEST_F(ApiService, WarmupCarriesTheUserAgentAlone) {
  // The client does hold a token and a device id here; the point is that neither goes out with the
  // warm-up request.
  send_warmup(client_for(service, "secret"));
  Json request = only_request(service);
  EXPECT_EQ(request["method"], "GET");
  EXPECT_EQ(request["target"], "/v1/warmup");
  EXPECT_EQ(own_headers(request), (Headers{{"User-Agent", "Quorbell-Desktop/0.1.67 (Linux)"}}));
}

TEST_F(ApiService, UploadSendsHeadersAndFormInOrder) {
  // The audio has bytes that are not text and a line break followed by a dash, which is how a
  // delimiter begins. It must be sent by length, byte for byte.
  const std::string webm("\x1A\x45\xDF\xA3 not really webm \r\n--", 24);
  TranscriptionResult result =
      upload_audio(client_for(service, "tok"), webm, std::string("fr"), "idem-1", std::string("connect"));
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->transcript.text, "test transcript");
  EXPECT_EQ(result->transcript.provider, "test");
  Json request = only_request(service);
  Headers headers = own_headers(request);
  // Stops the test before headers[5] is read from a shorter list.
  ASSERT_EQ(headers.size(), 8u);
  const std::string content_type = headers[5].second;
  // The boundary differs from one upload to the next, so it is taken from the Content-Type header
  // and then used to build the expected headers and body. Its 28 characters are the 12 of
  // "----quorbell" and 16 more.
  const std::string boundary = content_type.substr(content_type.find('=') + 1);
  EXPECT_EQ(boundary.size(), 28u);
  EXPECT_EQ(boundary.rfind("----quorbell", 0), 0u);
  EXPECT_EQ(headers, (Headers{{"User-Agent", "Quorbell-Desktop/0.1.67 (Linux)"},
                              {"X-Quorbell-Device-Id", "3f1c7a52-1b2e-4c8d-9a0b-5d6e7f809a1b"},
                              {"X-Quorbell-Idempotency-Key", "idem-1"},
                              {"X-Quorbell-Ext-Version", "0.1.67"},
                              {"X-Quorbell-UI-Lang", "de"},
                              {"Content-Type", "multipart/form-data; boundary=" + boundary},
                              {"Authorization", "Bearer tok"},
                              {"X-Quorbell-Stream-Fallback", "connect"}}));
  EXPECT_EQ(testing::logged_body(request), multipart_body(boundary, webm, std::string("fr")));
  EXPECT_TRUE(request["multipart"]["ok"].get<bool>());
  // Part 0 is the audio and part 1 the language, in the order multipart_body writes them.
  EXPECT_EQ(request["multipart"]["parts"][1]["value"], "fr");
}

TEST_F(ApiService, EveryUploadHasItsOwnBoundaryAndOptionalHeadersStayAway) {
  ASSERT_TRUE(upload_audio(client_for(service), "a", std::nullopt, "k", std::nullopt).ok());
  ASSERT_TRUE(upload_audio(client_for(service), "a", std::nullopt, "k", std::nullopt).ok());
  Json log = service.log();
  ASSERT_EQ(log["requests"].size(), 2u);
  Headers first = own_headers(log["requests"][0]);
  Headers second = own_headers(log["requests"][1]);
  // Six is the full set of eight without Authorization and X-Quorbell-Stream-Fallback. Both of
  // those come after Content-Type, so it is still at index 5.
  EXPECT_EQ(first.size(), 6u);
  EXPECT_NE(first[5].second, second[5].second);
  EXPECT_EQ(log["requests"][0]["multipart"]["parts"].size(), 1u);
}

// Pairs a scripted answer, without its path, with the outcome the client should report for it.
struct StatusCase {
  Json rule;
  std::string expect;  // as summarise() writes it
};

// The byte 0xE9 alone is not UTF-8. It is an error by default, but under text/plain it is replaced
// by U+FFFD and the transcript is read. Such bodies are given in base64 because a JSON rule cannot
// hold the raw byte. A body of exactly 10 MiB (10485760 bytes) is read in full and fails only as a
// transcript; one byte more is refused for its length.
TEST_F(ApiService, UploadAnswersTable) {
  const std::vector<StatusCase> cases = {
      {{{"status", 500}, {"body", "<html>down</html>"}, {"content_type", "text/html"}}, "server:500"},
      {{{"status", 429}, {"body", R"({"error":"slow down","code":"ip_rate_limited"})"}}, "server:429"},
      {{{"status", 402}, {"body", R"({"text":"partial words","code":"quota_exceeded"})"}},
       "ok:partial words|-|-"},
      {{{"status", 200}, {"body", R"({"text":"hi","transcription_id":"x"})"}},
       "network:bad answer: invalid value for field `transcription_id`: expected an i64 or null"},
      {{{"status", 200}, {"body_base64", base64_encode(std::string_view("{\"text\":\"caf\xE9\"}"))}},
       "network:answer body is not valid UTF-8"},
      {{{"status", 200},
        {"body_base64", base64_encode(std::string_view("{\"text\":\"caf\xE9\"}"))},
        {"content_type", "text/plain"}},
       "ok:caf\xEF\xBF\xBD|-|-"},
      {{{"status", 200}, {"body_size", (10u << 20) + 1}}, "network:answer body is longer than 10 MiB"},
      {{{"status", 200}, {"body_size", 10u << 20}},
       "network:bad answer: invalid type: expected a transcript object"},
      {{{"status", 200}, {"body", R"({"text":"deep","quota":)" + test::nested_arrays(100000) + "}"}},
       "network:answer body is nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    // The table is const, so the shared path is added to a copy.
    Json rule = c.rule;
    rule["path"] = "/v1/transcribe";
    service.script(rule);
    SCOPED_TRACE(rule.dump().substr(0, 200));
    EXPECT_EQ(summarise(upload_audio(client_for(service), "x", std::nullopt, "k", std::nullopt)),
              c.expect);
  }
  // The same rate-limit answer through post_json shows that code and message also reach callers of
  // plain JSON requests.
  ApiResult<Json> rate = [&] {
    service.script(Json{{"path", "/v1/feedback"}, {"status", 429},
                        {"body", R"({"error":"slow down","code":"ip_rate_limited"})"}});
    return post_json(client_for(service), "/v1/feedback", Json{{"message", "m"}, {"sentiment", "up"}});
  }();
  ASSERT_FALSE(rate.ok());
  EXPECT_EQ(rate.error().server()->code, "ip_rate_limited");
  EXPECT_EQ(rate.error().server()->message, "slow down");
}

// The service holds its answer for 1500 ms and the client may take 300 ms. The 1400 ms bound lies
// below the delay, so a client that waited for the answer would fail even if it then reported a
// timeout.
TEST_F(ApiService, TimeLimitCoversTheWholeRequest) {
  service.script(Json{{"path", "/v1/transcribe"}, {"delay_ms", 1500}});
  auto start = std::chrono::steady_clock::now();
  TranscriptionResult result = upload_audio(client_for(service), "x", std::nullopt, "k",
                                            std::nullopt, std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.ok());
  ASSERT_NE(result.error().network(), nullptr);
  EXPECT_NE(result.error().network()->text.find("timed out"), std::string::npos)
      << result.error().network()->text;
  EXPECT_LT(took, std::chrono::milliseconds(1400));
}

// With no status to report, the failure has to be a network error and not a server one.
TEST_F(ApiService, DroppedConnectionIsANetworkError) {
  service.script(Json{{"path", "/v1/identify"}, {"drop", true}});
  ApiResult<Json> result = identify_device(client_for(service));
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().network(), nullptr);
}

TEST_F(ApiService, RedirectsAreFollowed) {
  service.script(Json{{"path", "/v1/identify"}, {"redirect", service.base() + "/v1/identify2"}});
  ApiResult<Json> result = identify_device(client_for(service));
  ASSERT_TRUE(result.ok()) << result.error().display();
  Json log = service.log();
  // The log holds the first request as well as the one the redirect led to, and both are indexed
  // below.
  ASSERT_EQ(log["requests"].size(), 2u);
  EXPECT_EQ(log["requests"][1]["target"], "/v1/identify2");
  EXPECT_EQ(log["requests"][1]["method"], "POST");  // 307 keeps the method and body
  EXPECT_EQ(testing::logged_body(log["requests"][1]), testing::logged_body(log["requests"][0]));
}

TEST(ApiOverTls, UploadOverHttpsAndNoRedirectDownToHttp) {
  testing::TestAuthority authority;
  testing::TestAuthority::Issued issued = authority.issue("localhost", "DNS:localhost,IP:127.0.0.1");
  // The variable belongs to the whole process. It must name the test authority before the first
  // HTTPS request, and is removed at the end so that later tests do not inherit it.
  ASSERT_EQ(setenv("SSL_CERT_FILE", authority.certificate().c_str(), 1), 0);
  TestService service({.tls = std::pair(issued.certificate, issued.key)});
  ApiClient client = client_for(service);
  // client_for fills in the plain address. The TLS one uses "localhost", a name the certificate
  // was issued for.
  client.base = "https://localhost:" + std::to_string(service.tls_port());

  TranscriptionResult uploaded = upload_audio(client, "webm", std::nullopt, "k", std::nullopt);
  ASSERT_TRUE(uploaded.ok()) << uploaded.error().display();
  EXPECT_EQ(uploaded->transcript.text, "test transcript");

  // A redirect to the plain address is refused: the request never arrives there.
  service.script(Json{{"path", "/v1/identify"}, {"redirect", service.base() + "/v1/identify"}});
  ApiResult<Json> redirected = identify_device(client);
  ASSERT_FALSE(redirected.ok());
  EXPECT_NE(redirected.error().network(), nullptr);
  // A third entry would mean that the redirect had been followed to the plain address.
  EXPECT_EQ(service.log()["requests"].size(), 2u);  // the upload and the redirected identify

  // Another authority's roots do not vouch for the service.
  testing::TestAuthority stranger;
  // Only the roots change, while service and client stay the same. The new value has to take
  // effect on the next request, so roots kept from the earlier ones would make this check fail.
  ASSERT_EQ(setenv("SSL_CERT_FILE", stranger.certificate().c_str(), 1), 0);
  ApiResult<Json> untrusted = identify_device(client);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().network(), nullptr);
  unsetenv("SSL_CERT_FILE");
}

TEST_F(ApiService, HeaderValuesWithLineBreaksNeverLeave) {
  // Covers CR LF, a lone line feed and a zero byte. The last needs an explicit length, since a C
  // string would end at the zero and leave just "id".
  for (std::string bad : {std::string("id\r\nX-Evil: 1"), std::string("id\nmore"), std::string("id\0x", 4)}) {
    ApiClient client = client_for(service);
    client.device_id = bad;
    ApiResult<Json> result = identify_device(client);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().network()->text, "bad header value for X-Quorbell-Device-Id");
    // The token and the idempotency key are caller-supplied header values too, so the upload has
    // to refuse them in the same way as the device id.
    ApiClient tokened = client_for(service, "tok\r\nX-Evil: 1");
    EXPECT_FALSE(upload_audio(tokened, "x", std::nullopt, "k", std::nullopt).ok());
    EXPECT_FALSE(upload_audio(client_for(service), "x", std::nullopt, "k\n", std::nullopt).ok());
  }
  // An empty log shows that the refusal comes before anything is sent, not from the service's
  // answer.
  EXPECT_EQ(service.log()["requests"].size(), 0u);
}

TEST_F(ApiService, AServiceErrorTextIsLoggedAsOneEscapedLine) {
  // The text holds terminal escape sequences, a bell and a line break followed by a false log
  // prefix. dump() writes them as JSON escapes, so the client decodes them back into real control
  // characters.
  const Json answer = {{"error", "\x1B[2J\x1B[Hwiped\r\n[quorbell] forged line\x07"},
                       {"code", "\x1B]0;title\x07\n"}};
  service.script(Json{{"path", "/v1/identify"}, {"status", 500}, {"body", answer.dump()}});
  ::testing::internal::CaptureStderr();
  run_identify(client_for(service));
  // Control characters come out as visible escapes, which leaves the false prefix in the middle of
  // the line. The only real line break is the last character, and the service's "code" is not
  // logged at all.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quorbell] identify: 500: \\x1b[2J\\x1b[Hwiped\\r\\n[quorbell] forged line\\x07\n");
}

TEST(ApiUnreachable, IdentifyLogsOneLine) {
  // Port 1 on loopback: nothing listens there.
  ApiClient client{"http://127.0.0.1:1", "0.1.67", "dev", "en", std::string("tok"), "Linux"};
  ::testing::internal::CaptureStderr();
  run_identify(client);
  std::string err = ::testing::internal::GetCapturedStderr();
  // rfind with position 0 can match only at the start, so this tests the prefix without searching
  // the rest.
  EXPECT_EQ(err.rfind("[quorbell] identify: network: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  // The client's token must not appear in the log, even when the request fails.
  EXPECT_EQ(err.find("tok"), std::string::npos);
}

}  // namespace
}  // namespace qb
