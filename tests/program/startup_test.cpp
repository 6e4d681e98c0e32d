/*
 * Checks how the command line picks the kind of run, and how load_start_values() turns the files
 * in the config directory into settings and a session. The StartValuesTest cases put files into a
 * private directory that XDG_CONFIG_HOME points to, call load(), and compare the returned values
 * with what is left on disk. Both sides matter, because a bad value may be replaced in memory
 * alone, or replaced and saved.
 */
#include "program/startup.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>

#include "app/api_client.h"
#include "base/files.h"
#include "program/run_kind.h"

namespace qb {
namespace {

// The uninstall flag wins at any position, even after a leading --mic-find-test. The microphone
// test counts only as the first argument, so "--hidden --mic-find-test" is an ordinary run. Flags
// match as whole words: "--report-uninstall=1" is not the flag.
TEST(ChooseRun, UninstallAnywhereThenFinderFirst) {
  EXPECT_EQ(choose_run({}), RunKind::Ordinary);
  EXPECT_EQ(choose_run({"--toggle", "--hidden", "--report-uninstall"}), RunKind::UninstallReport);
  EXPECT_EQ(choose_run({"--mic-find-test", "5", "--report-uninstall"}), RunKind::UninstallReport);
  EXPECT_EQ(choose_run({"--mic-find-test", "5"}), RunKind::MicFindTest);
  EXPECT_EQ(choose_run({"--hidden", "--mic-find-test"}), RunKind::Ordinary);
  EXPECT_EQ(choose_run({"--report-uninstall=1"}), RunKind::Ordinary);
}

// Gives each test its own config directory. The process id and test name in its path keep tests
// that run in parallel processes apart.
class StartValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qb-start-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier process with the same id would bring stale files into the
    // test.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "quorbell-desktop");
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(write_file_atomic((dir_ / "quorbell-desktop" / name).string(), text, 0600));
  }
  // ASSERT macros cannot be used in a function that returns a value, so an error is recorded as a
  // failure and default values let the test run on.
  StartValues load() {
    Expected<StartValues> values = load_start_values();
    if (!values) {
      ADD_FAILURE() << values.error();
      return StartValues{};
    }
    return std::move(*values);
  }
  std::filesystem::path dir_;
};

// Thirty-six '#' are no UUID, yet they are kept: length alone decides whether an id stays.
TEST_F(StartValuesTest, KeepsAnyDeviceIdOfThirtySixBytes) {
  const std::string odd(36, '#');
  write("settings.json", R"({"device_id": ")" + odd + R"(", "paste_with": "type"})");
  StartValues values = load();
  EXPECT_EQ(values.settings.device_id, odd);
  EXPECT_EQ(values.settings.paste_with, "shift_insert");  // in memory only
  EXPECT_NE(read_file(settings_path())->find("\"type\""), std::string::npos);
}

TEST_F(StartValuesTest, ReplacesAndSavesAnIdOfAnyOtherLength) {
  // Empty, one byte short and one byte over: the nearest lengths on both sides of 36 must fail.
  for (size_t length : {0u, 35u, 37u}) {
    write("settings.json", R"({"device_id": ")" + std::string(length, 'a') + R"("})");
    StartValues values = load();
    EXPECT_EQ(values.settings.device_id.size(), 36u);
    // In a UUID's text form index 14 holds the version digit: 8 digits, a dash, 4 digits and a
    // dash come before it (8 + 1 + 4 + 1 = 14). A '4' marks a random UUID.
    EXPECT_EQ(values.settings.device_id[14], '4');
    EXPECT_EQ(parse_settings(*read_file(settings_path()))->device_id, values.settings.device_id);
  }
}

TEST_F(StartValuesTest, DamagedFileGivesDefaultsWithANewId) {
  write("settings.json", "{\"sounds\": fals");
  StartValues values = load();
  Settings want;
  // The new id differs on each run, so it is copied into the expected value; every other field
  // must equal its default.
  want.device_id = values.settings.device_id;
  EXPECT_EQ(values.settings, want);
  EXPECT_EQ(read_file(settings_path() + ".bad"), "{\"sounds\": fals");
  EXPECT_EQ(parse_settings(read_file(settings_path()).value_or("")), want);  // saved in its place
}

TEST_F(StartValuesTest, SessionToken) {
  EXPECT_FALSE(load().session);
  write("session", " \n tok-123 \n");
  EXPECT_EQ(load().session, "tok-123");
  write("session", "  \n");
  EXPECT_FALSE(load().session);
  write("session", "\xff\xfe");
  EXPECT_FALSE(load().session);
}

// A session file that is no regular file, or larger than a token can be, is read as settings.json
// is: the start goes on signed out (a FIFO once held every start, /dev/zero aborted it), with
// its settings, and says why. A token no request header can carry counts as none too.
TEST_F(StartValuesTest, ASessionFileThatCannotBeATokenLeavesTheStartSignedOut) {
  const std::string session = (dir_ / "quorbell-desktop" / "session").string();
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* problem;  // in the log line; none for a token that is merely refused
  };
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(mkfifo(session.c_str(), 0600), 0); }, "not a regular file"},
      {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", session); }, "not a regular file"},
      {"too large", [&] { write("session", std::string(kMaxSessionTokenBytes + 1, 't')); }, "too large"},
      {"line break inside", [&] { write("session", "tok\r\nX-Other: 1"); }, nullptr},
  };
  write("settings.json", R"({"sounds": false})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's file. For the symbolic link this takes away the link itself, not
    // /dev/zero.
    std::filesystem::remove(session);
    c.make();
    testing::internal::CaptureStderr();
    // The load runs on its own thread so that a blocked open shows up as a timeout. On that path
    // the FIFO's write end is opened to release the reader before wait(); otherwise the future's
    // destructor would hang the test.
    auto loading = std::async(std::launch::async, [&] { return load(); });
    if (loading.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // Let the blocked open go, so the test can end.
      close(open(session.c_str(), O_WRONLY | O_NONBLOCK));
      loading.wait();
      testing::internal::GetCapturedStderr();
      FAIL() << "the start blocked on the session file";
    }
    StartValues values = loading.get();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(values.session, std::nullopt);
    EXPECT_FALSE(values.settings.sounds);
    const std::string line = c.problem ? "[quorbell] session: " + session + " cannot be used (" + c.problem +
                                             "); signed out\n"
                                       : "";
    EXPECT_EQ(log, line);
  }
  // The limit is inclusive: exactly kMaxSessionTokenBytes is accepted, one byte more was refused
  // above.
  write("session", std::string(kMaxSessionTokenBytes, 't'));
  EXPECT_EQ(load().session, std::string(kMaxSessionTokenBytes, 't'));
}

}  // namespace
}  // namespace qb
