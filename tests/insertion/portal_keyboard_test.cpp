// The RemoteDesktop keyboard session and the portal keyboard worker against a fake portal
// of our own on a private session bus.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "insertion/portal_keyboard.h"
#include "insertion/remote_desktop.h"
#include "platform/portal/portal_helpers.h"
#include "platform/portal/portal_request.h"
#include "tests/support/session_helpers.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using qb::testing::Child;

// The fake portal, ready on the bus.
struct FakePortal {
  // The process is started in the initializer list, and the body then waits for its first line. A
  // test body therefore runs only once the fake has reported itself ready; anything else on that
  // line ends the test with an exception that quotes it.
  explicit FakePortal(std::vector<std::string> options) : process(command(std::move(options))) {
    std::string line;
    if (!process.read_line(line) || line != R"({"call": "ready"})") {
      throw std::runtime_error("the fake portal did not start: " + line);
    }
  }
  // The interpreter and the script go in front, so a test passes nothing but the switches it wants
  // from the fake.
  static std::vector<std::string> command(std::vector<std::string> options) {
    options.insert(options.begin(), {"/usr/bin/python3", QB_SOURCE_DIR "/tests/fakes/portal.py"});
    return options;
  }
  // The next logged call's line.
  std::string next() {
    // Each call consumes one logged line, so checks must follow the order in which the portal was
    // called. When no line can be read the result is a text that no expected call contains, which
    // makes the check fail and lets reading loops end.
    std::string line;
    return process.read_line(line) ? line : "(nothing)";
  }
  Child process;
};

// The connection is opened on the first call and kept for the whole program. The error is not
// asked for, so a failed connection shows up as null.
GDBusConnection* session_bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// First in this program: the registration happens once per process.
TEST(HostRegistration, AFailureIsWrittenOnceAndNotRetried) {
  // The portal has to be ready before the first registration, because the second call cannot make
  // up for an attempt that met an empty bus.
  FakePortal portal({});
  ::testing::internal::CaptureStderr();
  register_host_app(session_bus());
  register_host_app(session_bus());
  std::string log = ::testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 can match only at the very start, so this is a test for a
  // prefix.
  EXPECT_EQ(log.rfind("[quorbell] portal app id: ", 0), 0u) << log;
  // A single newline after two calls shows that the second one wrote nothing.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST(KeyboardSession, OpensPressesAndClosesWhetherTheAnswerComesEarlyOrLate) {
  // A portal may send its Response signal before the method call that caused it has returned. Both
  // orders get a new fake and a new session, so nothing carries over between the turns.
  for (bool early : {false, true}) {
    SCOPED_TRACE(early ? "Response before the reply" : "Response after the reply");
    std::vector<std::string> options = {"--restore-token", "granted-1"};
    if (early) options.push_back("--early");
    FakePortal portal(options);
    ThreadMainContext context;  // as the worker thread has
    std::vector<std::string> saved;
    // No token is stored, a token that arrives is collected in saved, and the parent window is the
    // empty string.
    auto session = open_keyboard_session(
        session_bus(), {std::nullopt, [&](const std::string& token) { saved.push_back(token); },
                        [] { return std::string(); }});
    ASSERT_TRUE(session) << session.error();
    EXPECT_TRUE(contains(portal.next(), R"("call": "CreateSession")"));
    std::string select = portal.next();
    EXPECT_TRUE(contains(select, R"("persist_mode": 2)")) << select;
    EXPECT_TRUE(contains(select, R"("types": 1)")) << select;
    // Without a stored token the option has to be absent, not sent as an empty string.
    EXPECT_FALSE(contains(select, "restore_token")) << select;
    EXPECT_TRUE(contains(portal.next(), R"("parent_window": "")"));
    EXPECT_EQ(saved, std::vector<std::string>{"granted-1"});
    std::string prefix = portal_object_path(session_bus(), "session", "quorbell_");
    EXPECT_EQ(session->session_handle.rfind(prefix, 0), 0u) << session->session_handle;
    // The handle is the path of this connection with the fixed prefix, followed by exactly ten
    // more characters.
    EXPECT_EQ(session->session_handle.size(), prefix.size() + 10);

    // The clock starts before the press, so the time also covers the calls themselves. For that
    // reason only a lower bound is checked: the pause between the two events is at least 16 ms.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(notify_keysyms(*session, {{0x76, true}, {0x76, false}}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 16ms);
    // 0x76 is 118, the keysym of the letter v. The press is logged first and the release, with
    // state 0, after it.
    EXPECT_TRUE(contains(portal.next(), R"("keysym": 118, "session")"));
    std::string release = portal.next();
    EXPECT_TRUE(contains(release, R"("state": 0)")) << release;
    close_keyboard_session(*session);
    EXPECT_TRUE(contains(portal.next(), R"("call": "Close")"));
  }
}

TEST(KeyboardSession, AStoredTokenIsOfferedAndARefusalSavesNothing) {
  // The fake is given a token as well, so the saved flag would reveal a save made in spite of the
  // refusal.
  FakePortal portal({"--start-response", "1", "--restore-token", "never"});
  ThreadMainContext context;  // as the worker thread has
  bool saved = false;
  // The parent window function is null here, and the session has to get as far as the refusal
  // without it.
  auto session = open_keyboard_session(session_bus(), {std::string("old token"),
                                                       [&](const std::string&) { saved = true; }, nullptr});
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "Portal request didn't succeed: Cancelled");
  EXPECT_FALSE(saved);
  // The first line belongs to CreateSession and is skipped; the stored token travels in the call
  // after it.
  portal.next();
  EXPECT_TRUE(contains(portal.next(), R"("restore_token": "old token")"));
}

// Nothing is stored, nothing is saved and keys follow each other without a gap. The two waiting
// times keep their defaults, and a test that depends on one sets it before it builds the worker.
KeyboardWorkerConfig quick_config() {
  KeyboardWorkerConfig config;
  config.key_gap = 0ms;
  config.load = [] { return std::nullopt; };
  config.save = [](const std::string&) {};
  config.parent_window = [] { return std::string(); };
  return config;
}

TEST(KeyboardWorker, PressesInItsSessionAndAsksAgainOnlyAfterThePause) {
  FakePortal portal({"--start-response", "1"});
  KeyboardWorkerConfig config = quick_config();
  // With an hour to wait, the request falls inside the pause. It gets the refusal already
  // received, and no line about asking again is written.
  config.ask_again_after = 1h;
  {
    KeyboardWorker worker(config);
    ::testing::internal::CaptureStderr();
    Outcome refused = worker.send_keys({{0x20, true}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // answered from the refusal
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Portal request didn't succeed: Cancelled");
  }
  // With no pause the refusal is out of date at once, so the next request makes the worker ask
  // again. The fake refuses that too, which is why the result is still a failure after the log
  // line.
  config.ask_again_after = 0ms;
  KeyboardWorker worker(config);
  ::testing::internal::CaptureStderr();
  Outcome refused = worker.send_keys({{0x20, true}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quorbell] keyboard session: Portal request didn't succeed: Cancelled; asking the desktop again\n");
  EXPECT_FALSE(refused);
}

TEST(KeyboardWorker, ARequestWhoseCallerGaveUpIsDroppedNotPressedLater) {
  // The desktop takes 600 ms to answer Start while the caller waits 200 ms, so the caller has
  // given up well before the keyboard is granted.
  FakePortal portal({"--start-delay-ms", "600"});
  KeyboardWorkerConfig config = quick_config();
  config.answer_wait = 200ms;
  KeyboardWorker worker(config);
  Outcome late = worker.send_keys({{0x61, true}, {0x61, false}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the desktop did not answer the keyboard permission in time");
  // Once the desktop has answered, the next request is carried out, and only that one.
  std::string line;
  // Reads past the opening calls up to Start, so that the next line in the log can only come from
  // what happens afterwards. The second condition ends the loop if the fake has gone.
  do line = portal.next();
  while (!contains(line, R"("call": "Start")") && line != "(nothing)");
  Outcome pressed;
  // Until the grant arrives, each attempt can itself time out after 200 ms. Twenty attempts allow
  // about four seconds, far more than the delay of the fake.
  for (int attempt = 0; attempt < 20; ++attempt) {
    pressed = worker.send_keys({{0x62, true}});
    if (pressed) break;
  }
  ASSERT_TRUE(pressed) << pressed.error();
  // 0x62 is 98. Had the abandoned request been kept, its 0x61 would be logged first and this line
  // would show keysym 97.
  std::string notify = portal.next();
  EXPECT_TRUE(contains(notify, R"("keysym": 98)")) << notify;
}

// The process asks for its keyboard at start (no virtual keyboard) and at every paste, maybe
// from two threads at once: the desktop opens one session for it, started once.
TEST(ProcessKeyboard, OneSessionStartedOnce) {
  FakePortal portal({});
  // Two threads start the worker at the same time, and both calls have returned before the first
  // key is sent.
  std::thread at_start(start_keyboard_worker);
  start_keyboard_worker();
  at_start.join();
  ASSERT_TRUE(portal_send_keys({{0x61, true}, {0x61, false}}));
  ASSERT_TRUE(portal_send_keys({{0x62, true}, {0x62, false}}));
  int created = 0, started = 0, keys = 0;
  // Two presses and two releases make four key calls. Reading up to the fourth also counts any
  // session or Start logged before it.
  while (keys < 4) {
    std::string line = portal.next();
    // Without this the loop would go round forever once the fake stopped logging.
    ASSERT_NE(line, "(nothing)");
    created += contains(line, R"("call": "CreateSession")");
    started += contains(line, R"("call": "Start")");
    keys += contains(line, R"("call": "NotifyKeyboardKeysym")");
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(started, 1);
}

TEST(KeyboardPermission, TrimmedTokenAndAPrivateFile) {
  std::string path = keyboard_permission_path();
  EXPECT_FALSE(load_keyboard_permission());
  save_keyboard_permission("tok-1");  // the configuration folder does not exist yet
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // st_mode also holds the file type, so the mask leaves just the permission bits: the owner may
  // read and write, nobody else may do anything.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(load_keyboard_permission(), "tok-1");
  // The temporary stream truncates the file and closes it at the end of the statement, so the load
  // on the next line sees the complete new text.
  std::ofstream(path) << "  tok-2\n";
  EXPECT_EQ(load_keyboard_permission(), "tok-2");
  // Trimming leaves nothing here, and an empty token counts as no permission.
  std::ofstream(path) << " \n\t";
  EXPECT_FALSE(load_keyboard_permission());
}

// A FIFO or a device in the file's place is no permission, and reading it never waits.
TEST(KeyboardPermission, WhatIsNotAFileIsNoPermission) {
  std::string path = keyboard_permission_path();
  // mkfifo fails if the name is taken, and the file of an earlier test may still be there.
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and here none ever does.
  EXPECT_FALSE(load_keyboard_permission());
  std::filesystem::remove(path);
  // /dev/zero never reaches an end, so a load that read the target to its end would not return.
  std::filesystem::create_symlink("/dev/zero", path);
  EXPECT_FALSE(load_keyboard_permission());
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace qb
