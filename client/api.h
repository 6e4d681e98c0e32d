#pragma once
// Requests to the transcription service: who is asking (`ApiClient`), the identifying
// headers, how an answer becomes a JSON value or an `ApiError`, the full upload with
// its transcript answer, and the small background reports (identify, warm-up, timing).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.h"
#include "base/json_text.h"
#include "client/http.h"

namespace qb {

// The service base address: QUORBELL_API_BASE from the environment (read once, when it
// is set and not empty), else the build setting of the same name.
const std::string& api_base();

// The context of one service call, filled by the caller right before the request.
struct ApiClient {
  std::string base;
  std::string ext_version;
  std::string device_id;
  std::string ui_lang;
  std::optional<std::string> token;  // none when nobody is signed in
  std::string os = "Linux";
};

struct NetworkError {
  std::string text;
};
struct ServerError {
  std::string message;
  std::optional<std::string> code;
  Json body;  // the whole answer parsed; null when it was not JSON
  uint16_t status = 0;
};

// The one error of the service client.
struct ApiError {
  std::variant<NetworkError, ServerError> error;

  static ApiError network(std::string text) { return {NetworkError{std::move(text)}}; }
  const NetworkError* network() const { return std::get_if<NetworkError>(&error); }
  const ServerError* server() const { return std::get_if<ServerError>(&error); }
  // "network: {text}" or "{status}: {message}"; for logs, never shown to users as is.
  std::string display() const;
};

// A value or an ApiError.
template <class T>
using ApiResult = Expected<T, ApiError>;

struct Transcript {
  std::string text;
  std::optional<std::string> provider;
  std::optional<int64_t> transcription_id;
};

// A successful transcription with the whole answer, whose further members ("code",
// "quota") the result handling reads.
struct TranscriptAnswer {
  Transcript transcript;
  Json answer;
};

using TranscriptionResult = ApiResult<TranscriptAnswer>;

// Time limits of the requests, whole request each.
struct ApiLimits {
  std::chrono::milliseconds json{20000};
  std::chrono::milliseconds warmup{5000};
  std::chrono::milliseconds upload{35000};
  std::chrono::milliseconds uninstall{8000};
};
inline constexpr ApiLimits kApiLimits{};

// The base without its trailing "/" characters, then the path (which begins with "/").
std::string api_url(std::string_view base, std::string_view path);

// "Quorbell-Desktop/{version} ({os})".
std::string user_agent(const ApiClient& client);

// User-Agent, X-Quorbell-Device-Id and, with a token, Authorization, in that order.
std::vector<std::pair<std::string, std::string>> identifying_headers(const ApiClient& client);

ApiResult<Json> post_json(const ApiClient& client, std::string_view path, const Json& body,
                          std::chrono::milliseconds limit = kApiLimits.json);
ApiResult<Json> get_json(const ApiClient& client, std::string_view path,
                         std::chrono::milliseconds limit = kApiLimits.json);

// A sent request's outcome as a value or an error: transport failures, unreadable bodies
// and, for a client with a token, answers that redirects brought from another address are
// Network; the rest goes to classify_answer.
ApiResult<Json> read_answer(const HttpOutcome& outcome, const ApiClient& client);

// Status 200 to 299 gives the body's JSON (null when it is not JSON); any other status a
// Server error with the body's "code" and "error" when they are strings. A body nested
// deeper than the program reads is unreadable: Network, whatever the status.
ApiResult<Json> classify_answer(uint16_t status, std::string_view body);

// The transcript in a status and body, from the full upload or the stream's result.
TranscriptionResult parse_transcript_answer(uint16_t status, std::string_view body);

// True when a character of the text is alphabetic or numeric in the Unicode sense.
bool has_alphanumeric(std::string_view text);

// The multipart form of a full upload, byte for byte.
std::string multipart_body(std::string_view boundary, std::string_view webm,
                           const std::optional<std::string>& style_lang);

// Uploads a whole recording to "/v1/transcribe". Throws "system randomness" when no
// boundary can be made.
TranscriptionResult upload_audio(const ApiClient& client, std::string_view webm,
                                 const std::optional<std::string>& style_lang,
                                 const std::string& idempotency_key,
                                 const std::optional<std::string>& fallback_reason,
                                 std::chrono::milliseconds limit = kApiLimits.upload);

// POST "/v1/identify" with {"device_id"}.
ApiResult<Json> identify_device(const ApiClient& client);

// The identify thread's body: identify_device, a log line when it fails.
void run_identify(const ApiClient& client);

// GET "/v1/warmup" with the User-Agent alone; the answer and failures are ignored.
void send_warmup(const ApiClient& client, std::chrono::milliseconds limit = kApiLimits.warmup);

// GET "/v1/uninstall?d={device id, percent-encoded}" with the User-Agent alone; the body of
// the answer is not read. Fails with the transport's text, or "status {}" for a status
// outside 200 to 299.
Outcome send_uninstall_report(const ApiClient& client, std::chrono::milliseconds limit = kApiLimits.uninstall);

// POST "/v1/transcribe/timing"; the answer and failures are ignored.
void post_timing_report(const ApiClient& client, std::optional<int64_t> transcription_id,
                        const std::string& idempotency_key, uint64_t e2e_ms);

}  // namespace qb
