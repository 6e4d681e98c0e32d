/*
 * Runs the code sign-in as two separate POST requests with nothing kept here between them: the
 * start returns the request_id, and the caller must pass it back with the code to the verify step,
 * which hands the resulting session to finish_sign_in.
 */
#include "account/email_sign_in.h"

#include "account/account.h"
#include "account/signed_in.h"
#include "app/api_client.h"
#include "app/error_message.h"
#include "app/i18n.h"
#include "base/lib.h"

namespace qb {

Expected<std::string> email_code_start_task(std::string_view email) {
  const Json body = {{"email", trim_unicode(email)}, {"lang", ui_language()}};
  ApiResult<Json> answer = post_json(api_client(), "/auth/app/email/start", body);
  if (!answer) return fail(error_message(answer.error()));
  if (!answer->is_object() || !answer->contains("request_id") || !(*answer)["request_id"].is_string()) {
    return fail(error_message(ApiError::network("bad answer")));
  }
  return (*answer)["request_id"].get<std::string>();
}

Expected<Json> email_code_verify_task(std::string_view request_id, std::string_view code) {
  const Json body = {{"code", trim_unicode(code)}, {"request_id", request_id}};
  ApiResult<Json> answer = post_json(api_client(), "/auth/app/email/verify", body);
  if (!answer) return fail(error_message(answer.error()));
  // The whole answer is parsed before anything is stored, so a bad answer leaves an existing
  // sign-in as it was.
  Expected<SignedIn> signed_in = signed_in_from_value(*answer);
  if (!signed_in) return fail(error_message(ApiError::network("bad answer: " + signed_in.error())));
  finish_sign_in(signed_in->token, signed_in->user, signed_in->language);
  return signed_in->user;
}

}  // namespace qb
