/*
 * Makes a random verifier and derives its challenge by hashing the verifier's text, not the bytes
 * behind it.
 */
#include "account/pkce.h"

#include <openssl/evp.h>

#include <array>
#include <span>
#include <stdexcept>

#include "base/lib.h"

namespace qb {

std::optional<Pkce> new_pkce() {
  std::optional<std::string> verifier = random_token(32);
  if (!verifier) return std::nullopt;
  std::string challenge = pkce_challenge(*verifier);
  // The challenge has to be computed before this line, which moves the verifier away.
  return Pkce{std::move(*verifier), std::move(challenge)};
}

std::string pkce_challenge(std::string_view verifier) {
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr)) {
    throw std::runtime_error("sha-256");
  }
  // Only the `length` bytes written count: 32 for SHA-256, which encode to 43 characters.
  return base64url_encode(std::span<const uint8_t>(digest.data(), length));
}

}  // namespace qb
