#pragma once
// Addresses that come from the service and are shown or opened by the program.
#include <optional>
#include <string>
#include <string_view>

namespace qb {

// The host of an absolute https address, lower-cased; none for anything else: another
// scheme, a relative address, an empty or unusual host, a user part before the host, blanks
// or control characters anywhere.
std::optional<std::string> https_host(std::string_view url);

// True when the host is the domain itself or a name under it ("lh3.example.com" is under
// "example.com", "badexample.com" is not). Letters compare without regard to ASCII case.
bool host_within(std::string_view host, std::string_view domain);

}  // namespace qb
