#pragma once
// Proof Key for Code Exchange with the S256 method: the secret verifier stays here, the
// service sees its challenge first and the verifier only in the exchange.
#include <optional>
#include <string>
#include <string_view>

namespace qb {

struct Pkce {
  std::string verifier;   // 32 random bytes, 43 characters
  std::string challenge;  // SHA-256 of the verifier's characters, 43 characters
};

// A fresh pair; none when the system gives no randomness.
std::optional<Pkce> new_pkce();

// The S256 challenge of a verifier: its SHA-256 digest in unpadded URL-safe base64.
std::string pkce_challenge(std::string_view verifier);

}  // namespace qb
