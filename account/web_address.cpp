/*
 * Extracts the host from an https address under strict rules and tests whether a host belongs to a
 * domain. https_host narrows the address from scheme to authority to port to host and gives up at
 * the first part that does not fit.
 */
#include "account/web_address.h"

#include <algorithm>

#include "base/lib.h"

namespace qb {
namespace {

bool is_host_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> https_host(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || !equals_ignoring_ascii_case(url.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  const bool clean = std::none_of(url.begin(), url.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // without this cast.
    auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
  if (!clean) return std::nullopt;
  std::string_view authority = url.substr(kScheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::string_view host = authority;
  // In "user:pw@host" the text after the first colon is "pw@host", which fails the digit test;
  // "user@host" has no colon and fails later at the "@".
  if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
    host = authority.substr(0, colon);
  }
  std::string lowered = ascii_lowercase(host);
  if (lowered.empty() || lowered.front() == '.' || lowered.front() == '-' ||
      !std::all_of(lowered.begin(), lowered.end(), is_host_character)) {
    return std::nullopt;
  }
  return lowered;
}

bool host_within(std::string_view host, std::string_view domain) {
  if (domain.empty() || host.size() < domain.size()) return false;
  if (!equals_ignoring_ascii_case(host.substr(host.size() - domain.size()), domain)) return false;
  // The character before the suffix must be a dot: "lh3.example.com" has one at 15 - 11 - 1 = 3,
  // while "badexample.com" has "d" at 14 - 11 - 1 = 2.
  return host.size() == domain.size() || host[host.size() - domain.size() - 1] == '.';
}

}  // namespace qb
