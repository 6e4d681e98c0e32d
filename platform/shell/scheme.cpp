/*
 * Answers page requests for the program's own scheme from the embedded asset table. Registration
 * gives WebKit a heap-allocated source holding the table and policy, which returns as the
 * callback's data on each request. The callback looks up the path, wraps the body in a memory
 * stream, and finishes the request with status, type and headers before it returns.
 */
#include "platform/shell/scheme.h"

#include <libsoup/soup.h>

#include "platform/assets/assets.h"
#include "platform/shell/shell.h"

namespace qb::shell::detail {
namespace {

struct SchemeSource {
  // Only a reference, unlike the policy, which is copied.
  const assets::AssetTable& assets;
  std::string policy;
};

void answer(WebKitURISchemeRequest* request, gpointer data) {
  const auto* source = static_cast<const SchemeSource*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  assets::AssetAnswer result = assets::answer_request(source->assets, source->policy, path ? path : "");

  // WebKit may read the stream after this function returns, so the body moves to the heap; the
  // GBytes deletes it with its last reference.
  auto* body = new std::string(std::move(result.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer owned) { delete static_cast<std::string*>(owned); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(result.status),
                                        result.status == 200 ? "OK" : "Internal Server Error");
  webkit_uri_scheme_response_set_content_type(response, result.content_type.c_str());
  // The type also as a header, so the pages' own requests see it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", result.content_type.c_str());
  // The header is sent only when the lookup returned a policy for this answer.
  if (result.policy) soup_message_headers_append(headers, "Content-Security-Policy", result.policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop the local references only; the request, response and stream hold their own for as
  // long as they need them.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const assets::AssetTable& assets, const std::string& policy) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_web_context_register_uri_scheme(context, kScheme, answer, new SchemeSource{assets, policy},
                                         [](gpointer data) { delete static_cast<SchemeSource*>(data); });
}

}  // namespace qb::shell::detail
