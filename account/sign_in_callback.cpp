/*
 * Judges the browser's request by its first line and builds the HTML and HTTP text sent back.
 * check_callback cuts the target out of the line, collects state and code from its query, and
 * hands out the code only when both pass. The page builders escape their translated texts, and
 * sign_in_response wraps a body in a complete HTTP answer. Nothing here touches a socket or keeps
 * state between calls.
 */
#include "account/sign_in_callback.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "app/i18n.h"

namespace qb {
namespace {

bool is_request_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The second blank-separated word of the line; empty when there is none.
std::string_view second_word(std::string_view line) {
  // Skips blanks from an index on and gives the start of the next word, or the line's size when
  // only blanks are left.
  auto words_from = [&](size_t from) {
    while (from < line.size() && is_request_blank(line[from])) ++from;
    return from;
  };
  // In "GET /done?code=x HTTP/1.1" start goes from 0 to 3, then to 4, and end stops at 16. With a
  // single word start reaches the line's size, where substr gives an empty view instead of
  // throwing.
  size_t start = words_from(0);
  while (start < line.size() && !is_request_blank(line[start])) ++start;
  start = words_from(start);
  size_t end = start;
  while (end < line.size() && !is_request_blank(line[end])) ++end;
  return line.substr(start, end - start);
}

bool is_code_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_code(std::string_view code) {
  // The empty check is needed because all_of is true for an empty range.
  return !code.empty() && code.size() <= 128 && std::all_of(code.begin(), code.end(), is_code_character);
}

// Equal texts, compared in a time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b) {
  // The sizes must agree first, since CRYPTO_memcmp reads a.size() bytes from both texts.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

CallbackCheck check_callback(std::string_view request_line, std::string_view state) {
  constexpr std::string_view kCallback = "/done?";
  std::string_view target = second_word(request_line);
  // An empty initialiser carries the default verdict Other, so "/done" without the question mark
  // is Other and not Mismatch.
  if (!target.starts_with(kCallback)) return {};
  // These views point into request_line; only an accepted code is copied, so the result may
  // outlive the line.
  std::optional<std::string_view> got_state, got_code;
  std::string_view query = target.substr(kCallback.size());
  while (true) {
    size_t amp = query.find('&');
    // Without a further "&", amp is npos and the piece is the whole rest; the loop then ends after
    // handling it.
    std::string_view piece = query.substr(0, amp);
    if (size_t eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view name = piece.substr(0, eq);
      // Only the first "=" splits, so "state=a=b" gives the value "a=b".
      if (name == "state") got_state = piece.substr(eq + 1);
      if (name == "code") got_code = piece.substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // The two presence tests come first, so the dereferences after them are reached only when both
  // values exist.
  if (!got_state || !got_code || !same_secret(*got_state, state) || !is_code(*got_code)) {
    return {CallbackCheck::Verdict::Mismatch, {}};
  }
  return {CallbackCheck::Verdict::Valid, std::string(*got_code)};
}

// Meant for text between tags: as quotes stay, the result does not fit inside a quoted attribute.
// Each input character is handled once, so the "&" of an entity just written is not escaped again.
std::string html_escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string sign_in_success_page() {
  const std::string title = html_escape(translate("signin.ok.title"));
  return "<!doctype html><meta charset=utf-8><title>" + title +
         "</title><style>body{background:#1d1e26;color:#c9cad2;font:16px/1.5 system-ui,sans-serif;display:flex;"
         "align-items:center;justify-content:center;min-height:90vh}div{max-width:420px;text-align:center}"
         "h1{color:#ecedf2;font-size:20px;font-weight:500}</style><div><h1>" +
         title + "</h1><p>" + html_escape(translate("signin.ok.textApp")) + "</p></div>";
}

std::string sign_in_failure_page() {
  return "<!doctype html><meta charset=utf-8><title>" + html_escape(translate("signin.failed.title")) +
         "</title><style>body{background:#1d1e26;color:#f0c0c4;font:16px/1.5 system-ui,sans-serif;display:flex;"
         "align-items:center;justify-content:center;min-height:90vh}</style><p>" +
         html_escape(translate("signin.failed.textApp")) + "</p>";
}

std::string sign_in_response(uint16_t status, std::string_view body) {
  const char* reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : "Not Found";
  // Content-Length counts bytes, which is what size() gives for UTF-8 text. The empty line after
  // the headers marks where the body starts.
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + std::string(body);
}

}  // namespace qb
