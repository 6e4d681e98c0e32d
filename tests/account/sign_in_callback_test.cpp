// The pure steps of a sign-in: the browser's callback judged, the pages and answers written
// to it, the PKCE challenge, and the service's sign-in answer read.
#include "account/sign_in_callback.h"

#include <gtest/gtest.h>

#include "account/pkce.h"
#include "account/signed_in.h"
#include "app/i18n.h"

namespace qb {
namespace {

using Verdict = CallbackCheck::Verdict;
// Thirty-two characters, which the cases below rely on: substr(0, 31) is one short of the state,
// and an appended x is one too many. The '-' lets one case spell the same state with %2D, which is
// expected to be refused, so the state is matched as sent and not after percent decoding.
constexpr std::string_view kState = "s7A-_0t3StateOfThirtyTwoChars_xy";

TEST(CheckCallback, OnlyTheRightStateAndAWellFormedCodeSignIn) {
  const std::string state(kState);
  // 128 characters is the longest code accepted; the case that appends one more 'a' makes 129 and
  // must be a Mismatch.
  const std::string longest(128, 'a');
  struct Case {
    std::string line;
    Verdict verdict;
    std::string code = {};
  };
  // Verdict::Other is for lines that are not "GET /done?" at all, such as "/done" without a '?',
  // while "/done?" with an empty query is already a Mismatch. When a key is repeated the last
  // value wins: wrong then right is Valid, right then wrong is not. Order, further keys such as
  // scope, a key without '=' and a missing "HTTP/1.1" do no harm. A code may hold letters, digits,
  // '-' and '_' only, so "a%2Fb" is refused, not decoded.
  const std::vector<Case> cases = {
      {"GET /done?state=" + state + "&code=abc-DEF_123 HTTP/1.1", Verdict::Valid, "abc-DEF_123"},
      {"GET /done?state=" + state + "&code=" + longest + " HTTP/1.1", Verdict::Valid, longest},
      {"GET /done?code=xyz&state=" + state + "&scope=email HTTP/1.1", Verdict::Valid, "xyz"},
      {"GET /done?state=wrong&state=" + state + "&code=xyz HTTP/1.1", Verdict::Valid, "xyz"},
      {"GET /done?state&state=" + state + "&code=xyz", Verdict::Valid, "xyz"},
      {"GET /done?state=" + state + "&code=" + longest + "a HTTP/1.1", Verdict::Mismatch},
      {"GET /done?state=" + state + "&code=a%2Fb HTTP/1.1", Verdict::Mismatch},
      {"GET /done?state=" + state + "&code=a.b HTTP/1.1", Verdict::Mismatch},
      {"GET /done?state=" + state + "&code=a+b HTTP/1.1", Verdict::Mismatch},
      {"GET /done?state=" + state + "&code=a=b HTTP/1.1", Verdict::Mismatch},
      {"GET /done?state=" + state + "&code= HTTP/1.1", Verdict::Mismatch},
      {"GET /done?state=" + state + " HTTP/1.1", Verdict::Mismatch},
      {"GET /done?code=xyz HTTP/1.1", Verdict::Mismatch},
      {"GET /done?state=" + state + "&state=wrong&code=xyz HTTP/1.1", Verdict::Mismatch},
      {"GET /done?state=" + state.substr(0, 31) + "&code=xyz HTTP/1.1", Verdict::Mismatch},
      {"GET /done?state=" + state + "x&code=xyz HTTP/1.1", Verdict::Mismatch},
      {"GET /done?state=s7A%2D_0t3StateOfThirtyTwoChars_xy&code=xyz HTTP/1.1", Verdict::Mismatch},
      {"GET /done? HTTP/1.1", Verdict::Mismatch},
      {"GET /favicon.ico HTTP/1.1", Verdict::Other},
      {"GET /done HTTP/1.1", Verdict::Other},
      {"GET /done/?state=" + state + "&code=xyz HTTP/1.1", Verdict::Other},
      {"GET", Verdict::Other},
      {"", Verdict::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CallbackCheck check = check_callback(c.line, kState);
    EXPECT_EQ(check.verdict, c.verdict);
    // Cases that name no code expect an empty one, so a refused callback must not hand out the
    // code it carried.
    EXPECT_EQ(check.code, c.code);
  }
}

TEST(SignInPages, TextsAreEscapedAndTheAnswerIsExact) {
  // Only &, < and > are replaced and quotes stay, so escaped text belongs between tags, not inside
  // an attribute value.
  EXPECT_EQ(html_escape(R"(<b>"Tom" & 'Jerry'</b>)"), R"(&lt;b&gt;"Tom" &amp; 'Jerry'&lt;/b&gt;)");
  // Comparing the whole answer fixes the header order and the blank line that ends the head; an
  // empty body still states its length as 0.
  EXPECT_EQ(sign_in_response(404, ""),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(sign_in_response(400, "<p>é</p>").substr(0, 24), "HTTP/1.1 400 Bad Request");
  // The length counts bytes, not characters: 3 for <p>, 2 for é in UTF-8 and 4 for </p> make 9.
  // Counting characters would give 8, and the browser would cut off the last byte.
  EXPECT_NE(sign_in_response(400, "<p>é</p>").find("Content-Length: 9\r\n"), std::string::npos);
  EXPECT_EQ(sign_in_response(200, "x").substr(0, 15), "HTTP/1.1 200 OK");

  const std::string success = sign_in_success_page();
  // rfind with position 0 can match only at the very start, so this checks a prefix without
  // searching the page.
  EXPECT_EQ(success.rfind("<!doctype html><meta charset=utf-8><title>" + html_escape(translate("signin.ok.title")), 0), 0u);
  EXPECT_NE(success.find("<h1>" + html_escape(translate("signin.ok.title")) + "</h1><p>" +
                         html_escape(translate("signin.ok.textApp")) + "</p></div>"),
            std::string::npos);
  const std::string failure = sign_in_failure_page();
  EXPECT_NE(failure.find("color:#f0c0c4"), std::string::npos);
  EXPECT_NE(failure.find("<p>" + html_escape(translate("signin.failed.textApp")) + "</p>"), std::string::npos);
}

TEST(Pkce, TheChallengeIsTheS256OfTheVerifier) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // new_pkce can fail and then holds nothing, so both results are checked before they are read.
  // Two are made to show that the verifier changes from one sign-in to the next.
  std::optional<Pkce> first = new_pkce(), second = new_pkce();
  ASSERT_TRUE(first && second);
  // 43 is what 32 bytes take in base64url without padding (256 bits at 6 per character, rounded
  // up), and also the shortest verifier that the standard allows.
  EXPECT_EQ(first->verifier.size(), 43u);
  EXPECT_EQ(first->challenge, pkce_challenge(first->verifier));
  EXPECT_NE(first->verifier, second->verifier);
}

TEST(SignedInFromValue, ReadsTheAnswerOrSaysWhyNot) {
  struct Case {
    Json value;
    std::optional<std::string> error;
    std::optional<std::string> language = {};
  };
  const Json user = {{"email", "ada@example.com"}};
  // A user that is null is accepted, while an absent one is an error. For language, absent and
  // null both read as no language, but a value of the wrong type fails the whole answer. Unknown
  // fields such as "extra" are ignored.
  const std::vector<Case> cases = {
      {{{"token", "t"}, {"user", user}}, std::nullopt},
      {{{"token", "t"}, {"user", user}, {"language", "de"}, {"extra", 1}}, std::nullopt, "de"},
      {{{"token", "t"}, {"user", user}, {"language", nullptr}}, std::nullopt},
      {{{"token", "t"}, {"user", nullptr}}, std::nullopt},
      {{{"user", user}}, "missing field `token`"},
      {{{"token", "t"}}, "missing field `user`"},
      {{{"token", 5}, {"user", user}}, "invalid type: number, expected a string"},
      {{{"token", "t"}, {"user", user}, {"language", 5}}, "invalid type: number, expected a string"},
      {"signed in", "invalid type: string, expected struct SignedIn"},
      {nullptr, "invalid type: null, expected struct SignedIn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    Expected<SignedIn> read = signed_in_from_value(c.value);
    if (c.error) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), *c.error);
      // The checks below read the value, which a failed result does not have.
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->token, "t");
    // Indexing a const Json needs the key to exist, so a case that expects success must have a
    // "user".
    EXPECT_EQ(read->user, c.value["user"]);
    EXPECT_EQ(read->language, c.language);
  }
}

}  // namespace
}  // namespace qb
