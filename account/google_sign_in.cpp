#include "account/google_sign_in.h"

#include "account/account.h"
#include "account/loopback_listener.h"
#include "account/pkce.h"
#include "account/sign_in_callback.h"
#include "account/signed_in.h"
#include "app/api_client.h"
#include "app/error_message.h"
#include "app/i18n.h"
#include "app/state.h"
#include "base/lib.h"
#include "integration/settings_window.h"

namespace qb {

std::atomic<uint16_t> ACTIVE_SIGN_IN_PORT{0};

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxRequestLine = 8192;
// Connections held at once while the sign-in waits; a newer one pushes the oldest out.
constexpr size_t kMaxOpenConnections = 64;
constexpr std::chrono::milliseconds kAnswerLimit{5000};

// This sign-in's hold on ACTIVE_SIGN_IN_PORT. Taking it ends an earlier sign-in that still
// waits; letting go clears the port only while it is still this one's.
class PortClaim {
 public:
  explicit PortClaim(uint16_t port) : port_(port) {
    const uint16_t earlier = ACTIVE_SIGN_IN_PORT.exchange(port);
    if (earlier != 0 && earlier != port) knock(earlier);
  }
  ~PortClaim() { release(); }
  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;

  bool held() const { return ACTIVE_SIGN_IN_PORT.load() == port_; }
  // True when the port was still this sign-in's.
  bool release() {
    uint16_t own = port_;
    return ACTIVE_SIGN_IN_PORT.compare_exchange_strong(own, 0);
  }

 private:
  uint16_t port_;
};

// The connection of a valid callback and the code it brought.
struct Callback {
  Fd connection;
  std::string code;
};

// Waits for the browser's valid return. Other requests get 404 and the wait goes on; silent,
// trickling or oversized ones are dropped without holding up the others. The text the page
// gets when the wait ends otherwise.
Expected<Callback> wait_for_callback(LoopbackConnections& connections, PortClaim& claim, const std::string& state,
                                     const GoogleSignInSetup& setup) {
  const Clock::time_point wait_end = Clock::now() + setup.wait_limit;
  while (true) {
    Expected<std::optional<FirstLine>> request = connections.next(wait_end, [&claim] { return claim.held(); });
    if (!request) return fail(translate("desktop.error.signInStopped", {{"error", request.error()}}));
    if (!*request) return fail("cancelled");
    FirstLine& first = **request;
    if (!claim.held()) {
      connections.answer(std::move(first.connection), sign_in_response(400, sign_in_failure_page()));
      return fail("cancelled");
    }
    if (!is_valid_utf8(first.line)) continue;
    CallbackCheck check = check_callback(first.line, state);
    switch (check.verdict) {
      case CallbackCheck::Verdict::Other:
        connections.answer(std::move(first.connection), sign_in_response(404, ""));
        continue;
      case CallbackCheck::Verdict::Mismatch:
        answer_and_close(std::move(first.connection), sign_in_response(400, sign_in_failure_page()), kAnswerLimit);
        return fail(translate("desktop.error.signInMismatch"));
      case CallbackCheck::Verdict::Valid:
        return Callback{std::move(first.connection), std::move(check.code)};
    }
  }
}

ApiResult<SignedIn> google_exchange(const ApiClient& client, const std::string& code, const std::string& verifier) {
  ApiResult<Json> answer = post_json(client, "/auth/app/google/exchange", Json{{"code", code}, {"verifier", verifier}});
  if (!answer) return answer.error();
  Expected<SignedIn> signed_in = signed_in_from_value(*answer);
  if (!signed_in) return ApiError::network("bad answer: " + signed_in.error());
  return std::move(*signed_in);
}

void bring_settings_window_forward() {
  APP_HANDLE.get().run_on_main([] {
    if (shell::Window* window = settings_window()) window->focus();
  });
}

}  // namespace

Expected<Json> google_sign_in_task() { return google_sign_in(GoogleSignInSetup{browser_page_opener()}); }

Expected<Json> google_sign_in(const GoogleSignInSetup& setup) {
  Expected<LoopbackListener> listener = LoopbackListener::open();
  if (!listener) return fail(translate("desktop.error.signInStart", {{"error", listener.error()}}));
  Expected<uint16_t> port = listener->port();
  if (!port) return fail(port.error());
  std::optional<Pkce> pkce = new_pkce();
  std::optional<std::string> state = random_token(24);
  if (!pkce || !state) return fail(translate("desktop.error.signInStart", {{"error", "system randomness"}}));

  const ApiClient client = api_client();
  const std::string start_page =
      api_url(client.base, "/auth/app/google/start?port=" + std::to_string(*port) + "&state=" + *state +
                               "&challenge=" + pkce->challenge + "&device=" + percent_encode(client.device_id));
  if (Outcome opened = setup.open(start_page); !opened) {
    return fail(translate("desktop.error.browser", {{"error", opened.error()}}));
  }

  PortClaim claim(*port);
  LoopbackConnections connections(*listener, {setup.connection_limit, kMaxRequestLine, kMaxOpenConnections});
  Expected<Callback> callback = wait_for_callback(connections, claim, *state, setup);
  // Requests begun on other connections can no longer finish this sign-in.
  connections.answer_begun_and_close(sign_in_response(400, sign_in_failure_page()));
  if (!callback) return fail(callback.error());
  if (!claim.release()) {
    // Cancelled while the callback was read: the code is not used.
    answer_and_close(std::move(callback->connection), sign_in_response(400, sign_in_failure_page()), kAnswerLimit);
    return fail("cancelled");
  }
  ApiResult<SignedIn> signed_in = google_exchange(api_client(), callback->code, pkce->verifier);
  if (!signed_in) {
    answer_and_close(std::move(callback->connection), sign_in_response(400, sign_in_failure_page()), kAnswerLimit);
    return fail(error_message(signed_in.error()));
  }
  answer_and_close(std::move(callback->connection), sign_in_response(200, sign_in_success_page()), kAnswerLimit);
  finish_sign_in(signed_in->token, signed_in->user, signed_in->language);
  bring_settings_window_forward();
  return std::move(signed_in->user);
}

void stop_sign_in_listener() {
  if (const uint16_t port = ACTIVE_SIGN_IN_PORT.exchange(0)) knock(port);
}

}  // namespace qb
