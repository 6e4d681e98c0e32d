/*
 * Turns the JSON answer to a sign-in into a SignedIn value, or into a message about the first
 * problem found. The checks run in the order object, token, user, language, and the first failure
 * ends the reading.
 */
#include "account/signed_in.h"

#include "app/api_client.h"

namespace qb {
namespace {

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + std::string(value.type_name()) + ", expected " + std::string(expected);
}

}  // namespace

Expected<SignedIn> signed_in_from_value(const Json& value) {
  if (!value.is_object()) return fail(invalid_type(value, "struct SignedIn"));
  auto token = value.find("token");
  if (token == value.end()) return fail("missing field `token`");
  if (!token->is_string()) return fail(invalid_type(*token, "a string"));
  // A token the requests cannot carry would fail every call after the sign-in.
  if (!is_usable_session_token(token->get_ref<const std::string&>())) {
    // The message describes the problem without quoting the token.
    return fail("invalid value: a token that a request header cannot carry");
  }
  auto user = value.find("user");
  if (user == value.end()) return fail("missing field `user`");
  // The user value is taken over whatever its JSON type, even null; only its presence is required
  // here.
  SignedIn signed_in{token->get<std::string>(), *user, std::nullopt};
  // A missing or null language leaves the optional empty, while a number or an object there
  // rejects the whole answer.
  if (auto language = value.find("language"); language != value.end() && !language->is_null()) {
    if (!language->is_string()) return fail(invalid_type(*language, "a string"));
    signed_in.language = language->get<std::string>();
  }
  return signed_in;
}

}  // namespace qb
