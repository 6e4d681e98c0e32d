// Every page command through the dispatcher, as the bridge calls it: one row per command
// with its arguments and the one answer it gives.
#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/build_config.h"
#include "app/error_message.h"
#include "app/i18n.h"
#include "app/settings.h"
#include "app/state.h"
#include "base/files.h"
#include "commands/info_commands.h"
#include "mic/microphones.h"
#include "platform/shell/invocation.h"
#include "tests/commands/command_answers.h"
#include "tests/service/test_service.h"
#include "tests/support/background_jobs.h"
#include "tests/support/test_state.h"

namespace qb {
namespace {

using shell::Json;
using test::Answer;
using test::error;
using test::value;

// The process's service: its base is read once, before the first command asks.
::qb::testing::TestService& service() {
  static ::qb::testing::TestService running;
  static const bool pointed = setenv("QUORBELL_API_BASE", running.base().c_str(), 1) == 0;
  EXPECT_TRUE(pointed);
  return running;
}

class Dispatcher : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    (void)service();
    test::install_test_state();
  }

  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("commands-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_ / "empty-path");
    // The tray extension in the home folder: it counts whatever the system has.
    std::filesystem::create_directories(home_ / ".local/share/gnome-shell/extensions/ubuntu-appindicators@ubuntu.com");
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    setenv("XDG_SESSION_TYPE", "x11", 1);
    unsetenv("XDG_CURRENT_DESKTOP");
    // No desktop tool can be started: gdbus's probe counts as a tray.
    setenv("PATH", (home_ / "empty-path").c_str(), 1);
    Settings settings;
    settings.device_id = "00000000-0000-4000-8000-000000000000";
    settings.account_email = "ada@example.com";
    app_state().settings.set(settings);
    app_state().session.set(std::nullopt);
    service().reset();
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  std::filesystem::path home_;
};

struct Row {
  std::string command;
  Json args;
  Answer answer;
};

std::string settings_text(void (*change)(Settings&)) {
  Settings settings;
  settings.device_id = "00000000-0000-4000-8000-000000000000";
  settings.account_email = "ada@example.com";
  change(settings);
  return settings_to_compact_json(settings);
}

TEST_F(Dispatcher, EachCommandAnswersOnceWithItsValueOrItsError) {
  // The microphone check and searches below find nothing at once without the machine's ALSA
  // plugins, whose opens took tens of seconds under ThreadSanitizer on a busy machine. ALSA
  // reads its configuration at its first use: in this test's own process.
  setenv("ALSA_CONFIG_PATH", QB_SOURCE_DIR "/tests/fixtures/alsa/no_devices.conf", 1);
  const std::string decoding = "the argument";
  const std::string no_browser = "no desktop to open addresses in tests";
  const std::string bad_answer = error_message(ApiError::network("bad answer"));
  const std::vector<Row> rows = {
      {"account_load", Json::object(), value(R"({"quota":{"percent_remaining":100,"state":"anonymous"},"user":null})")},
      {"email_code_start", {{"email", "ada@example.com"}}, value(R"("email-request-1")")},
      {"email_code_start", {{"email", nullptr}}, error("email_code_start: the argument \"email\" must be a string")},
      {"email_code_verify", {{"requestId", "email-request-1"}, {"code", "424242"}},
       value(R"({"email":"ada@example.com","name":"  Ada Lovelace ","picture_url":"https://lh3.googleusercontent.com/a/ada"})")},
      {"email_code_verify", {{"code", "424242"}},
       error("email_code_verify: the argument \"requestId\" is missing")},
      {"google_cancel", Json::object(), value("null")},
      {"sign_out", Json::object(), value("null")},
      {"free_month_start", Json::object(), value(R"({"free_month_state":"active"})")},
      // The service names no https page: nothing is opened.
      {"open_checkout", Json::object(), error(bad_answer)},
      {"open_portal", Json::object(), error(bad_answer)},
      {"send_feedback", {{"message", "Works well"}, {"rating", "love"}}, value("null")},
      {"send_feedback", {{"message", "Works well"}, {"rating", nullptr}}, value("null")},
      {"send_feedback", {{"message", "Works well"}, {"rating", 5}},
       error("send_feedback: the argument \"rating\" must be a string or null")},
      {"send_feedback", Json::object(), error("send_feedback: the argument \"message\" is missing")},
      {"settings_get", Json::object(), value(settings_text([](Settings&) {}))},
      {"settings_set", {{"patch", {{"sounds", false}, {"language", "de"}}}},
       value(settings_text([](Settings& s) { s.sounds = false;
         s.language = "de"; }))},
      {"settings_set", {{"patch", {{"language", "EN"}}}}, error("Unknown language.")},
      {"settings_set", Json::object(), error("settings_set: the argument \"patch\" is missing")},
      {"startup_state", Json::object(), value(R"({"blocked":false,"on":true})")},
      {"setup_finish", {{"then", "settings"}}, value("null")},
      {"setup_finish", Json::object(), error("setup_finish: the argument \"then\" is missing")},
      {"window_mode", {{"mode", "settings"}}, error("the calling view is not a window of its own")},
      {"window_mode", {{"mode", 1}}, error("window_mode: the argument \"mode\" must be a string")},
      {"app_info", Json::object(),
       value(std::string(R"({"api":")") + service().base() +
             R"(","gnome_shortcut":false,"kde_shortcut":false,"session":"x11","system":"Linux","version":")" +
             APP_VERSION + "\"}")},
      {"setup_info", {{"ignored", true}},
       // "distro" is this machine's: its reading is checked on fixed files in info_commands_test.
       value(Json{{"desktop", "other"}, {"distro", os_release_family("/")}, {"done", false},
                  {"email", "ada@example.com"}, {"gnome_shortcut", false}, {"kde_shortcut", false},
                  {"language", "unknown"}, {"mac_major", 0}, {"mac_trusted", true}, {"name", nullptr},
                  {"packaged", false}, {"picture", nullptr}, {"session", "x11"}, {"shortcut", "Ctrl+Space"},
                  {"signed_in", false}, {"system", "Linux"}, {"top_bar", false}, {"tray", true},
                  {"tray_pending", true}, {"tray_shown", false}}
                 .dump())},
      {"open_system_settings", {{"which", "linux-sound"}}, error("Unknown settings page.")},
      {"open_system_settings", {{"which", "windows-taskbar"}}, error(no_browser)},
      {"open_system_settings", Json::object(), error("open_system_settings: the argument \"which\" is missing")},
      {"open_help", Json::object(), value("null")},
      {"open_admin", Json::object(), value("null")},
      {"system_mic_status", Json::object(), value("3")},
      {"system_mic_request", Json::object(), value("true")},
      {"mac_access", {{"prompt", false}}, value("true")},
      {"mac_access", {{"prompt", "yes"}}, error("mac_access: the argument \"prompt\" must be true or false")},
      {"mac_front_app", Json::object(), value("\"\"")},
      {"mac_front_setup", Json::object(), value("null")},
      // The microphone check and search start on threads of their own; each is stopped next.
      {"mic_check_start", Json::object(), value("null")},
      {"mic_check_stop", Json::object(), value("null")},
      {"mic_find_start", {{"current", nullptr}, {"timeoutMs", nullptr}}, value("null")},
      {"mic_find_start", {{"current", "alsa:none"}, {"timeoutMs", 2000u}}, value("null")},
      {"mic_find_start", {{"timeoutMs", -1}},
       error("mic_find_start: the argument \"timeoutMs\" must be a whole number of at least 0, or null")},
      {"mic_find_start", {{"current", 5}}, error("mic_find_start: the argument \"current\" must be a string or null")},
      {"mic_find_stop", Json::object(), value("null")},
  };
  std::set<std::string> covered;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command + " " + row.args.dump());
    SetUp();
    service().script(Json::array({{{"path", "/v1/stripe/checkout"}, {"body", R"({"url":"http://billing.example.com"})"}},
                                  {{"path", "/v1/stripe/portal"}, {"body", "{}"}}}));
    test::Dispatched call = test::dispatch(row.command, row.args);
    EXPECT_TRUE(call.handled);
    EXPECT_EQ(call.answer, row.answer);
    EXPECT_EQ(call.answers, 1);
    if (!row.answer.ok && row.answer.text.find(": the argument \"") != std::string::npos) {
      EXPECT_TRUE(service().log()["requests"].empty()) << "a call whose arguments do not decode does nothing";
    }
    covered.insert(row.command);
  }
  covered.insert("mic_list");        // its answer depends on the machine: see below
  covered.insert("mic_info");        // so does this one's
  covered.insert("google_sign_in");  // and the browser's: see below
  for (const CommandSpec& command : command_table()) EXPECT_TRUE(covered.contains(std::string(command.name))) << command.name;
  test::wait_for_background_jobs();  // the microphone check and searches were stopped: they end
}

// The list keeps each microphone's fields in the record's order.
TEST_F(Dispatcher, MicListAnswersAnArrayOfDevicesInFieldOrder) {
  test::Dispatched call = test::dispatch("mic_list", Json::object());
  ASSERT_TRUE(call.answer);
  ASSERT_TRUE(call.answer->ok) << call.answer->text;
  Json list = Json::parse(call.answer->text);
  ASSERT_TRUE(list.is_array());
  std::vector<MicListItem> items;
  for (const Json& item : list) items.push_back({item.at("id"), item.at("label"), item.at("isDefault")});
  // Parsed back the keys would come sorted: only the text shows the field order.
  EXPECT_EQ(call.answer->text, microphone_list_json(items));
  EXPECT_EQ(microphone_list_json({{"alsa:hw:1", "USB \"mic\"", true}, {"pulseaudio:src", "Built-in", false}}),
            R"([{"id":"alsa:hw:1","label":"USB \"mic\"","isDefault":true},)"
            R"({"id":"pulseaudio:src","label":"Built-in","isDefault":false}])");
}

// The status of the microphone in use: whatever this machine has, an object of the status's
// own keys.
TEST_F(Dispatcher, MicInfoAnswersTheMicrophonesStatus) {
  test::Dispatched call = test::dispatch("mic_info", Json::object());
  ASSERT_TRUE(call.answer);
  ASSERT_TRUE(call.answer->ok) << call.answer->text;
  const Json info = Json::parse(call.answer->text);
  ASSERT_TRUE(info.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, unused] : info.items()) keys.push_back(key);
  if (info.at("found") == true) {
    EXPECT_EQ(keys, (std::vector<std::string>{"found", "muted", "name", "problem", "volume"}));
  } else {
    EXPECT_EQ(call.answer->text, R"({"found":false})");
  }
}

// The wizard's last step: the setup counts as done; closing also marks the hint as shown,
// and the user is told how to go on.
TEST_F(Dispatcher, SetupFinishMarksTheSetupDone) {
  while (test::recording_app().notifications.try_recv()) {
  }
  EXPECT_EQ(test::dispatch("setup_finish", {{"then", "close"}}).answer, value("null"));
  Settings settings = app_state().settings.get();
  EXPECT_TRUE(settings.setup_done);
  EXPECT_TRUE(settings.close_hint_shown);
  EXPECT_EQ(parse_settings(*read_file(settings_path())), settings);
  std::optional<std::pair<std::string, std::string>> shown = test::recording_app().notifications.try_recv();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->first, translate("desktop.notify.ready"));
}

// Without a desktop no browser opens: the sign-in ends at once with the browser's error.
TEST_F(Dispatcher, GoogleSignInWithoutABrowserFails) {
  test::Dispatched call = test::dispatch("google_sign_in", Json::object());
  ASSERT_TRUE(call.answer);
  EXPECT_FALSE(call.answer->ok);
  const std::string pattern = translate("desktop.error.browser", {{"error", "\x01"}});
  const size_t cut = pattern.find('\x01');
  ASSERT_NE(cut, std::string::npos);
  EXPECT_TRUE(call.answer->text.starts_with(pattern.substr(0, cut)) && call.answer->text.ends_with(pattern.substr(cut + 1)))
      << call.answer->text;
  EXPECT_EQ(call.answers, 1);
}

// A command that waits for a desktop tool answers later: the call returns first.
TEST_F(Dispatcher, ACommandThatWaitsForAToolDoesNotHoldTheCaller) {
  const std::filesystem::path go = home_ / "go";
  const std::filesystem::path gdbus = home_ / "empty-path" / "gdbus";
  {
    std::ofstream script(gdbus);
    script << "#!/bin/sh\nwhile [ ! -e '" << go.string() << "' ]; do /bin/sleep 0.01; done\necho '(true,)'\n";
  }
  std::filesystem::permissions(gdbus, std::filesystem::perms::owner_all);
  auto [sender, answers] = make_channel<Answer>();
  shell::Invocation call{"setup_info", Json::object(), "settings", std::make_shared<test::RecordingReply>(sender)};
  EXPECT_TRUE(invoke_handler(call));
  EXPECT_EQ(answers.try_recv(), std::nullopt);
  std::ofstream{go};
  std::optional<Answer> answer = answers.recv_for(std::chrono::seconds(20)).value;
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(Json::parse(answer->text)["tray"], true);
}

// Settings changes run one at a time in the order they came: each answer holds every
// change before it, and the last one wins.
TEST_F(Dispatcher, SettingsChangesRunInTheOrderTheyCame) {
  const std::vector<std::string> languages = {"de", "fr", "es", "it", "nl", "pl", "sv", "cs"};
  auto [sender, answers] = make_channel<Answer>();
  for (const std::string& language : languages) {
    shell::Invocation call{"settings_set", {{"patch", {{"language", language}}}}, "settings",
                           std::make_shared<test::RecordingReply>(sender)};
    ASSERT_TRUE(invoke_handler(call));
  }
  for (const std::string& language : languages) {
    std::optional<Answer> answer = answers.recv_for(std::chrono::seconds(20)).value;
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(Json::parse(answer->text)["language"], language);
  }
  EXPECT_EQ(app_state().settings.get().language, languages.back());
  EXPECT_EQ(parse_settings(*read_file(settings_path()))->language, languages.back());
}

TEST_F(Dispatcher, OnlyExactNamesAreHandled) {
  for (const char* name : {"Settings_get", "settings_get ", "settings", "", "SETTINGS_GET"}) {
    test::Dispatched call = test::dispatch(name, Json::object(), std::chrono::milliseconds(50));
    EXPECT_FALSE(call.handled) << name;
    EXPECT_EQ(call.answers, 0) << name;
  }
}

TEST_F(Dispatcher, EveryNameIsListedOnce) {
  std::set<std::string_view> names;
  for (const CommandSpec& command : command_table()) EXPECT_TRUE(names.insert(command.name).second) << command.name;
}

}  // namespace
}  // namespace qb
