#pragma once
// The browser's return to the loopback listener: reading its request line, judging the
// callback, and the small pages answered to it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

// What a request line means for the sign-in waiting with `state`.
struct CallbackCheck {
  enum class Verdict {
    Other,     // not the callback (no target, or one that is not "/done?..."): answered 404
    Mismatch,  // a callback with a missing or wrong state, or a missing or malformed code
    Valid,
  };
  Verdict verdict = Verdict::Other;
  std::string code;  // Valid only
};

// The query is read as it stands: pieces split at "&", each at its first "=", pieces
// without "=" skipped, no percent-decoding; a later "state" or "code" replaces an earlier
// one. A code is 1 to 128 characters of A-Z, a-z, 0-9, "-" and "_".
CallbackCheck check_callback(std::string_view request_line, std::string_view state);

// "&", "<" and ">" as entities; quotes stay.
std::string html_escape(std::string_view text);

// The pages shown in the browser, in the interface language.
std::string sign_in_success_page();
std::string sign_in_failure_page();

// The whole HTTP answer: status line, headers (HTML, length, no caching, connection closed)
// and the body.
std::string sign_in_response(uint16_t status, std::string_view body);

}  // namespace qb
