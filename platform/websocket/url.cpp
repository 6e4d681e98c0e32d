// Reading ws and wss addresses, and which redirects a connection follows.
#include <charconv>

#include "base/lib.h"
#include "platform/websocket/websocket.h"

namespace qb::ws {

// Cuts the address at "://", then at the first of "/", "?" or "#", and splits what lies between
// into host and port. Scheme and host come out in lower case; the target keeps its case.
std::optional<Url> parse_url(std::string_view url) {
  Url out;
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string scheme = ascii_lowercase(url.substr(0, scheme_end));
  if (scheme == "wss" || scheme == "https") {
    out.secure = true;
  } else if (scheme != "ws" && scheme != "http") {
    return std::nullopt;
  }
  std::string_view rest = url.substr(scheme_end + 3);
  size_t path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no user info
  std::string_view target = path_start == std::string_view::npos ? "/" : rest.substr(path_start);
  // The fragment is not sent to a server. "?x=1#top" becomes "/?x=1", and a bare "#top" becomes
  // "/".
  target = target.substr(0, target.find('#'));
  if (target.empty() || target[0] != '/') out.target = "/" + std::string(target);
  else out.target = std::string(target);

  std::string_view host = authority;
  std::string_view port;
  // The brackets keep the colons of an IPv6 host apart from the one before the port: "[::1]:8080"
  // gives host "::1" and port "8080".
  if (!authority.empty() && authority[0] == '[') {  // [v6]:port
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be a number from 1 to 65535: "80a", "0" and "70000" are refused. A colon
    // with nothing after it counts as no port and gets the default.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
  }
  out.host = ascii_lowercase(host);
  out.port = port.empty() ? (out.secure ? "443" : "80") : std::string(port);
  // The target goes into the handshake's request line, where a space would end it early.
  if (!is_header_safe(out.target) || out.target.find(' ') != std::string::npos) return std::nullopt;
  return out;
}

Outcome check_redirect(const Url& from, const Url& to) {
  if (from.secure && !to.secure) return fail("redirect from wss to ws refused");
  // A plain comparison is enough because parse_url has put both hosts in lower case.
  if (from.host != to.host) return fail("redirect to another host refused");
  return {};
}

}  // namespace qb::ws
