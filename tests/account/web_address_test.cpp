// Addresses from the service: which ones count as absolute https, and which hosts may serve
// the profile picture.
#include "account/web_address.h"

#include <gtest/gtest.h>

#include "account/account.h"

namespace qb {
namespace {

// The host comes back in lower case and without its port; path, query and fragment play no part in
// it. An address that breaks a rule gives nullopt, never a partly read host.
TEST(HttpsHost, OnlyAbsoluteHttpsAddressesWithAPlainHostHaveOne) {
  struct Case {
    std::string url;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"https://billing.example.com/portal/session?id=1", "billing.example.com"},
      {"https://billing.example.com", "billing.example.com"},
      {"HTTPS://Billing.Example.COM/x", "billing.example.com"},
      {"https://billing.example.com:8443/x", "billing.example.com"},
      {"https://billing.example.com?x=1", "billing.example.com"},
      {"https://billing.example.com#top", "billing.example.com"},
      {"http://billing.example.com/portal", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"//billing.example.com/portal", std::nullopt},
      {"/portal", std::nullopt},
      {"https:billing.example.com", std::nullopt},
      {"https://", std::nullopt},
      {"https:///portal", std::nullopt},
      {"https://user@billing.example.com/", std::nullopt},
      {"https://billing.example.com@evil.example/", std::nullopt},
      {"https://billing.example.com:/x", std::nullopt},
      {"https://billing.example.com:99999999/x", std::nullopt},
      {"https://billing.example.com\\@evil.example/", std::nullopt},
      {"https://billing.example.com/por tal", std::nullopt},
      {"https://billing.example.com/portal\n", std::nullopt},
      {"https://billing.example.com/\x7f", std::nullopt},
      {" https://billing.example.com/", std::nullopt},
      {"https://-billing.example.com/", std::nullopt},
      {"https://[::1]/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(https_host(c.url), c.host);
  }
}

TEST(HostWithin, TheDomainMatchesOnlyAtADotBoundary) {
  struct Case {
    std::string host;
    bool within;
  };
  // "evilgoogleusercontent.com" ends with the domain's text, but the character before it is an 'l'
  // and not a '.', so it is a different domain. The domain itself and subdomains at different
  // depths match, in either letter case.
  const std::vector<Case> cases = {
      {"googleusercontent.com", true},
      {"lh3.googleusercontent.com", true},
      {"a.b.googleusercontent.com", true},
      {"LH3.GoogleUserContent.com", true},
      {"evilgoogleusercontent.com", false},
      {"googleusercontent.com.evil.example", false},
      {"usercontent.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(host_within(c.host, "googleusercontent.com"), c.within);
  }
  // Every string ends with the empty string, so an empty domain needs its own answer: it contains
  // no host.
  EXPECT_FALSE(host_within("example.com", ""));
}

TEST(ApplyProfile, NameIsTrimmedAndThePictureKeptOnlyFromTheImageService) {
  struct Case {
    Json user;
    std::optional<std::string> name;
    std::optional<std::string> picture;
  };
  const std::vector<Case> cases = {
      {{{"name", "  Ada Lovelace\u3000"}, {"picture_url", "https://lh3.googleusercontent.com/a/x"}},
       "Ada Lovelace",
       "https://lh3.googleusercontent.com/a/x"},
      {{{"name", " \t "}}, std::nullopt, std::nullopt},
      {{{"name", 7}}, std::nullopt, std::nullopt},
      {{{"picture_url", "http://lh3.googleusercontent.com/a/x"}}, std::nullopt, std::nullopt},
      {{{"picture_url", "https://evilgoogleusercontent.com/a/x"}}, std::nullopt, std::nullopt},
      {{{"picture_url", "https://lh3.googleusercontent.com.evil.example/a"}}, std::nullopt, std::nullopt},
      {{{"picture_url", "https://lh3.googleusercontent.com@evil.example/a"}}, std::nullopt, std::nullopt},
      {{{"picture_url", "https://lh3.googleusercontent.com:443/a"}}, std::nullopt,
       "https://lh3.googleusercontent.com:443/a"},
      {nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.dump());
    Settings settings;
    // Both fields start out filled, so the cases that expect nullopt prove that old values are
    // cleared; with empty settings they would pass even if apply_profile did nothing.
    settings.account_name = "Before";
    settings.account_picture = "https://lh3.googleusercontent.com/before";
    apply_profile(settings, c.user);
    EXPECT_EQ(settings.account_name, c.name);
    EXPECT_EQ(settings.account_picture, c.picture);
  }
}

}  // namespace
}  // namespace qb
