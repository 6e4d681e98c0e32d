// The account against qb-test-service: loading it, the session file, signing in by e-mail
// code, signing out, the billing pages, the free month and feedback.
#include "account/account.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>

#include "account/billing.h"
#include "account/email_sign_in.h"
#include "app/api_client.h"
#include "app/quota.h"
#include "base/json_parse.h"
#include "tests/account/account_fixture.h"
#include "tests/support/deep_json.h"

namespace qb {
namespace {

using test::catalogue_text;
using Account = test::AccountTest;

// A file that cannot be read gives the marker "<missing>", so a comparison with an expected token
// fails with a readable difference.
std::string read_text(const std::filesystem::path& path) { return read_file(path.string()).value_or("<missing>"); }

// The mask keeps the permission bits and drops the file type: a regular file of mode 0100600 gives
// 0600. A path that cannot be examined gives 0, which fails the comparisons with 0600 below.
unsigned file_mode(const std::filesystem::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// The settings held in memory. Tests use load_settings() beside it where they must show what
// reached the disk.
Settings settings_now() { return app_state().settings.get(); }

// The query is added when two conditions hold together: a session token and the language
// "unknown". The second and third rows each take away one of them, and the query goes with it.
TEST_F(Account, BootstrapAsksForALanguageOnlyWhenSignedInWithoutOne) {
  struct Case {
    bool signed_in;
    std::string language;
    std::string target;
  };
  const std::vector<Case> cases = {
      {true, "unknown", "GET /v1/bootstrap?with=language"},
      {true, "de", "GET /v1/bootstrap"},
      {false, "unknown", "GET /v1/bootstrap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The log starts empty for each row, so the exact comparison below also shows that one load
    // makes one request.
    service.reset();
    app_state().session.set(c.signed_in ? std::optional<std::string>("token-1") : std::nullopt);
    app_state().settings.with([&](Settings& settings) { settings.language = c.language; });
    ASSERT_TRUE(account_load_task());
    EXPECT_EQ(requests(), std::vector<std::string>{c.target});
  }
}

// The answer "no_device" makes the load register the device and ask again. The caller gets the
// second answer, and the quota state kept in memory comes from that one too.
TEST_F(Account, AnUnknownDeviceIsIdentifiedAndAskedOnceMore) {
  const Json unknown = {{"quota", {{"state", "no_device"}}}, {"user", nullptr}};
  const Json known = {{"quota", {{"state", "anonymous"}, {"percent_remaining", 50}}}, {"user", nullptr}};
  // Two entries for the same path answer the two bootstrap calls in turn: first the unknown
  // device, then the known one.
  service.script(Json::array({{{"path", "/v1/bootstrap"}, {"body", unknown.dump()}},
                              {{"path", "/v1/bootstrap"}, {"body", known.dump()}}}));
  Expected<Json> answer = account_load_task();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, known);
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /v1/bootstrap", "POST /v1/identify", "GET /v1/bootstrap"}));
  EXPECT_EQ(request_body("/v1/identify"), Json({{"device_id", "0f0e0d0c-0b0a-4908-8706-050403020100"}}));
  EXPECT_EQ(QUOTA_STATE.get(), "anonymous");
}

// Identifying the device is an extra step, so its failure must not cost the page an answer it
// already has: the load succeeds with "no_device" still in it.
TEST_F(Account, WhenTheRepeatOrTheIdentifyFailsTheFirstAnswerStands) {
  const Json unknown = {{"quota", {{"state", "no_device"}}}, {"user", nullptr}};
  for (const char* failing : {"/v1/identify", "/v1/bootstrap"}) {
    SCOPED_TRACE(failing);
    service.reset();
    // The second entry decides what breaks. As /v1/identify it fails the registration; as
    // /v1/bootstrap it is left for the repeated question, since the first entry has answered the
    // first one.
    service.script(Json::array({{{"path", "/v1/bootstrap"}, {"body", unknown.dump()}},
                                {{"path", failing}, {"status", 500}, {"body", R"({"error":"down"})"}}}));
    Expected<Json> answer = account_load_task();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, unknown);
    // Bootstrap, identify and one repeat make three. The bound lets the load skip the repeat after
    // a failed identify, but an endless round of asking would break it.
    EXPECT_LE(requests().size(), 3u);
  }
}

TEST_F(Account, AFailedBootstrapGivesTheUserTextAndChangesNothing) {
  sign_in_locally("token-1");
  // One fault is a connection closed without an answer. The other is valid JSON of the wrong kind:
  // an array parses, so the load must also insist on an object.
  const std::vector<Json> faults = {{{"path", "/v1/bootstrap"}, {"drop", true}, {"times", 0}},
                                    {{"path", "/v1/bootstrap"}, {"body", "[1, 2]"}}};
  for (const Json& fault : faults) {
    SCOPED_TRACE(fault.dump());
    service.reset();
    service.script(fault);
    Expected<Json> answer = account_load_task();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), catalogue_text("desktop.error.network"));
  }
  // Checked after both faults: a failed load says nothing about the user, so neither the token nor
  // the stored address may go.
  EXPECT_EQ(app_state().session.get(), "token-1");
  EXPECT_EQ(settings_now().account_email, "ada@example.com");
}

// Answers nested up to the limit reach the page written out again; deeper ones are a failure
// of the request (the network text), whatever the command, and the next call is answered.
TEST_F(Account, AnAnswerNestedDeeperThanTheLimitIsRefusedAndTheNextCallAnswered) {
  // Pairs each command with the path it calls, so the same body can be scripted for all three and
  // the limit is shown to hold for each.
  struct Source {
    const char* path;
    std::function<Expected<Json>()> call;
  };
  const Source sources[] = {
      {"/v1/bootstrap", account_load_task},
      {"/auth/app/email/verify", [] { return email_code_verify_task("email-request-1", "424242"); }},
      {"/v1/unlimited/free-month", free_month_start_task},
  };
  for (const Source& source : sources) {
    // The first two depths stand on either side of the boundary. The third is far beyond it, where
    // code that recurses once per level could run out of stack instead of returning an error.
    for (const size_t depth : {kJsonDepthLimit, kJsonDepthLimit + 1, size_t{100000}}) {
      SCOPED_TRACE(std::string(source.path) + " nested " + std::to_string(depth));
      // Done again in every round, because an accepted sign-in answer replaces "token-1" with
      // "deep-token" and the later rounds compare with "token-1".
      sign_in_locally("token-1");
      service.reset();
      // Two levels of the object and the quota around the deep member.
      const std::string body = R"({"token": "deep-token", "quota": {"state": "signed_in", "x": )" +
                               test::nested_arrays(depth - 2) + R"(}, "user": {"email": "ada@example.com"}})";
      // The body holds a token, a quota and a user, enough for any of the three calls to accept
      // it. What then fails past the limit fails for its depth alone.
      service.script({{"path", source.path}, {"body", body}});
      Expected<Json> answer = source.call();
      if (depth <= kJsonDepthLimit) {
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_FALSE(answer->dump().empty()) << "written out for the page";
      } else {
        EXPECT_FALSE(answer);
        if (!answer) {
          EXPECT_EQ(answer.error(), catalogue_text("desktop.error.network"));
        }
        EXPECT_EQ(app_state().session.get(), "token-1") << "nothing is stored or forgotten";
      }
      // Takes away the scripted answer, so the following load meets the service's ordinary one.
      service.reset();
      EXPECT_TRUE(account_load_task()) << "the next call is answered";
    }
  }
}

TEST_F(Account, ASessionTheServiceNoLongerKnowsIsForgottenAndThePageStillGetsTheAnswer) {
  // Signing in through finish_sign_in puts a session file on the disk, whose removal can then be
  // seen.
  finish_sign_in("token-1", Json{{"email", "ada@example.com"}}, std::nullopt);
  ASSERT_TRUE(std::filesystem::exists(session_file()));
  const Json anonymous = {{"quota", {{"state", "anonymous"}}}, {"user", nullptr}};
  // A token was sent and the answer names no user, which is how the load learns that the session
  // has ended. It is still a success for the caller, unlike the failed loads above.
  service.script({{"path", "/v1/bootstrap"}, {"body", anonymous.dump()}});
  Expected<Json> answer = account_load_task();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, anonymous);
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_EQ(app_state().session.get(), std::nullopt);
  const Settings settings = settings_now();
  EXPECT_FALSE(settings.account_email || settings.account_name || settings.account_picture);
  // Reads the file again: clearing only the settings in memory would bring the old address back at
  // the next start.
  EXPECT_FALSE(load_settings().account_email);
}

// curl leaves the token behind on a redirect to another host name, so that answer says "no
// user": the request failed, the user did not sign out. A redirect within the service's own
// address keeps the token and its answer counts.
TEST_F(Account, AnAnswerRedirectedToAnotherHostIsAFailureNotASignOut) {
  finish_sign_in("token-1", Json{{"email", "ada@example.com"}}, std::nullopt);
  // The same server and port under another host name. That difference alone is enough for curl to
  // hold back the Authorization header.
  const std::string elsewhere = "http://localhost:" + std::to_string(service.port()) + "/v1/bootstrap";
  service.script({{"path", "/v1/bootstrap"}, {"redirect", elsewhere}});
  Expected<Json> answer = account_load_task();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), catalogue_text("desktop.error.network"));
  const Json log = service.log();
  // The log holds the original request at index 0 and the followed one at index 1. The header
  // check is about the second.
  ASSERT_EQ(log["requests"].size(), 2u);
  const auto headers = testing::logged_headers(log["requests"][1]);
  EXPECT_TRUE(std::none_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "Authorization"; }))
      << "the redirected request went without the token";
  EXPECT_EQ(read_text(session_file()), "token-1");
  EXPECT_EQ(app_state().session.get(), "token-1");
  EXPECT_EQ(settings_now().account_email, "ada@example.com");

  service.reset();
  // This entry redirects to its own path. The first request uses it up, so the followed one gets
  // the ordinary answer for a signed-in user rather than another redirect.
  service.script({{"path", "/v1/bootstrap"}, {"redirect", service.base() + "/v1/bootstrap"}});
  answer = account_load_task();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["user"]["email"], "ada@example.com");
  EXPECT_EQ(app_state().session.get(), "token-1");
}

// The late answer speaks about "token-1". By then "token-2" is the session, so the load may not
// apply "no user" to it: that would sign out someone who has just signed in.
TEST_F(Account, ASignInThatFinishesWhileTheBootstrapIsOnItsWayIsKept) {
  finish_sign_in("token-1", Json{{"email", "ada@example.com"}}, std::nullopt);
  const Json anonymous = {{"quota", {{"state", "anonymous"}}}, {"user", nullptr}};
  // The delay keeps the answer back long enough for the second sign-in to finish first.
  service.script({{"path", "/v1/bootstrap"}, {"delay_ms", 500}, {"body", anonymous.dump()}});
  auto load = std::async(std::launch::async, account_load_task);
  // Waits until the service has logged the request, which fixes that it left with "token-1".
  // Without this the load might start after the second sign-in and nothing would overlap.
  service.wait_for([](const Json& log) { return !log["requests"].empty(); });
  finish_sign_in("token-2", Json{{"email", "grace@example.com"}}, std::nullopt);
  ASSERT_TRUE(load.get());
  EXPECT_EQ(app_state().session.get(), "token-2");
  EXPECT_EQ(read_text(session_file()), "token-2");
  EXPECT_EQ(settings_now().account_email, "grace@example.com");
}

TEST_F(Account, AUserFromTheServiceRefreshesTheFieldsAndSavesOnlyOnAChange) {
  app_state().session.set("token-1");
  // With a language chosen the load does not ask for one, so a suggested language cannot be the
  // change that causes a save.
  app_state().settings.with([](Settings& settings) { settings.language = "fr"; });
  ASSERT_TRUE(account_load_task());  // the service's signed-in user
  Settings settings = settings_now();
  EXPECT_EQ(settings.account_email, "ada@example.com");
  EXPECT_EQ(settings.account_name, "Ada Lovelace");
  EXPECT_EQ(settings.account_picture, "https://lh3.googleusercontent.com/a/ada");
  EXPECT_EQ(load_settings().account_name, "Ada Lovelace");
  EXPECT_EQ(QUOTA_STATE.get(), "signed_in");

  // Removing the file makes a save visible: any write during the second load would create it
  // again, even one with the same contents.
  std::filesystem::remove(settings_file());
  ASSERT_TRUE(account_load_task());
  EXPECT_FALSE(std::filesystem::exists(settings_file())) << "unchanged fields are not saved again";
}

// Whatever the service answers, settings.json stays a file the next start reads.
TEST_F(Account, ProfileTextsTooLongToKeepAreNotStored) {
  app_state().session.set("token-1");
  // A marker. Reading false back later shows that the stored file was parsed and not replaced by
  // default settings.
  app_state().settings.with([](Settings& settings) { settings.sounds = false; });
  const std::string picture = "https://lh3.googleusercontent.com/a/";
  const std::string at_limit_name = std::string(kMaxKeptServiceText - 1, 'n') + "\u00e9";
  // Every text here has exactly the permitted length and must be kept. "@example.com" has 12
  // characters, hence the limit minus 12 before it. The name is measured after trimming and in
  // characters: the last letter takes two bytes in UTF-8, so a limit on bytes would refuse it.
  const Json kept = {{"email", std::string(kMaxKeptServiceText - 12, 'e') + "@example.com"},
                     {"name", " " + std::string(kMaxKeptServiceText - 1, 'n') + "\u00e9 "},
                     {"picture_url", picture + std::string(kMaxKeptServiceText - picture.size(), 'p')}};
  service.script({{"path", "/v1/bootstrap"}, {"body", Json{{"user", kept}}.dump()}});
  ASSERT_TRUE(account_load_task());
  Settings stored = load_settings();
  EXPECT_EQ(stored.account_email, kept["email"]);
  EXPECT_EQ(stored.account_name, std::string(kMaxKeptServiceText - 1, 'n') + "\u00e9");
  EXPECT_EQ(stored.account_picture, kept["picture_url"]);

  // Each field is judged by itself: the address is kept while the name and picture are refused.
  // The refused ones also clear the values stored by the step before, so no old name stays beside
  // the new address.
  const Json too_long = {{"email", "ada@example.com"},
                         {"name", std::string(1500000, 'n')},
                         {"picture_url", picture + std::string(kMaxKeptServiceText, 'p')}};
  service.script({{"path", "/v1/bootstrap"}, {"body", Json{{"user", too_long}}.dump()}});
  ASSERT_TRUE(account_load_task());
  stored = load_settings();
  EXPECT_FALSE(stored.sounds) << "settings.json was read";
  EXPECT_EQ(stored.account_email, "ada@example.com");
  EXPECT_EQ(stored.account_name, std::nullopt);
  EXPECT_EQ(stored.account_picture, std::nullopt);

  // An address too long to keep is no address: nothing is taken from that user.
  const Json long_address = {{"email", std::string(kMaxKeptServiceText - 11, 'e') + "@example.com"}, {"name", "X"}};
  // With 11 taken off and 12 added, the address is one character over the limit. A load then
  // leaves the account from the step before as it was.
  service.script({{"path", "/v1/bootstrap"}, {"body", Json{{"user", long_address}}.dump()}});
  ASSERT_TRUE(account_load_task());
  EXPECT_EQ(load_settings().account_email, "ada@example.com");
  // The same user in a new sign-in clears the address instead of keeping it. The session has
  // changed, so the earlier account's address must not stay beside "token-2".
  finish_sign_in("token-2", long_address, std::nullopt);
  EXPECT_EQ(load_settings().account_email, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(settings_file().string() + ".bad"));
}

// A user object without an address is neither a profile nor a sign-out: its name is ignored and
// the token stays. The missing settings file shows that nothing was saved.
TEST_F(Account, AUserWithoutEmailChangesNothing) {
  sign_in_locally("token-1");
  service.script({{"path", "/v1/bootstrap"}, {"body", R"({"user":{"name":"Someone Else"}})"}});
  ASSERT_TRUE(account_load_task());
  EXPECT_EQ(settings_now().account_name, "Ada Lovelace");
  EXPECT_EQ(app_state().session.get(), "token-1");
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

// The suggestion stands beside the user in the answer, not inside it. No language is set in this
// test, so there is no choice for it to override.
TEST_F(Account, ASuggestedLanguageIsTakenWhileNoneIsChosen) {
  app_state().session.set("token-1");
  service.script({{"path", "/v1/bootstrap"},
                  {"body", R"({"user":{"email":"ada@example.com"},"language":"pt"})"}});
  ASSERT_TRUE(account_load_task());
  EXPECT_EQ(settings_now().language, "pt");
}

TEST_F(Account, FinishingASignInCreatesThePrivateSessionFileAndStoresTheAccount) {
  // The folder must be absent at the start, or the test would not show that a first sign-in
  // creates it.
  ASSERT_FALSE(std::filesystem::exists(config_dir()));
  // The token goes to the file and to memory byte for byte, its non-ASCII letter included, while
  // the name is trimmed. The last argument is the language to store.
  finish_sign_in("tok-\u00e9-1", Json{{"email", "ada@example.com"}, {"name", " Ada "}}, std::string("de"));
  EXPECT_EQ(read_text(session_file()), "tok-\u00e9-1");
  EXPECT_EQ(file_mode(session_file()), 0600u);
  EXPECT_EQ(app_state().session.get(), "tok-\u00e9-1");
  const Settings saved = load_settings();
  EXPECT_EQ(saved.account_email, "ada@example.com");
  EXPECT_EQ(saved.account_name, "Ada");
  EXPECT_EQ(saved.language, "de");
}

TEST_F(Account, AnOldSessionFileOfAnyModeIsReplacedByAPrivateOne) {
  std::filesystem::create_directories(config_dir());
  {
    std::ofstream old(session_file());
    // Longer than the new token on purpose. Writing "new" over it without truncating would leave
    // "newolder and longer token", a token the service does not know.
    old << "an older and longer token";
  }
  // The mode given when opening a file counts only if the file is created. Rewriting this one in
  // place would leave it readable by others at 0644.
  chmod(session_file().c_str(), 0644);
  finish_sign_in("new", Json{{"email", "ada@example.com"}}, std::nullopt);
  EXPECT_EQ(read_text(session_file()), "new");
  EXPECT_EQ(file_mode(session_file()), 0600u);
}

TEST_F(Account, ASessionFileThatCannotBeWrittenLeavesTheSignInForThisRunAndTheTokenOutOfTheLog) {
  std::filesystem::create_directories(config_dir().parent_path());
  // A plain file in the folder's place makes both creating the folder and writing inside it fail,
  // even for root, whom a read-only folder would not stop.
  std::ofstream(config_dir()) << "a file where the folder should be";
  ::testing::internal::CaptureStderr();
  finish_sign_in("secret-token-42", Json{{"email", "ada@example.com"}}, std::nullopt);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(app_state().session.get(), "secret-token-42");
  EXPECT_EQ(settings_now().account_email, "ada@example.com");
  // The failure must leave a trace in the log, because the sign-in itself looks successful until
  // the next start. The trace names the session but not the token.
  EXPECT_NE(log.find("[quorbell] session: "), std::string::npos);
  EXPECT_EQ(log.find("secret-token-42"), std::string::npos);
}

// The order matters: the logout request has to carry the token, so the service is told while the
// token is still held. The header check below would fail if the account were forgotten first.
TEST_F(Account, SignOutTellsTheServiceThenForgetsTheAccountHere) {
  finish_sign_in("token-1", Json{{"email", "ada@example.com"}}, std::nullopt);
  sign_out_task();
  EXPECT_EQ(requests(), std::vector<std::string>{"POST /auth/logout"});
  const Json logout = service.log()["requests"][0];
  const auto headers = testing::logged_headers(logout);
  EXPECT_NE(std::find(headers.begin(), headers.end(), std::pair<std::string, std::string>("Authorization", "Bearer token-1")),
            headers.end());
  EXPECT_EQ(testing::logged_body(logout), "{}");
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_EQ(app_state().session.get(), std::nullopt);
  EXPECT_FALSE(settings_now().account_email);
}

// The result of the logout request does not decide anything here. A user who is offline still ends
// up without a session file or a token.
TEST_F(Account, SignOutWithoutTheServiceStillSignsOut) {
  finish_sign_in("token-1", Json{{"email", "ada@example.com"}}, std::nullopt);
  service.script({{"path", "/auth/logout"}, {"drop", true}, {"times", 0}});
  sign_out_task();
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_EQ(app_state().session.get(), std::nullopt);
}

TEST_F(Account, EmailCodeStartSendsTheTrimmedAddressInTheInterfaceLanguage) {
  // The space and the no-break space in front and the newline behind are trimmed. The space inside
  // stays, so the address is passed on without being repaired.
  Expected<std::string> request_id = email_code_start_task(" \u00a0ada @example.com\n");
  ASSERT_TRUE(request_id) << request_id.error();
  EXPECT_EQ(*request_id, "email-request-1");
  const Json log = service.log();
  EXPECT_EQ(testing::logged_body(log["requests"][0]),
            "{\n  \"email\": \"ada @example.com\",\n  \"lang\": \"" + ui_language() + "\"\n}");
}

// The first body lacks the id and the second has it as a number. Both count as a failed request,
// so the caller never gets an empty or converted id to verify with.
TEST_F(Account, EmailCodeStartWithoutATextRequestIdGivesTheNetworkText) {
  for (const char* body : {R"({})", R"({"request_id": 12})"}) {
    SCOPED_TRACE(body);
    service.script({{"path", "/auth/app/email/start"}, {"body", body}});
    Expected<std::string> request_id = email_code_start_task("ada@example.com");
    ASSERT_FALSE(request_id);
    EXPECT_EQ(request_id.error(), catalogue_text("desktop.error.network"));
  }
}

TEST_F(Account, ARightCodeSignsInAndAnswersTheUser) {
  ::testing::internal::CaptureStderr();
  // The spaces around the code are trimmed before it is sent, as the logged request below shows. A
  // code pasted with blanks therefore still works.
  Expected<Json> user = email_code_verify_task("email-request-1", " 424242 ");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(user) << user.error();
  // Both the code typed in and the token received are searched for, since either one could sign
  // somebody in.
  EXPECT_EQ(log.find("424242"), std::string::npos);
  EXPECT_EQ(log.find("email-session-token"), std::string::npos);
  EXPECT_EQ((*user)["email"], "ada@example.com");
  EXPECT_EQ(request_body("/auth/app/email/verify"), Json({{"code", "424242"}, {"request_id", "email-request-1"}}));
  EXPECT_EQ(read_text(session_file()), "email-session-token");
  EXPECT_EQ(app_state().session.get(), "email-session-token");
  EXPECT_EQ(settings_now().account_name, "Ada Lovelace");
}

// Two different failures: a refusal carries the service's own words to the user, while an answer
// with a token but no user is treated as a broken reply and gives the network text.
TEST_F(Account, AWrongCodeOrAnUnreadableAnswerStoresNothing) {
  Expected<Json> refused = email_code_verify_task("email-request-1", "111111");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "That code is not right");

  service.script({{"path", "/auth/app/email/verify"}, {"body", R"({"token":"t"})"}});
  Expected<Json> unreadable = email_code_verify_task("email-request-1", "424242");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), catalogue_text("desktop.error.network"));
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_EQ(app_state().session.get(), std::nullopt);
}

// A token that no request header can carry would turn every later call into "Could not
// reach Quorbell", across restarts: it is a failed sign-in instead.
TEST_F(Account, ATokenNoHeaderCanCarryIsAFailedSignIn) {
  // Each token breaks one rule: a line break that would start a second header, a trailing newline,
  // a control character, DEL, no characters at all, and one byte more than the maximum.
  for (const std::string& token : {std::string("tok\r\nX-Other: 1"), std::string("tok\n"), std::string("t\x01k"),
                                  std::string("t\x7fk"), std::string(""), std::string(kMaxSessionTokenBytes + 1, 't')}) {
    // Cuts the trace to 40 characters, so the oversized token does not flood a failure message.
    SCOPED_TRACE(token.substr(0, 40));
    service.script({{"path", "/auth/app/email/verify"},
                    {"body", Json{{"token", token}, {"user", {{"email", "ada@example.com"}}}}.dump()}});
    Expected<Json> user = email_code_verify_task("email-request-1", "424242");
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error(), catalogue_text("desktop.error.network"));
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    EXPECT_EQ(app_state().session.get(), std::nullopt);
    // The address came with a good user object, yet it is not stored: the token is judged before
    // any part of the sign-in is kept.
    EXPECT_EQ(settings_now().account_email, std::nullopt);
  }
  // Tabs and characters beyond ASCII are no control characters.
  service.script({{"path", "/auth/app/email/verify"},
                  {"body", Json{{"token", "t\tok-\u00e9"}, {"user", {{"email", "ada@example.com"}}}}.dump()}});
  ASSERT_TRUE(email_code_verify_task("email-request-1", "424242"));
  EXPECT_EQ(read_text(session_file()), "t\tok-\u00e9");
}

// ---- billing ----

struct OpenedPages {
  std::vector<std::string> urls;
  Outcome outcome;
  // The returned opener holds a pointer to this object, which must outlive it and stay in place.
  // It reads the outcome at each call, so a test can change that between two openings.
  PageOpener opener() {
    return [this](std::string_view url) {
      urls.emplace_back(url);
      return outcome;
    };
  }
};

TEST_F(Account, TheCheckoutAsksForAMonthAndOpensTheAddress) {
  OpenedPages pages;
  ASSERT_TRUE(open_service_page("/v1/stripe/checkout", Json{{"interval", "month"}}, pages.opener()));
  EXPECT_EQ(pages.urls, std::vector<std::string>{"https://billing.example.com/checkout/month"});
  EXPECT_EQ(testing::logged_body(service.log()["requests"][0]), "{\n  \"interval\": \"month\"\n}");

  // From here on the opener records the address and then fails. Its error reaches the caller as it
  // is, not as the network text, because the service did answer.
  pages.outcome = fail("no browser");
  Outcome refused = open_service_page("/v1/stripe/portal", Json::object(), pages.opener());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no browser");
}

TEST_F(Account, OnlyAbsoluteHttpsAddressesFromTheServiceAreOpened) {
  const std::vector<std::string> answers = {
      R"({"url": 42})",
      R"({})",
      R"({"url": "http://billing.example.com/portal"})",
      R"x({"url": "javascript:alert(1)"})x",
      R"({"url": "file:///etc/passwd"})",
      R"({"url": "/portal"})",
      R"({"url": "--new-tab=https://billing.example.com"})",
  };
  for (const auto& body : answers) {
    SCOPED_TRACE(body);
    service.script({{"path", "/v1/stripe/portal"}, {"body", body}});
    OpenedPages pages;
    Outcome opened = open_service_page("/v1/stripe/portal", Json::object(), pages.opener());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), catalogue_text("desktop.error.network"));
    // A refused address must not reach the opener at all; an error returned after opening it would
    // come too late.
    EXPECT_TRUE(pages.urls.empty());
  }
}

// The answer is compared as a parsed value, with its nested null intact. The refusal carries only
// a code and no text, so "user_blocked" has to be turned into a catalogue text.
TEST_F(Account, FreeMonthAnswersTheServiceUnchangedAndErrorsAsUserText) {
  service.script({{"path", "/v1/unlimited/free-month"}, {"body", R"({"b":[1,{"c":null}],"a":"x"})"}});
  Expected<Json> answer = free_month_start_task();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, Json::parse(R"({"b":[1,{"c":null}],"a":"x"})"));
  service.script({{"path", "/v1/unlimited/free-month"}, {"status", 403}, {"body", R"({"code":"user_blocked"})"}});
  Expected<Json> refused = free_month_start_task();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), catalogue_text("indicator.error.accountBlocked"));
}

TEST_F(Account, FeedbackSendsTheMessageAsWrittenAndTheRatingOrNull) {
  // The outer spaces and the newline survive, unlike in the e-mail address, which is trimmed. The
  // quotes and the newline are only escaped for JSON.
  ASSERT_TRUE(send_feedback_task("  Works \"well\"\n", std::string("love")));
  ASSERT_TRUE(send_feedback_task("Meh", std::nullopt));
  const Json log = service.log();
  EXPECT_EQ(testing::logged_body(log["requests"][0]),
            "{\n  \"message\": \"  Works \\\"well\\\"\\n\",\n  \"sentiment\": \"love\"\n}");
  // A missing rating is sent as an explicit null, so the key is present in both requests.
  EXPECT_EQ(testing::logged_body(log["requests"][1]), "{\n  \"message\": \"Meh\",\n  \"sentiment\": null\n}");
  service.script({{"path", "/v1/feedback"}, {"drop", true}, {"times", 0}});
  Outcome lost = send_feedback_task("x", std::nullopt);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), catalogue_text("desktop.error.network"));
}

}  // namespace
}  // namespace qb
