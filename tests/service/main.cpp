// qb-test-service: our own stand-in for the transcription service, for tests and for
// `make run` without a configured service. It listens on one loopback port chosen by
// the system and prints "port N" as the first line of standard output. With
// `--tls CERT KEY` it also listens on a second loopback port that terminates TLS with
// that certificate and relays the bytes to the first, printed as "tls_port N" on the
// second line; https and wss then reach the same endpoints, faults and record.
//
// Service endpoints: every HTTP request of the client is answered (POST /v1/identify,
// /v1/transcribe, /v1/transcribe/timing, GET /v1/warmup, the account calls ...), and
// /v1/transcribe/stream speaks the streaming protocol: a start message, binary audio,
// "ack" per binary message, speculate and end messages, then a "result" whose body is
// the transcript answer. Each upload's and each stream's WebM is parsed (libwebm),
// its Opus packets decoded (libopus) and, with --recognise or a rule asking for it,
// the speech recognised (pocketsphinx); the words become the transcript.
//
// Frames carry "at_us", the monotonic clock in microseconds when the frame was read or
// just before it was written, comparable with the steady clock of the test's process.
//
// Control interface on the same port:
//   GET  /_test/log?after=V&timeout_ms=T
//        The record of everything so far: {"version", "requests": [...], "streams": [...]}.
//        With `after`, the answer waits (up to T ms) until the version passes V, so a
//        test waits on events instead of sleeping.
//   POST /_test/script   a JSON array of rules, appended to the script
//   POST /_test/reset    forgets the record and the script
//
// Account endpoints: "/v1/bootstrap" answers a signed-in user for a bearer token and an
// anonymous account otherwise; "/auth/app/email/verify" accepts the code "424242";
// GET "/auth/app/google/start" sends the browser on to the loopback callback
// "http://127.0.0.1:{port}/done?state={state}&code={code}" (a rule may set "code" and
// "callback_state"), and "/auth/app/google/exchange" signs in only with the PKCE verifier
// whose S256 challenge came with that code; the billing pages answer https addresses.
//
// A rule: {"path": "/v1/...", "times": n (default 1; 0 = every call), ...faults}. Each
// call takes the first rule for its path that has calls left. Faults:
//   HTTP:   "delay_ms", "status", "body" (or "body_base64" for any bytes), "content_type", "body_size" (that many "x"),
//           "redirect" (Location, with "status" default 307), "drop" (close unanswered),
//           "text", "recognise" (transcript answers)
//   stream: "handshake_delay_ms", "handshake_after" (a path: the handshake waits, up to 30 s,
//           until a request to it has come), "refuse" (close before the handshake answer),
//           "handshake_status" (answer the upgrade with this status), "redirect",
//           "ack": "none" | "normal", "ack_delay_ms", "ack_stop_after" (bytes),
//           "close_after" / "reset_after" / "error_after" (audio bytes; "error_code",
//           or "error_code": null for an error without code),
//           "stall_after" (audio bytes; then the service stops reading, holds the
//           connection open for "stall_ms", default 2000, and resets it),
//           "after_start": [frames], "after_end": [frames] (sent instead of the result),
//           "result_delay_ms", "result_status", "result_body", "no_result",
//           "keepalive_ms" (acks every that often while the result is delayed).
//   A frame is {"text": "..."}, {"text_base64": "..."} (any bytes in a text frame),
//   {"binary": n}, {"close": true} (close frame) or {"reset": true} (TCP reset).
#include <utility>  // before Asio: its awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio_check.h"
#include "base/lib.h"

namespace qb::test_service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

bool g_recognise = false;
const Clock::time_point g_started = Clock::now();

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_started).count();
}

// Monotonic microseconds, comparable with the steady clock of other processes.
int64_t clock_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

void sleep_ms(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The record of all calls and the script of faults, behind one lock.
// A record in the journal; updates to records from before a reset are dropped.
struct RecordRef {
  uint64_t epoch = 0;
  size_t index = 0;
};

class Journal {
 public:
  RecordRef add_request(Json entry) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(entry));
    bump();
    return {epoch_, requests_.size() - 1};
  }
  RecordRef add_stream(Json entry) {
    std::lock_guard lock(mutex_);
    streams_.push_back(std::move(entry));
    bump();
    return {epoch_, streams_.size() - 1};
  }
  template <class F>
  void update_stream(RecordRef record, F&& f) {
    std::lock_guard lock(mutex_);
    if (record.epoch != epoch_) return;
    f(streams_[record.index]);
    bump();
  }
  template <class F>
  void update_request(RecordRef record, F&& f) {
    std::lock_guard lock(mutex_);
    if (record.epoch != epoch_) return;
    f(requests_[record.index]);
    bump();
  }
  Json snapshot(std::optional<uint64_t> after, int64_t timeout_ms) {
    std::unique_lock lock(mutex_);
    if (after) {
      changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return version_ > *after; });
    }
    return Json{{"version", version_}, {"requests", requests_}, {"streams", streams_}};
  }
  void add_rules(const Json& rules) {
    std::lock_guard lock(mutex_);
    for (const auto& rule : rules) rules_.push_back(rule);
  }
  void reset() {
    std::lock_guard lock(mutex_);
    requests_ = Json::array();
    streams_ = Json::array();
    rules_.clear();
    ++epoch_;
    bump();
  }
  // The first rule for the path with calls left; an empty object when none.
  Json take_rule(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto& rule : rules_) {
      if (rule.value("path", "") != path) continue;
      int64_t times = rule.value("times", int64_t{1});
      if (times < 0) continue;
      if (times > 0) rule["times"] = times == 1 ? -1 : times - 1;
      return rule;
    }
    return Json::object();
  }
  // Waits until a request to the path has been recorded, or the time is up.
  void wait_for_request(const std::string& path, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] {
      for (const auto& request : requests_) {
        if (request.value("path", "") == path) return true;
      }
      return false;
    });
  }
  uint64_t next_transcription_id() {
    std::lock_guard lock(mutex_);
    return ++transcription_ids_;
  }

 private:
  void bump() {
    ++version_;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t version_ = 0;
  uint64_t epoch_ = 0;
  uint64_t transcription_ids_ = 0;
  Json requests_ = Json::array();
  Json streams_ = Json::array();
  std::vector<Json> rules_;
};

Journal g_journal;

template <class Message>
Json header_list(const Message& message) {
  Json headers = Json::array();
  for (const auto& field : message) {
    headers.push_back(Json::array({std::string(field.name_string()), std::string(field.value())}));
  }
  return headers;
}

std::string path_of(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

std::optional<std::string> query_value(std::string_view target, std::string_view key) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

int64_t to_int(const std::optional<std::string>& text, int64_t fallback) {
  if (!text) return fallback;
  int64_t value = fallback;
  std::from_chars(text->data(), text->data() + text->size(), value);
  return value;
}

Json audio_json(const AudioReport& report) {
  Json out{{"webm_bytes", report.webm_bytes},     {"webm_ok", report.webm_ok},
           {"webm_error", report.webm_error},     {"opus_tracks", report.opus_tracks},
           {"opus_packets", report.opus_packets}, {"decode_errors", report.decode_errors},
           {"decoded_samples", report.decoded_samples}};
  if (report.transcript) out["transcript"] = *report.transcript;
  return out;
}

// The transcript answer for a recording: the rule's text, the recognised words, or a fixed text.
std::string transcript_answer(const Json& rule, const AudioReport& audio) {
  std::string text = "test transcript";
  if (rule.contains("text")) {
    text = rule["text"].get<std::string>();
  } else if (audio.transcript) {
    text = *audio.transcript;
  }
  return Json{{"provider", "test"},
              {"text", text},
              {"transcription_id", g_journal.next_transcription_id()}}
      .dump();
}

bool wants_recognition(const Json& rule) { return rule.value("recognise", g_recognise); }

// ---- account ----

// The user the service signs in, whichever way.
Json signed_in_user() {
  return Json{{"email", "ada@example.com"},
              {"name", "  Ada Lovelace "},
              {"picture_url", "https://lh3.googleusercontent.com/a/ada"}};
}

Json signed_in_answer(const std::string& token) { return Json{{"token", token}, {"user", signed_in_user()}}; }

std::string s256(std::string_view verifier) {
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return base64url_encode(std::span<const uint8_t>(digest.data(), length));
}

// The codes the Google start page handed out, each with the challenge it must be traded with.
class GoogleCodes {
 public:
  std::string issue(const Json& rule, std::string challenge) {
    std::lock_guard lock(mutex_);
    std::string code = rule.value("code", "google-code-" + std::to_string(++issued_));
    challenges_[code] = std::move(challenge);
    return code;
  }
  // True when the code was handed out for this verifier's challenge; a code is traded once.
  bool redeem(const std::string& code, const std::string& verifier) {
    std::lock_guard lock(mutex_);
    auto found = challenges_.find(code);
    if (found == challenges_.end()) return false;
    const bool matches = found->second == s256(verifier);
    challenges_.erase(found);
    return matches;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> challenges_;
  uint64_t issued_ = 0;
};

GoogleCodes g_google_codes;

// ---- multipart ----

struct Part {
  std::string headers;
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string data;
};

struct Multipart {
  bool ok = false;
  std::string error;
  std::string boundary;
  std::vector<Part> parts;
};

std::string header_param(std::string_view headers, std::string_view key) {
  std::string needle = std::string(key) + "=\"";
  size_t at = headers.find(needle);
  if (at == std::string_view::npos) return {};
  at += needle.size();
  size_t end = headers.find('"', at);
  return std::string(headers.substr(at, end - at));
}

// Reads the form strictly: every delimiter must stand exactly where the format puts it.
Multipart parse_multipart(std::string_view content_type, std::string_view body) {
  Multipart form;
  const std::string_view prefix = "multipart/form-data; boundary=";
  if (content_type.substr(0, prefix.size()) != prefix) {
    form.error = "content type is not multipart/form-data";
    return form;
  }
  form.boundary = std::string(content_type.substr(prefix.size()));
  const std::string delimiter = "--" + form.boundary;
  size_t pos = 0;
  if (body.substr(0, delimiter.size() + 2) != delimiter + "\r\n") {
    form.error = "body does not begin with the boundary line";
    return form;
  }
  pos = delimiter.size() + 2;
  while (true) {
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) {
      form.error = "part without header end";
      return form;
    }
    Part part;
    part.headers = std::string(body.substr(pos, head_end - pos));
    part.name = header_param(part.headers, "name");
    if (part.headers.find("filename=\"") != std::string::npos) {
      part.filename = header_param(part.headers, "filename");
    }
    size_t ct = part.headers.find("Content-Type: ");
    if (ct != std::string::npos) {
      size_t ct_end = part.headers.find("\r\n", ct);
      part.content_type = part.headers.substr(ct + 14, ct_end == std::string::npos
                                                           ? std::string::npos
                                                           : ct_end - ct - 14);
    }
    size_t data_start = head_end + 4;
    size_t next = body.find("\r\n" + delimiter, data_start);
    if (next == std::string_view::npos) {
      form.error = "part without closing boundary";
      return form;
    }
    part.data = std::string(body.substr(data_start, next - data_start));
    form.parts.push_back(std::move(part));
    pos = next + 2 + delimiter.size();
    if (body.substr(pos) == "--\r\n") break;
    if (body.substr(pos, 2) != "\r\n") {
      form.error = "bad text after a boundary";
      return form;
    }
    pos += 2;
  }
  form.ok = true;
  return form;
}

Json multipart_json(const Multipart& form) {
  Json parts = Json::array();
  for (const auto& part : form.parts) {
    Json p{{"headers", part.headers},
           {"name", part.name},
           {"content_type", part.content_type},
           {"size", part.data.size()}};
    if (part.filename) p["filename"] = *part.filename;
    if (part.name != "audio") p["value"] = part.data;
    parts.push_back(std::move(p));
  }
  return Json{{"ok", form.ok}, {"error", form.error}, {"boundary", form.boundary},
              {"parts", parts}};
}

// ---- HTTP ----

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response make_response(const Request& request, unsigned status, std::string body,
                       std::string content_type) {
  Response response{static_cast<http::status>(status), request.version()};
  response.set(http::field::server, "qb-test-service");
  if (!content_type.empty()) response.set(http::field::content_type, content_type);
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

Response control_answer(const Request& request) {
  std::string path = path_of(request.target());
  if (path == "/_test/log") {
    std::optional<std::string> after = query_value(request.target(), "after");
    std::optional<uint64_t> version;
    if (after) version = static_cast<uint64_t>(to_int(after, 0));
    int64_t timeout = to_int(query_value(request.target(), "timeout_ms"), 10000);
    return make_response(request, 200, g_journal.snapshot(version, timeout).dump(),
                         "application/json");
  }
  if (path == "/_test/script") {
    Json rules = Json::parse(request.body(), nullptr, false);
    if (!rules.is_array()) return make_response(request, 400, "rules must be an array", "text/plain");
    g_journal.add_rules(rules);
    return make_response(request, 204, "", "");
  }
  if (path == "/_test/reset") {
    g_journal.reset();
    return make_response(request, 204, "", "");
  }
  return make_response(request, 404, "unknown control call", "text/plain");
}

Response json_response(const Request& request, unsigned status, const Json& body) {
  return make_response(request, status, body.dump(), "application/json");
}

// The default answers of the account's endpoints; none for other paths.
std::optional<Response> account_answer(const Request& request, const Json& rule, RecordRef record) {
  const std::string path = path_of(request.target());
  const Json body = Json::parse(request.body(), nullptr, false);
  if (path == "/v1/bootstrap") {
    if (request[http::field::authorization].starts_with("Bearer ")) {
      return json_response(request, 200,
                           Json{{"quota", {{"state", "signed_in"}, {"percent_remaining", 80}}},
                                {"user", signed_in_user()}});
    }
    return json_response(request, 200, Json{{"quota", {{"state", "anonymous"}, {"percent_remaining", 100}}},
                                            {"user", nullptr}});
  }
  if (path == "/auth/app/email/start") return json_response(request, 200, Json{{"request_id", "email-request-1"}});
  if (path == "/auth/app/email/verify") {
    if (body.is_object() && body.value("code", "") == "424242") {
      return json_response(request, 200, signed_in_answer("email-session-token"));
    }
    return json_response(request, 400, Json{{"code", "invalid_code"}, {"error", "That code is not right"}});
  }
  if (path == "/auth/app/google/start") {
    const std::string code =
        g_google_codes.issue(rule, query_value(request.target(), "challenge").value_or(""));
    const std::string state = rule.value("callback_state", query_value(request.target(), "state").value_or(""));
    Response response = make_response(request, 302, "", "");
    response.set(http::field::location, "http://127.0.0.1:" + query_value(request.target(), "port").value_or("") +
                                            "/done?state=" + state + "&code=" + code);
    return response;
  }
  if (path == "/auth/app/google/exchange") {
    const bool redeemed = body.is_object() && g_google_codes.redeem(body.value("code", ""), body.value("verifier", ""));
    g_journal.update_request(record, [&](Json& r) { r["redeemed"] = redeemed; });
    if (redeemed) return json_response(request, 200, signed_in_answer("google-session-token"));
    return json_response(request, 400, Json{{"code", "invalid_grant"}, {"error", "The sign-in was not accepted"}});
  }
  if (path == "/v1/stripe/portal") return json_response(request, 200, Json{{"url", "https://billing.example.com/portal"}});
  if (path == "/v1/stripe/checkout") {
    return json_response(request, 200, Json{{"url", "https://billing.example.com/checkout/month"}});
  }
  if (path == "/v1/unlimited/free-month") return json_response(request, 200, Json{{"free_month_state", "active"}});
  if (path == "/v1/feedback" || path == "/auth/logout") return json_response(request, 200, Json{{"ok", true}});
  return std::nullopt;
}

// The default answer of each service endpoint.
Response service_answer(const Request& request, const Json& rule, RecordRef record) {
  std::string path = path_of(request.target());
  if (path == "/v1/transcribe" && request.method() == http::verb::post) {
    Multipart form = parse_multipart(request[http::field::content_type], request.body());
    Json entry = multipart_json(form);
    std::vector<uint8_t> webm;
    for (const auto& part : form.parts) {
      if (part.name == "audio") webm.assign(part.data.begin(), part.data.end());
    }
    AudioReport audio = check_audio(webm, wants_recognition(rule));
    g_journal.update_request(record, [&](Json& r) {
      r["multipart"] = entry;
      r["audio"] = audio_json(audio);
    });
    if (!form.ok) return make_response(request, 400, R"({"error":"bad form"})", "application/json");
    return make_response(request, 200, transcript_answer(rule, audio), "application/json");
  }
  if (path == "/v1/warmup" || path == "/v1/uninstall") return make_response(request, 204, "", "");
  if (path == "/v1/identify") return make_response(request, 200, R"({"ok":true})", "application/json");
  if (std::optional<Response> account = account_answer(request, rule, record)) return std::move(*account);
  return make_response(request, 200, "{}", "application/json");
}

std::optional<Response> scripted_answer(const Request& request, const Json& rule) {
  if (rule.contains("redirect")) {
    Response response = make_response(request, rule.value("status", 307u), "", "");
    response.set(http::field::location, rule["redirect"].get<std::string>());
    return response;
  }
  if (rule.contains("body_size")) {
    return make_response(request, rule.value("status", 200u),
                         std::string(rule["body_size"].get<size_t>(), 'x'),
                         rule.value("content_type", "application/json"));
  }
  if (rule.contains("body_base64")) {
    auto bytes = base64_decode(rule["body_base64"].get<std::string>()).value_or(std::vector<uint8_t>{});
    return make_response(request, rule.value("status", 200u), std::string(bytes.begin(), bytes.end()),
                         rule.value("content_type", "application/json"));
  }
  if (rule.contains("status") || rule.contains("body")) {
    return make_response(request, rule.value("status", 200u), rule.value("body", ""),
                         rule.value("content_type", "application/json"));
  }
  return std::nullopt;
}

// ---- WebSocket stream ----

using Socket = websocket::stream<tcp::socket>;

void reset_connection(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}


void send_text(Socket& ws, RecordRef record, const std::string& text) {
  const int64_t at_us = clock_us();
  ws.text(true);
  ws.write(asio::buffer(text));
  g_journal.update_stream(record, [&](Json& s) {
    s["sent"].push_back(Json{{"at_ms", now_ms()}, {"at_us", at_us}, {"text", text}});
  });
}

// Sends scripted frames; false when one of them ended the connection.
bool send_frames(Socket& ws, RecordRef record, const Json& frames) {
  for (const auto& frame : frames) {
    if (frame.value("close", false)) {
      boost::system::error_code ignored;
      ws.close(websocket::close_code::normal, ignored);
      return false;
    }
    if (frame.value("reset", false)) {
      reset_connection(beast::get_lowest_layer(ws));
      return false;
    }
    if (frame.contains("text_base64")) {
      auto bytes = base64_decode(frame["text_base64"].get<std::string>()).value_or(std::vector<uint8_t>{});
      ws.text(true);
      ws.write(asio::buffer(bytes));
    } else if (frame.contains("text")) {
      send_text(ws, record, frame["text"].get<std::string>());
    } else if (frame.contains("binary")) {
      ws.binary(true);
      std::string payload(frame["binary"].get<size_t>(), '\0');
      ws.write(asio::buffer(payload));
    }
  }
  return true;
}

void finish_stream_record(RecordRef record, const std::vector<uint8_t>& webm, bool recognise,
                          const std::string& how) {
  AudioReport audio = check_audio(webm, recognise);
  g_journal.update_stream(record, [&](Json& s) {
    s["audio"] = audio_json(audio);
    s["ended"] = how;
  });
}

void serve_stream(tcp::socket socket, Request request) {
  Json rule = g_journal.take_rule("/v1/transcribe/stream");
  RecordRef record = g_journal.add_stream(Json{{"at_ms", now_ms()},
                                            {"target", std::string(request.target())},
                                            {"headers", header_list(request)},
                                            {"frames", Json::array()},
                                            {"sent", Json::array()},
                                            {"ended", ""}});
  sleep_ms(rule.value("handshake_delay_ms", int64_t{0}));
  if (rule.contains("handshake_after")) {
    g_journal.wait_for_request(rule["handshake_after"].get<std::string>(), std::chrono::seconds(30));
  }
  if (rule.value("refuse", false)) {
    reset_connection(socket);
    g_journal.update_stream(record, [](Json& s) { s["ended"] = "refused"; });
    return;
  }
  if (rule.contains("handshake_status") || rule.contains("redirect")) {
    Response response = make_response(request, rule.value("handshake_status", 302u), "", "text/plain");
    if (rule.contains("redirect")) response.set(http::field::location, rule["redirect"].get<std::string>());
    response.keep_alive(false);
    boost::system::error_code ignored;
    http::write(socket, response, ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    g_journal.update_stream(record, [](Json& s) { s["ended"] = "declined"; });
    return;
  }

  Socket ws(std::move(socket));
  ws.accept(request);
  const bool recognise = wants_recognition(rule);
  const std::string ack_mode = rule.value("ack", "normal");
  const int64_t ack_delay = rule.value("ack_delay_ms", int64_t{0});
  const uint64_t ack_stop_after = rule.value("ack_stop_after", UINT64_MAX);
  const uint64_t close_after = rule.value("close_after", UINT64_MAX);
  const uint64_t reset_after = rule.value("reset_after", UINT64_MAX);
  const uint64_t error_after = rule.value("error_after", UINT64_MAX);
  const uint64_t stall_after = rule.value("stall_after", UINT64_MAX);

  std::vector<uint8_t> webm;
  beast::flat_buffer buffer;
  while (true) {
    boost::system::error_code ec;
    ws.read(buffer, ec);
    if (ec) {
      std::string how = ec == websocket::error::closed ? "closed by client" : "lost: " + ec.message();
      finish_stream_record(record, webm, recognise, how);
      return;
    }
    const int64_t at_us = clock_us();
    std::string data = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (!ws.got_text()) {
      uint64_t offset = webm.size();
      webm.insert(webm.end(), data.begin(), data.end());
      g_journal.update_stream(record, [&](Json& s) {
        s["frames"].push_back(Json{{"at_ms", now_ms()}, {"binary", data.size()}, {"offset", offset}});
      });
      if (webm.size() >= stall_after) {
        // A small, fixed receive buffer, so the client's sends back up soon.
        beast::get_lowest_layer(ws).set_option(asio::socket_base::receive_buffer_size(4096), ec);
        sleep_ms(rule.value("stall_ms", int64_t{2000}));
        reset_connection(beast::get_lowest_layer(ws));
        finish_stream_record(record, webm, recognise, "stalled by service");
        return;
      }
      if (webm.size() >= reset_after) {
        reset_connection(beast::get_lowest_layer(ws));
        finish_stream_record(record, webm, recognise, "reset by service");
        return;
      }
      if (webm.size() >= close_after) {
        ws.close(websocket::close_code::normal, ec);
        finish_stream_record(record, webm, recognise, "closed by service");
        return;
      }
      if (webm.size() >= error_after) {
        Json error{{"type", "error"}};
        if (!rule.contains("error_code")) error["code"] = "test_error";
        else if (!rule["error_code"].is_null()) error["code"] = rule["error_code"];
        send_text(ws, record, error.dump());
        continue;
      }
      if (ack_mode == "normal" && webm.size() <= ack_stop_after) {
        sleep_ms(ack_delay);
        send_text(ws, record, Json{{"bytes", webm.size()}, {"type", "ack"}}.dump());
      }
      continue;
    }
    g_journal.update_stream(record, [&](Json& s) {
      s["frames"].push_back(Json{{"at_ms", now_ms()}, {"at_us", at_us}, {"text", data}});
    });
    Json message = Json::parse(data, nullptr, false);
    std::string type = message.is_object() ? message.value("type", "") : "";
    if (type == "start") {
      if (!send_frames(ws, record, rule.value("after_start", Json::array()))) {
        finish_stream_record(record, webm, recognise, "ended by script");
        return;
      }
    } else if (type == "end") {
      if (rule.contains("after_end")) {
        if (!send_frames(ws, record, rule["after_end"])) {
          finish_stream_record(record, webm, recognise, "ended by script");
          return;
        }
        continue;
      }
      if (rule.value("no_result", false)) continue;
      AudioReport audio = check_audio(webm, recognise);
      g_journal.update_stream(record, [&](Json& s) { s["audio"] = audio_json(audio); });
      int64_t delay = rule.value("result_delay_ms", int64_t{0});
      int64_t keepalive = rule.value("keepalive_ms", int64_t{0});
      while (keepalive > 0 && delay > keepalive) {
        sleep_ms(keepalive);
        delay -= keepalive;
        send_text(ws, record, Json{{"bytes", webm.size()}, {"type", "ack"}}.dump());
      }
      sleep_ms(delay);
      std::string body = rule.contains("result_body") ? rule["result_body"].get<std::string>()
                                                      : transcript_answer(rule, audio);
      send_text(ws, record,
                Json{{"body", body}, {"status", rule.value("result_status", 200)}, {"type", "result"}}
                    .dump());
    }
  }
}

// ---- connections ----

void serve_connection(tcp::socket socket) {
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    boost::system::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec) return;
    Request request = parser.release();
    std::string path = path_of(request.target());
    if (path.rfind("/_test/", 0) == 0) {
      Response response = control_answer(request);
      http::write(socket, response, ec);
      if (ec || !response.keep_alive()) return;
      continue;
    }
    if (websocket::is_upgrade(request)) {
      serve_stream(std::move(socket), std::move(request));
      return;
    }
    Json rule = g_journal.take_rule(path);
    RecordRef record = g_journal.add_request(
        Json{{"at_ms", now_ms()},
             {"method", std::string(request.method_string())},
             {"target", std::string(request.target())},
             {"path", path},
             {"headers", header_list(request)},
             {"body_base64", base64_encode(std::string_view(request.body()))}});
    sleep_ms(rule.value("delay_ms", int64_t{0}));
    if (rule.value("drop", false)) {
      reset_connection(socket);
      return;
    }
    std::optional<Response> scripted = scripted_answer(request, rule);
    Response response = scripted ? std::move(*scripted) : service_answer(request, rule, record);
    g_journal.update_request(record, [&](Json& r) { r["status"] = response.result_int(); });
    http::write(socket, response, ec);
    if (ec || !response.keep_alive()) return;
  }
}

// ---- TLS front ----

// One TLS connection: the handshake, then a connection to the plain port and the bytes
// relayed both ways until either side ends.
class TlsRelay : public std::enable_shared_from_this<TlsRelay> {
 public:
  TlsRelay(tcp::socket socket, asio::ssl::context& tls)
      : tls_(std::move(socket), tls), plain_(tls_.get_executor()) {}

  void start(tcp::endpoint plain_endpoint) {
    tls_.async_handshake(
        asio::ssl::stream_base::server,
        [self = shared_from_this(), plain_endpoint](boost::system::error_code handshake_error) {
          if (handshake_error) return self->stop();
          self->plain_.async_connect(plain_endpoint, [self](boost::system::error_code ec) {
            if (ec) return self->stop();
            self->plain_.set_option(tcp::no_delay(true), ec);
            self->pump(self->tls_, self->plain_, self->upstream_);
            self->pump(self->plain_, self->tls_, self->downstream_);
          });
        });
  }

 private:
  using Buffer = std::array<char, 16384>;

  template <class From, class To>
  void pump(From& from, To& to, Buffer& buffer) {
    from.async_read_some(asio::buffer(buffer), [self = shared_from_this(), &from, &to, &buffer](
                                                   boost::system::error_code read_error, size_t n) {
      if (read_error) return self->stop();
      asio::async_write(to, asio::buffer(buffer.data(), n),
                        [self, &from, &to, &buffer](boost::system::error_code ec, size_t) {
                          if (ec) return self->stop();
                          self->pump(from, to, buffer);
                        });
    });
  }

  void stop() {
    boost::system::error_code ignored;
    tls_.lowest_layer().close(ignored);
    plain_.close(ignored);
  }

  asio::ssl::stream<tcp::socket> tls_;
  tcp::socket plain_;
  Buffer upstream_{};
  Buffer downstream_{};
};

void accept_tls(tcp::acceptor& acceptor, asio::ssl::context& tls, tcp::endpoint plain_endpoint) {
  acceptor.async_accept([&acceptor, &tls, plain_endpoint](boost::system::error_code ec, tcp::socket socket) {
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<TlsRelay>(std::move(socket), tls)->start(plain_endpoint);
    }
    accept_tls(acceptor, tls, plain_endpoint);
  });
}

// ---- main ----

int run(int argc, char** argv) {
  std::optional<std::pair<std::string, std::string>> tls_files;  // certificate chain, key
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--recognise") {
      g_recognise = true;
    } else if (arg == "--tls" && i + 2 < argc) {
      tls_files.emplace(argv[i + 1], argv[i + 2]);
      i += 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  // The service stands for one on another machine, which a busy test machine does not slow
  // down: it comes before the program under test and the rest of the machine, so its answers
  // (a recognition takes seconds of processor time) come within the program's limits. Every
  // thread started from here on inherits the priority; without the right to raise it (not
  // root) the service runs as it is.
  (void)setpriority(PRIO_PROCESS, 0, -10);
  if (g_recognise) load_recogniser();
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));

  asio::io_context tls_io;
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tcp::acceptor tls_acceptor(tls_io);
  if (tls_files) {
    tls.use_certificate_chain_file(tls_files->first);
    tls.use_private_key_file(tls_files->second, asio::ssl::context::pem);
    tls_acceptor = tcp::acceptor(tls_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::printf("tls_port %u\n", static_cast<unsigned>(tls_acceptor.local_endpoint().port()));
    accept_tls(tls_acceptor, tls, acceptor.local_endpoint());
    std::thread([&tls_io] { tls_io.run(); }).detach();
  }
  std::fflush(stdout);
  while (true) {
    tcp::socket socket(io);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) continue;
    socket.set_option(tcp::no_delay(true), ec);
    std::thread([s = std::move(socket)]() mutable {
      try {
        serve_connection(std::move(s));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[qb-test-service] connection: %s\n", e.what());
      }
    }).detach();
  }
}

}  // namespace
}  // namespace qb::test_service

int main(int argc, char** argv) { return qb::test_service::run(argc, argv); }
