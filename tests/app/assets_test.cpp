// The embedded asset table and the answers of the program's address scheme, on a
// fixture table built by the same generator as the program's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/build_config.h"
#include "app/embedded_assets.h"
#include "base/lib.h"
#include "platform/assets/assets.h"

namespace qb::test {
// This declaration has to stay in qb::test: inside the unnamed namespace below it would name
// another object, private to this source, and the program would not link.
extern const assets::AssetTable FIXTURE_ASSETS;
}

namespace qb::assets {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

const fs::path kFixtureRoot = fs::path(QB_SOURCE_DIR) / "tests/fixtures/assets";
// This file lies in the build folder, so a walk over the fixture folder does not meet it;
// fixture_files adds it by hand.
const fs::path kExtraFile = fs::path(QB_BINARY_DIR) / "tests/app/generated-extra.js";
// script-src comes last on purpose: the digests are added to that directive, so the expected page
// policy is this text with the digests appended at its end.
constexpr std::string_view kPolicy = "default-src 'self'; style-src 'self'; img-src 'self' data:; script-src 'self'";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string and not as an error, so a caller that must tell the two apart has to check.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds the form in which a content security policy names an allowed script: the base64 of the
// SHA-256 of its exact bytes. The single quotes are part of the form, and one changed byte in the
// script gives another digest.
std::string script_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return "'sha256-" + base64_encode(std::span<const uint8_t>(digest, length)) + "'";
}

// Every file below the fixture folder, with its key.
std::vector<std::pair<std::string, fs::path>> fixture_files() {
  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& entry : fs::recursive_directory_iterator(kFixtureRoot)) {
    if (entry.is_regular_file()) {
      // The key is the path relative to the folder with '/' separators and one in front, so
      // shared/module.js becomes "/shared/module.js".
      files.emplace_back("/" + entry.path().lexically_relative(kFixtureRoot).generic_string(), entry.path());
    }
  }
  files.emplace_back("/generated-extra.js", kExtraFile);
  return files;
}

TEST(AssetTable, EveryFileComesBackExactlyUnderItsKey) {
  const auto files = fixture_files();
  // Equal counts, together with each file being found below, mean that the table holds nothing
  // beyond these files.
  ASSERT_EQ(test::FIXTURE_ASSETS.assets.size(), files.size());
  for (const auto& [key, path] : files) {
    auto bytes = lookup(test::FIXTURE_ASSETS, key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, read_file(path)) << key;
  }
}

TEST(AssetTable, NearMissesFindNothing) {
  // lookup compares keys exactly: no ".html" completion, no dropped '/', no folding of case.
  // "/module.js" misses because the file is in /shared. The lenient forms belong to
  // answer_request.
  for (std::string_view path : {"page.html", "/page.htm", "/page.html/", "/PAGE.html", "/shared", "/", "", "/module.js"}) {
    EXPECT_FALSE(lookup(test::FIXTURE_ASSETS, path)) << path;
  }
}

TEST(AssetTable, EmptyTableFindsNothing) {
  EXPECT_FALSE(lookup(AssetTable{}, "/page.html"));
  EXPECT_EQ(answer_request(AssetTable{}, kPolicy, "/page.html").status, 500);
}

TEST(AssetTable, DigestsAreTheSortedHashesOfTheScriptsAsBuilt) {
  std::vector<std::string> expected;
  for (const auto& [key, path] : fixture_files()) {
    if (key.ends_with(".js")) expected.push_back(script_source(read_file(path)));
  }
  // The folder walk has no fixed order, while the table's digests are sorted, so the expected ones
  // are sorted before they are compared.
  std::sort(expected.begin(), expected.end());
  // The three are app.js, shared/module.js and the generated script. A new fixture script changes
  // this number.
  ASSERT_EQ(expected.size(), 3u);
  // 32 digest bytes make 44 base64 characters; with "sha256-" (7) and the two quotes that is 53.
  EXPECT_EQ(expected[0].size(), 53u);
  EXPECT_THAT(test::FIXTURE_ASSETS.script_digests, ElementsAreArray(expected));
  EXPECT_THAT(digests_for_page(test::FIXTURE_ASSETS, "/page.html"), ElementsAreArray(expected));
}

// The check runs one way: each file in ui must be in the table, but the table may hold entries
// from elsewhere, so the counts are not compared.
TEST(AssetTable, ProgramTableHoldsTheUiFolderWithMatchingDigests) {
  const fs::path ui = fs::path(QB_SOURCE_DIR) / "ui";
  std::vector<std::string> digests;
  for (const auto& entry : fs::recursive_directory_iterator(ui)) {
    if (!entry.is_regular_file()) continue;
    std::string key = "/" + entry.path().lexically_relative(ui).generic_string();
    auto bytes = lookup(EMBEDDED_ASSETS, key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, read_file(entry.path())) << key;
  }
  // The digests are worked out from the table's own scripts and not from the ui folder, so scripts
  // that were added from another place are covered as well.
  for (const Asset& asset : EMBEDDED_ASSETS.assets) {
    if (asset.path.ends_with(".js")) digests.push_back(script_source(*lookup(EMBEDDED_ASSETS, asset.path)));
  }
  std::sort(digests.begin(), digests.end());
  EXPECT_THAT(EMBEDDED_ASSETS.script_digests, ElementsAreArray(digests));
}

struct AnswerCase {
  std::string_view request;
  int status;
  std::string_view content_type;
  std::string_view file;  // below the fixture folder; empty for none
  // Whether the answer must carry a policy. The content type does not settle this: data.bin is
  // answered as text/html and still has none.
  bool page;
};

TEST(AnswerRequest, FollowsTheAnsweringRules) {
  // Escapes are decoded before the lookup, so "%2F" works as a '/'. Only one trailing '/' is
  // dropped: "/page.html//" becomes "/page.html/", which is no key. An empty path and "/" ask for
  // index.html, which the fixture lacks. Whatever is not found is answered with 500, not 404. The
  // picture without an extension is still image/png, so the type cannot come from the name alone.
  const AnswerCase cases[] = {
      {"/page.html", 200, "text/html", "page.html", true},
      {"/page", 200, "text/html", "page.html", true},             // ".html" completion
      {"page", 200, "text/html", "page.html", true},              // no leading "/"
      {"/page/", 200, "text/html", "page.html", true},            // one trailing "/" dropped
      {"/shared%2Fmodule.js", 200, "text/javascript", "shared/module.js", false},
      {"/shared%2fmodule.js", 200, "text/javascript", "shared/module.js", false},
      {"/%70age.html", 200, "text/html", "page.html", true},
      {"/app.js", 200, "text/javascript", "app.js", false},
      {"/style.css", 200, "text/css", "style.css", false},
      {"/notes.txt", 200, "text/plain", "notes.txt", false},
      {"/shared/picture.png", 200, "image/png", "shared/picture.png", false},
      {"/shared/picture-without-extension", 200, "image/png", "shared/picture-without-extension", false},
      {"/font.woff2", 200, "application/font-woff", "font.woff2", false},
      {"/data.bin", 200, "text/html", "data.bin", false},  // unknown kinds count as pages' type
      {"/", 500, "text/plain", "", false},                 // "index.html" is not there
      {"", 500, "text/plain", "", false},
      {"/missing.js", 500, "text/plain", "", false},
      {"/page.html//", 500, "text/plain", "", false},
      {"/%FF.js", 500, "text/plain", "", false},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    AssetAnswer answer = answer_request(test::FIXTURE_ASSETS, kPolicy, c.request);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.content_type, c.content_type);
    if (!c.file.empty()) {
      EXPECT_EQ(answer.body, read_file(kFixtureRoot / c.file));
    } else {
      EXPECT_FALSE(answer.body.empty());  // a short text in place of the file
    }
    EXPECT_EQ(answer.policy.has_value(), c.page);
  }
}

TEST(AnswerRequest, PagesCarryThePolicyWithEveryScriptDigest) {
  AssetAnswer answer = answer_request(test::FIXTURE_ASSETS, kPolicy, "/page.html");
  ASSERT_TRUE(answer.policy);
  std::string expected = "default-src 'self'; style-src 'self'; img-src 'self' data:; script-src 'self'";
  // The inner += returns the string, so each digest is added after one space, in the table's
  // order.
  for (std::string_view digest : test::FIXTURE_ASSETS.script_digests) (expected += ' ') += digest;
  EXPECT_EQ(*answer.policy, expected);
}

TEST(BuildPagePolicy, ExtendsScriptSourcesOnly) {
  const std::string_view digests[] = {"'sha256-a'", "'sha256-b'"};
  // 'self' is not added twice when script-src already has it, is added when the directive lists
  // only other sources, and comes with a new script-src at the end when there is none. The other
  // directives keep their text and place.
  EXPECT_EQ(build_page_policy("default-src 'self'; script-src 'self'", digests),
            "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'");
  EXPECT_EQ(build_page_policy("script-src https://x.example; style-src 'self'", digests),
            "script-src https://x.example 'self' 'sha256-a' 'sha256-b'; style-src 'self'");
  EXPECT_EQ(build_page_policy("default-src 'self'", digests), "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'");
  // Empty parts and outer blanks vanish, so " style-src 'self' ;; " comes out as one clean
  // directive even with no digests to add.
  EXPECT_EQ(build_page_policy(" style-src 'self' ;; script-src 'self'", {}), "style-src 'self'; script-src 'self'");
}

// An escape needs two hex digits; "100%", "%zz" and "%4" lack them and stay as written. Decoded
// bytes that are not UTF-8 become U+FFFD: %FF gives one, and the overlong %C0%AF gives two and so
// never turns into a '/'.
TEST(PercentDecode, DecodesEscapesAndReplacesBrokenText) {
  EXPECT_EQ(percent_decode_lossy("a%2Fb%2fc"), "a/b/c");
  EXPECT_EQ(percent_decode_lossy("%E2%82%AC"), "\xE2\x82\xAC");
  EXPECT_EQ(percent_decode_lossy("%FFx"), "\xEF\xBF\xBDx");
  EXPECT_EQ(percent_decode_lossy("100%"), "100%");
  EXPECT_EQ(percent_decode_lossy("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode_lossy("%C0%AF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong "/"
}

TEST(AppContext, PolicyHasNoIpcSourcesAndOnlySettingsIsPrivileged) {
  shell::AppContext context = build_app_context(EMBEDDED_ASSETS);
  EXPECT_EQ(context.identifier, "app.quorbell.desktop");
  EXPECT_EQ(context.version, APP_VERSION);
  EXPECT_THAT(context.version, MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
  EXPECT_EQ(context.product_name, "Quorbell");
  // The addresses are compared: the context points to the table and holds no copy, so the table
  // must outlive it.
  EXPECT_EQ(context.assets, &EMBEDDED_ASSETS);
  EXPECT_THAT(context.privileged_windows, ElementsAreArray({"settings"}));
  EXPECT_THAT(context.content_security_policy, Not(HasSubstr("ipc")));

  // "/settings" is completed to the settings page, so this follows the real policy from the
  // context through to the answer.
  AssetAnswer page = answer_request(EMBEDDED_ASSETS, context.content_security_policy, "/settings");
  ASSERT_EQ(page.status, 200);
  ASSERT_TRUE(page.policy);
  EXPECT_THAT(*page.policy, HasSubstr("img-src 'self' data: https://*.googleusercontent.com"));
  for (std::string_view digest : EMBEDDED_ASSETS.script_digests) EXPECT_THAT(*page.policy, HasSubstr(digest));
  EXPECT_FALSE(answer_request(EMBEDDED_ASSETS, context.content_security_policy, "/settings.js").policy);
}

TEST(AppContext, WindowIconIsTheIconFileAsBuilt) {
  shell::AppContext context = build_app_context(EMBEDDED_ASSETS);
  std::ifstream file(QB_SOURCE_DIR "/icons/icon.png", std::ios::binary);
  // The extra parentheses keep this from being read as the declaration of a function.
  std::string want((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A missing file reads as empty and would equal an empty icon, so this has to come before the
  // comparison.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(std::string(context.window_icon_png.begin(), context.window_icon_png.end()), want);
}

}  // namespace
}  // namespace qb::assets
