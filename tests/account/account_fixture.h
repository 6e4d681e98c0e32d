#pragma once
// What the account tests share: one test service for the process (its base is read once),
// a configuration folder of each test's own, and a signed-out state at the start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/i18n.h"
#include "app/state.h"
#include "base/files.h"
#include "tests/service/test_service.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_state.h"

namespace qb::test {

inline testing::TestService& account_service() {
  static testing::TestService service;
  static const bool pointed = setenv("QUORBELL_API_BASE", service.base().c_str(), 1) == 0;
  EXPECT_TRUE(pointed);
  return service;
}

// The catalogue text of a key that must exist.
inline std::string catalogue_text(std::string_view key, const MessageArgs& args = {}) {
  std::string found = translate(key, args);
  EXPECT_NE(found, key) << "missing catalogue text";
  return found;
}

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_test_state();
    service.reset();
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    Settings settings;
    settings.device_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
    app_state().settings.set(settings);
    app_state().session.set(std::nullopt);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  // The requests the service received, in order, as "METHOD target".
  std::vector<std::string> requests() const {
    std::vector<std::string> seen;
    const Json log = service.log();
    for (const auto& request : log["requests"]) {
      seen.push_back(request["method"].get<std::string>() + " " + request["target"].get<std::string>());
    }
    return seen;
  }
  // The body of the only request to the path.
  Json request_body(const std::string& path) const {
    const Json log = service.log();
    for (const auto& request : log["requests"]) {
      if (request["path"] == path) return Json::parse(testing::logged_body(request));
    }
    ADD_FAILURE() << "no request to " << path;
    return nullptr;
  }

  void sign_in_locally(const std::string& token) {
    app_state().session.set(token);
    app_state().settings.with([](Settings& settings) {
      settings.account_email = "ada@example.com";
      settings.account_name = "Ada Lovelace";
      settings.account_picture = "https://lh3.googleusercontent.com/a/ada";
    });
  }

  std::filesystem::path config_dir() const { return home_ / "quorbell-desktop"; }
  std::filesystem::path session_file() const { return config_dir() / "session"; }
  std::filesystem::path settings_file() const { return config_dir() / "settings.json"; }

  testing::TestService& service = account_service();

 private:
  const std::filesystem::path home_ =
      std::filesystem::temp_directory_path() /
      ("qb-account-" + std::to_string(getpid()) + "-" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  ScopedEnv config_home_{"XDG_CONFIG_HOME", home_.c_str()};
};

}  // namespace qb::test
