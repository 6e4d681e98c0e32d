#include "program/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "program/run_kind.h"

namespace qb {
namespace {

TEST(ChooseRun, UninstallAnywhereThenFinderFirst) {
  EXPECT_EQ(choose_run({}), RunKind::Ordinary);
  EXPECT_EQ(choose_run({"--toggle", "--hidden", "--report-uninstall"}), RunKind::UninstallReport);
  EXPECT_EQ(choose_run({"--mic-find-test", "5", "--report-uninstall"}), RunKind::UninstallReport);
  EXPECT_EQ(choose_run({"--mic-find-test", "5"}), RunKind::MicFindTest);
  EXPECT_EQ(choose_run({"--hidden", "--mic-find-test"}), RunKind::Ordinary);
  EXPECT_EQ(choose_run({"--report-uninstall=1"}), RunKind::Ordinary);
}

class StartValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qb-start-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "quorbell-desktop");
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(write_file_atomic((dir_ / "quorbell-desktop" / name).string(), text, 0600));
  }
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

TEST_F(StartValuesTest, KeepsAnyDeviceIdOfThirtySixBytes) {
  const std::string odd(36, '#');
  write("settings.json", R"({"device_id": ")" + odd + R"(", "paste_with": "type"})");
  StartValues values = load();
  EXPECT_EQ(values.settings.device_id, odd);
  EXPECT_EQ(values.settings.paste_with, "shift_insert");  // in memory only
  EXPECT_NE(read_file(settings_path())->find("\"type\""), std::string::npos);
}

TEST_F(StartValuesTest, ReplacesAndSavesAnIdOfAnyOtherLength) {
  for (size_t length : {0u, 35u, 37u}) {
    write("settings.json", R"({"device_id": ")" + std::string(length, 'a') + R"("})");
    StartValues values = load();
    EXPECT_EQ(values.settings.device_id.size(), 36u);
    EXPECT_EQ(values.settings.device_id[14], '4');
    EXPECT_EQ(parse_settings(*read_file(settings_path()))->device_id, values.settings.device_id);
  }
}

TEST_F(StartValuesTest, DamagedFileGivesDefaultsWithANewId) {
  write("settings.json", "{\"sounds\": fals");
  StartValues values = load();
  Settings want;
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

}  // namespace
}  // namespace qb
