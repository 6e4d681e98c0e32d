/*
 * Builds the HTTP requests to the service and turns their outcomes into values or an ApiError.
 * JSON requests pass through send_for_json, read_answer and classify_answer; the upload assembles
 * its own request and hands its answer to parse_transcript_answer, which the stream's result can
 * use as well. Both paths share answer_text, so a failed transport, a redirect that lost the
 * sign-in and an unreadable body end as Network errors before the status is considered. The
 * warm-up and uninstall requests skip that path and ignore the body. Callers pass the ApiClient
 * each time; no request leaves state for the next.
 */
#include "client/api.h"

#include <unicode/uchar.h>

#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "base/immortal.h"
#include "base/json_parse.h"
#include "base/lib.h"
#include "base/log.h"

namespace qb {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers& kJsonType = make_immortal<Headers>(Headers{{"Content-Type", "application/json; charset=utf-8"}});

// The answer's body as text: "text/" bodies decoded leniently, any other must be UTF-8. A
// request that carried the sign-in and was redirected to another address got there without
// it: that answer does not speak for the signed-in user (it would say "no user"), so it
// counts as a failed request.
ApiResult<std::string> answer_text(const HttpOutcome& outcome, const ApiClient& client) {
  // Must come first: a failed outcome holds no answer to dereference below.
  if (!outcome) return ApiError::network(outcome.error());
  const HttpAnswer& answer = *outcome;
  if (answer.from_elsewhere && client.token) {
    return ApiError::network("redirected to another address, where the sign-in was not sent");
  }
  // rfind limited to position 0 is a prefix test, so "text/html; charset=x" matches. Lenient
  // decoding lets an error page with stray bytes go on to classification, where its status is
  // kept.
  if (answer.content_type.rfind("text/", 0) == 0) return utf8_lossy(answer.body);
  if (!is_valid_utf8(answer.body)) return ApiError::network("answer body is not valid UTF-8");
  return answer.body;
}

ApiResult<Json> send_for_json(const ApiClient& client, HttpRequest::Method method,
                              std::string_view path, std::string body,
                              std::chrono::milliseconds limit) {
  HttpRequest request;
  request.method = method;
  request.url = api_url(client.base, path);
  request.headers = identifying_headers(client);
  if (method == HttpRequest::Method::Post) {
    request.headers.insert(request.headers.end(), kJsonType.begin(), kJsonType.end());
    request.body = std::move(body);
  }
  request.limit = limit;
  return read_answer(http_send(request), client);
}

// Reads the members of a transcript answer; the error text says what did not fit.
Expected<Transcript> read_transcript(const Json& value) {
  if (!value.is_object()) return fail("invalid type: expected a transcript object");
  Transcript transcript;
  auto text = value.find("text");
  if (text == value.end()) return fail("missing field `text`");
  if (!text->is_string()) return fail("invalid type for field `text`: expected a string");
  transcript.text = text->get<std::string>();
  auto provider = value.find("provider");
  // An explicit null counts the same as a missing member; the same holds for the id below.
  if (provider != value.end() && !provider->is_null()) {
    if (!provider->is_string()) {
      return fail("invalid type for field `provider`: expected a string or null");
    }
    transcript.provider = provider->get<std::string>();
  }
  auto id = value.find("transcription_id");
  if (id != value.end() && !id->is_null()) {
    // The JSON library's is_number_integer is also true for unsigned values, hence the second
    // test. A signed -1 is taken here, an unsigned 42 in the next branch after its range check;
    // 9223372036854775808, one above the int64_t maximum, is refused, as are 1.5 and "42".
    if (id->is_number_integer() && !id->is_number_unsigned()) {
      transcript.transcription_id = id->get<int64_t>();
    } else if (id->is_number_unsigned() &&
               id->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      transcript.transcription_id = static_cast<int64_t>(id->get<uint64_t>());
    } else {
      return fail("invalid value for field `transcription_id`: expected an i64 or null");
    }
  }
  return transcript;
}

}  // namespace

const std::string& api_base() {
  // The lambda runs on the first call only, and the language makes that initialization
  // thread-safe. Later changes to the environment have no effect.
  static const std::string& base = make_immortal<std::string>([] {
    const char* env = std::getenv("QUORBELL_API_BASE");
    return std::string(env && *env ? env : QB_BUILD_API_BASE);
  }());
  return base;
}

std::string ApiError::display() const {
  if (const auto* n = network()) return "network: " + n->text;
  // The variant has just two alternatives, so an error that is not a network one is a server one
  // and the pointer needs no check.
  const auto* s = server();
  return std::to_string(s->status) + ": " + s->message;
}

// Since the path brings its own slash, a base ending in "//" and the path "/v1/x" still join with
// a single slash.
std::string api_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url.append(path);
  return url;
}

std::string user_agent(const ApiClient& client) {
  return "Quorbell-Desktop/" + client.ext_version + " (" + client.os + ")";
}

std::vector<std::pair<std::string, std::string>> identifying_headers(const ApiClient& client) {
  Headers headers = {{"User-Agent", user_agent(client)},
                     {"X-Quorbell-Device-Id", client.device_id}};
  if (client.token) headers.emplace_back("Authorization", "Bearer " + *client.token);
  return headers;
}

ApiResult<Json> post_json(const ApiClient& client, std::string_view path, const Json& body,
                          std::chrono::milliseconds limit) {
  return send_for_json(client, HttpRequest::Method::Post, path, json_pretty(body), limit);
}

ApiResult<Json> get_json(const ApiClient& client, std::string_view path,
                         std::chrono::milliseconds limit) {
  return send_for_json(client, HttpRequest::Method::Get, path, {}, limit);
}

ApiResult<Json> read_answer(const HttpOutcome& outcome, const ApiClient& client) {
  ApiResult<std::string> text = answer_text(outcome, client);
  if (!text.ok()) return text.error();
  // `outcome` can be dereferenced here because answer_text has already turned a failed one into an
  // error.
  return classify_answer(outcome->status, *text);
}

ApiResult<Json> classify_answer(uint16_t status, std::string_view body) {
  Expected<Json, JsonRefusal> parsed = parse_json(body);
  // Too deep to handle safely is unreadable; a body that is no JSON at all is simply null.
  if (!parsed && parsed.error() == JsonRefusal::TooDeep) {
    return ApiError::network("answer body is " + describe(JsonRefusal::TooDeep));
  }
  Json value = parsed ? std::move(*parsed) : Json(nullptr);
  // A 2xx answer whose body is empty or not JSON succeeds with null, so callers that need members
  // must check the type, as read_transcript does.
  if (status >= 200 && status <= 299) return value;
  ServerError error;
  error.status = status;
  bool has_message = false;
  if (value.is_object()) {
    auto code = value.find("code");
    if (code != value.end() && code->is_string()) error.code = code->get<std::string>();
    auto message = value.find("error");
    if (message != value.end() && message->is_string()) {
      error.message = message->get<std::string>();
      has_message = true;
    }
  }
  // Tests the flag and not the text, so an empty "error" string from the server is kept. A 502
  // with an HTML page gives "The server answered 502.", no code and a null body.
  if (!has_message) error.message = "The server answered " + std::to_string(status) + ".";
  // Moved last, because the lookups above read from `value`.
  error.body = std::move(value);
  return ApiError{std::move(error)};
}

TranscriptionResult parse_transcript_answer(uint16_t status, std::string_view body) {
  ApiResult<Json> classified = classify_answer(status, body);
  if (!classified.ok()) {
    const ServerError* server = classified.error().server();
    // A 402 can still carry a transcript. When its "text" has at least one letter or number, the
    // answer counts as a success, with the whole body kept beside it so that the caller can read
    // the other members; provider and id stay empty. Text of only spaces or punctuation falls
    // through to the server error.
    if (server && server->status == 402 && server->body.is_object()) {
      auto text = server->body.find("text");
      if (text != server->body.end() && text->is_string() &&
          has_alphanumeric(text->get_ref<const std::string&>())) {
        return TranscriptAnswer{Transcript{text->get<std::string>(), std::nullopt, std::nullopt},
                                server->body};
      }
    }
    return classified.error();
  }
  Expected<Transcript> transcript = read_transcript(*classified);
  if (!transcript) return ApiError::network("bad answer: " + transcript.error());
  // read_transcript has made its copies by now, so the answer itself can be moved into the result.
  return TranscriptAnswer{std::move(*transcript), std::move(*classified)};
}

bool has_alphanumeric(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    std::optional<Utf8Char> decoded = decode_utf8(text, i);
    if (!decoded) {
      ++i;  // an ill-formed byte is no character
      continue;
    }
    // Advances by the whole encoded character, so its continuation bytes are not decoded on their
    // own.
    i += decoded->length;
    const auto c = static_cast<UChar32>(decoded->code_point);
    // The Alphabetic property is wider than the letter categories: it also takes in many combining
    // vowel signs. Numbers such as "7" and "½" are caught by the category test below, while "?!"
    // passes neither.
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    int8_t type = u_charType(c);
    if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) {
      return true;
    }
  }
  return false;
}

std::string multipart_body(std::string_view boundary, std::string_view webm,
                           const std::optional<std::string>& style_lang) {
  std::string body;
  // The spare 512 bytes are for the delimiters and part headers, so that a large recording is
  // normally copied once without regrowing the buffer. It is a reservation, not a limit.
  body.reserve(webm.size() + 512);
  body.append("--").append(boundary).append("\r\n");
  body.append("Content-Disposition: form-data; name=\"audio\"; filename=\"quorbell.webm\"\r\n");
  body.append("Content-Type: audio/webm\r\n\r\n");
  body.append(webm).append("\r\n");
  if (style_lang) {
    body.append("--").append(boundary).append("\r\n");
    body.append("Content-Disposition: form-data; name=\"style_lang\"\r\n\r\n");
    body.append(*style_lang).append("\r\n");
  }
  // The two dashes after the boundary mark the end of the form; the delimiters before each part
  // lack them.
  body.append("--").append(boundary).append("--\r\n");
  return body;
}

TranscriptionResult upload_audio(const ApiClient& client, std::string_view webm,
                                 const std::optional<std::string>& style_lang,
                                 const std::string& idempotency_key,
                                 const std::optional<std::string>& fallback_reason,
                                 std::chrono::milliseconds limit) {
  // A fresh random token for each upload makes it improbable that the recording contains the
  // boundary, which would end its part early.
  std::optional<std::string> token = random_token(12);
  if (!token) throw std::runtime_error("system randomness");
  // The same string goes into the Content-Type header and the body; if they differed, the server
  // could not split the form.
  const std::string boundary = "----quorbell" + *token;

  HttpRequest request;
  request.method = HttpRequest::Method::Post;
  request.url = api_url(client.base, "/v1/transcribe");
  request.headers = {{"User-Agent", user_agent(client)},
                     {"X-Quorbell-Device-Id", client.device_id},
                     {"X-Quorbell-Idempotency-Key", idempotency_key},
                     {"X-Quorbell-Ext-Version", client.ext_version},
                     {"X-Quorbell-UI-Lang", client.ui_lang},
                     {"Content-Type", "multipart/form-data; boundary=" + boundary}};
  if (client.token) request.headers.emplace_back("Authorization", "Bearer " + *client.token);
  if (fallback_reason) request.headers.emplace_back("X-Quorbell-Stream-Fallback", *fallback_reason);
  request.body = multipart_body(boundary, webm, style_lang);
  request.limit = limit;

  HttpOutcome outcome = http_send(request);
  // Going through answer_text applies the redirect and UTF-8 rules to uploads too, before any
  // transcript is looked for.
  ApiResult<std::string> text = answer_text(outcome, client);
  if (!text.ok()) return text.error();
  return parse_transcript_answer(outcome->status, *text);
}

ApiResult<Json> identify_device(const ApiClient& client) {
  return post_json(client, "/v1/identify", Json{{"device_id", client.device_id}});
}

void run_identify(const ApiClient& client) {
  ApiResult<Json> outcome = identify_device(client);
  if (!outcome.ok()) log_error("identify", outcome.error().display());
}

Outcome send_uninstall_report(const ApiClient& client, std::chrono::milliseconds limit) {
  HttpRequest request;
  // Encoding keeps a character such as "&" or "#" in the id from ending the parameter. The method
  // is left at the request type's default.
  request.url = api_url(client.base, "/v1/uninstall?d=" + percent_encode(client.device_id));
  request.headers = {{"User-Agent", user_agent(client)}};
  request.limit = limit;
  HttpOutcome outcome = http_send(request);
  if (!outcome) return fail(outcome.error());
  if (outcome->status < 200 || outcome->status > 299) return fail("status " + std::to_string(outcome->status));
  return {};
}

void send_warmup(const ApiClient& client, std::chrono::milliseconds limit) {
  HttpRequest request;
  request.url = api_url(client.base, "/v1/warmup");
  request.headers = {{"User-Agent", user_agent(client)}};
  request.limit = limit;
  (void)http_send(request);  // it only wakes the service: the answer changes nothing
}

void post_timing_report(const ApiClient& client, std::optional<int64_t> transcription_id,
                        const std::string& idempotency_key, uint64_t e2e_ms) {
  // Without an id the member is sent as null, not left out.
  Json body{{"e2e_ms", e2e_ms},
            {"idempotency_key", idempotency_key},
            {"transcription_id", transcription_id ? Json(*transcription_id) : Json(nullptr)}};
  (void)post_json(client, "/v1/transcribe/timing", body);  // a lost report costs nothing
}

}  // namespace qb
