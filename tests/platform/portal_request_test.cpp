// Portal requests against our fake portal (tests/fakes/portal.py) on a private session bus.
#include "platform/portal/portal_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "tests/support/child_process.h"

namespace qb {
namespace {

using namespace std::chrono_literals;

constexpr char kRemoteDesktop[] = "org.freedesktop.portal.RemoteDesktop";

// The connection is made on the first call and then shared by all tests of this process, so its
// unique name, which is part of the request paths, stays the same between calls.
GDBusConnection* session_bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

class PortalRequest : public testing::Test {
 protected:
  void start_portal(std::vector<std::string> options = {}) {
    // Interpreter and script go in front, so the caller's options end up as the script's
    // arguments.
    options.insert(options.begin(), {"/usr/bin/python3", QB_SOURCE_DIR "/tests/fakes/portal.py"});
    portal = std::make_unique<test::ChildProcess>(options);
    // A request sent before the portal owns its name would fail like the one in the test without a
    // portal.
    ASSERT_TRUE(test::wait_for_bus_name(PORTAL_SERVICE));
  }
  // RemoteDesktop's Start, for a session the fake does not look at.
  static Expected<VariantRef> start_session(const PortalRequestLimits& limits = {}) {
    // The same token goes into the options, from which the portal names its request object, and
    // into handle_token for portal_request. If the two differed, the answer would come from
    // another object path than the expected one.
    std::string token = fresh_handle_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    // Passing &options for a{sv} ends the builder and frees what it holds, so it needs no clearing
    // and must not be used again.
    GVariant* arguments = g_variant_new("(osa{sv})", "/org/freedesktop/portal/desktop/session/x/y", "", &options);
    return portal_request(session_bus(),
                          {.interface = kRemoteDesktop, .name = "Start", .arguments = arguments, .handle_token = token},
                          limits);
  }

  ThreadMainContext context;  // the requests' answers come to it
  std::unique_ptr<test::ChildProcess> portal;
};

// First: no portal has owned the name yet.
TEST_F(PortalRequest, WithoutAPortalTheCallsErrorComesBack) {
  Expected<VariantRef> results = start_session();
  ASSERT_FALSE(results);
  // Just the start is compared, since the D-Bus error name stands there and the bus daemon's own
  // wording follows it.
  EXPECT_TRUE(results.error().starts_with("GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown")) << results.error();
}

TEST_F(PortalRequest, HandleTokensAreFreshAndNameTheirObjects) {
  std::string token = fresh_handle_token();
  // The token becomes an element of an object path, where D-Bus allows letters, digits and
  // underscores only.
  EXPECT_TRUE(std::regex_match(token, std::regex("quorbell_[A-Za-z0-9]{10}"))) << token;
  EXPECT_NE(fresh_handle_token(), token);
  std::string sender = g_dbus_connection_get_unique_name(session_bus());  // ":1.23"
  // The sender loses its colon and its dots become underscores: ":1.23" gives "1_23".
  std::string expected = std::regex_replace(sender.substr(1), std::regex("\\."), "_");
  EXPECT_EQ(portal_object_path(session_bus(), "request", token),
            "/org/freedesktop/portal/desktop/request/" + expected + "/" + token);
}

TEST_F(PortalRequest, TheAnswerCountsWhetherItComesBeforeOrAfterTheReply) {
  for (bool early : {false, true}) {
    SCOPED_TRACE(early ? "Response before the reply" : "Response after the reply");
    start_portal(early ? std::vector<std::string>{"--early"} : std::vector<std::string>{});
    // Two tokens, because they name two objects: the first the request, the second the session.
    // The handle checked below must be built from the second.
    std::string token = fresh_handle_token(), session_token = fresh_handle_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
    Expected<VariantRef> results = portal_request(session_bus(), {.interface = kRemoteDesktop,
                                                                  .name = "CreateSession",
                                                                  .arguments = g_variant_new("(a{sv})", &options),
                                                                  .handle_token = token},
                                                  {.answer = 2s});
    ASSERT_TRUE(results) << results.error();
    const char* session = nullptr;
    // "&s" lends the string out of results, so session is valid only while results lives.
    ASSERT_TRUE(g_variant_lookup(results->get(), "session_handle", "&s", &session));
    EXPECT_EQ(session, portal_object_path(session_bus(), "session", session_token));
    // The old portal has to go before the next round: start_portal creates the new process before
    // it drops the old one, and its wait could be met by the old owner of the name.
    portal.reset();
  }
}

TEST_F(PortalRequest, ARefusalGivesTheTextOfItsCode) {
  // Codes 1 and 2 have a text of their own; 3 stands for a code without one, which is shown as its
  // number.
  const std::pair<const char*, const char*> cases[] = {
      {"1", "Portal request didn't succeed: Cancelled"},
      {"2", "Portal request didn't succeed: Other"},
      {"3", "Portal request didn't succeed: response 3"},
  };
  for (const auto& [code, text] : cases) {
    start_portal({"--start-response", code});
    Expected<VariantRef> results = start_session();
    ASSERT_FALSE(results) << code;
    EXPECT_EQ(results.error(), text);
    portal.reset();
  }
}

TEST_F(PortalRequest, AnAnswerPastTheLimitCountsAsNone) {
  start_portal({"--start-delay-ms", "500"});
  Expected<VariantRef> late = start_session({.answer = 50ms});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the portal did not answer");

  // The same portal serves this second request. The first one's answer, due 450 ms after its limit
  // ran out, may still come during this wait, but the fresh token gives this request its own path.
  Expected<VariantRef> waited = start_session();  // no limit: as long as the dialog takes
  ASSERT_TRUE(waited) << waited.error();
  // The null target makes this a check of presence and type alone: "devices" must be there as a
  // 32-bit unsigned number.
  EXPECT_TRUE(g_variant_lookup(waited->get(), "devices", "u", nullptr));
}

}  // namespace
}  // namespace qb
