#pragma once
// The process's one HTTP client (`http_agent`): libcurl handles reused per thread over
// a shared connection cache, so requests to the service reuse their connections.
// Statuses of 400 and more come back as answers, not as transport errors.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.h"

namespace qb {

inline constexpr size_t kMaxAnswerBytes = 10u << 20;  // 10 MiB

struct HttpRequest {
  enum class Method { Get, Post };
  Method method = Method::Get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;                                          // POST only
  std::chrono::milliseconds limit{20000};  // the whole request: connect, send, answer
};

struct HttpAnswer {
  uint16_t status = 0;
  std::string content_type;
  std::string body;
  // Redirects led to another scheme, host or port than the request's: the request's
  // Authorization header was not sent there.
  bool from_elsewhere = false;
};

// The answer, or the failure: of the transport, of the time limit, a body over 10 MiB.
using HttpOutcome = Expected<HttpAnswer>;

// Sends the request and blocks until the answer is read whole or the time limit passes.
// A header value holding a control character is never sent: the request fails instead.
HttpOutcome http_send(const HttpRequest& request);

}  // namespace qb
