// The "--report-uninstall" run against qb-test-service: the request the service sees, the
// order of the effects, and a settings.json that cannot be used.
#include "program/uninstall_report.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "client/api.h"
#include "tests/service/test_service.h"

namespace qb {
namespace {

using ::testing::ElementsAre;
using Json = nlohmann::json;

constexpr const char* kDeviceId = "3f1c7a52-1b2e-4c8d-9a0b-5d6e7f809a1b";

// Runs report_uninstall() on a temporary home and config folder, with a test service of its own
// for each test. `done` collects the step names in call order, so a test can check both which
// steps ran and their sequence.
class UninstallReport : public ::testing::Test {
 protected:
  // HOME is redirected along with XDG_CONFIG_HOME because recorded_steps() runs the real
  // remove_launchers step, which should work on the temporary folder. The quorbell-desktop folder
  // is left out here; tests that need a settings file create it first.
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("uninstall-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_ / "config");
    setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
    setenv("HOME", folder_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // The process's own steps, each noted in `done` before it runs; the report goes to the
  // test service.
  UninstallSteps recorded_steps() {
    // Reading, saving and removing launchers go through to the real steps, so their effects on
    // disk can be checked. The lambdas hold `real` by value because they outlive this function;
    // they also hold `this`, so the steps must not outlive the fixture.
    UninstallSteps real = process_uninstall_steps();
    UninstallSteps steps;
    steps.read_settings = [this, real] {
      done.push_back("read");
      return real.read_settings();
    };
    steps.send_report = [this](const std::string& id) {
      done.push_back("report");
      return send_uninstall_report(ApiClient{.base = service.base(), .ext_version = "0.1.67", .device_id = id});
    };
    steps.save_settings = [this, real](const Settings& s) {
      done.push_back("save");
      return real.save_settings(s);
    };
    // This step fails on purpose: the launchers and autostart entries expected after "gnome" show
    // that one failed clean-up step does not stop the next.
    steps.remove_gnome_keybindings = [this] {
      done.push_back("gnome");
      return fail("no gsettings here");
    };
    steps.remove_launchers = [this, real] {
      done.push_back("launchers");
      return real.remove_launchers();
    };
    // Noted but not carried out, so the test changes no autostart entry. The recorded text also
    // shows which way the switch was set.
    steps.set_autostart = [this](bool enable) {
      done.push_back(enable ? "autostart on" : "autostart off");
      return Outcome{};
    };
    return steps;
  }

  // Replaces the whole file. The stream does not create folders and reports no error here, so the
  // parent folder must exist before the call.
  void write_settings(const std::string& text) { std::ofstream(settings_path()) << text; }

  std::filesystem::path folder_;
  testing::TestService service;
  std::vector<std::string> done;
};

// The language and shortcut travel with the id so that a comparison with with_device("") also
// checks that saving the emptied id keeps the other settings.
Settings with_device(const std::string& id) {
  Settings settings;
  settings.device_id = id;
  settings.language = "de";
  settings.shortcut = "Ctrl+Alt+KeyD";
  return settings;
}

TEST_F(UninstallReport, ReportsForgetsTheDeviceAndCleansUpInOrder) {
  std::filesystem::create_directories(folder_ / "config" / "quorbell-desktop");
  write_settings(settings_to_pretty_json(with_device(kDeviceId)));
  report_uninstall(recorded_steps());

  // The report comes before the save because the save empties the id that the report needs.
  EXPECT_THAT(done, ElementsAre("read", "report", "save", "gnome", "launchers", "autostart off"));
  Json requests = service.log()["requests"];
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["target"], std::string("/v1/uninstall?d=") + kDeviceId);
  std::vector<std::string> names;
  // The id travels in the query string; sending it in the X-Quorbell-Device-Id header as well
  // would fail here.
  for (const auto& [name, value] : testing::logged_headers(requests[0])) names.push_back(name);
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("X-Quorbell-Device-Id")));
  EXPECT_THAT(testing::logged_headers(requests[0]),
              ::testing::Contains(std::pair<std::string, std::string>{"User-Agent", "Quorbell-Desktop/0.1.67 (Linux)"}));

  // Only the device id changed.
  Expected<Settings> stored = read_stored_settings(settings_path());
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, with_device(""));

  // A second removal finds no device id: nothing is sent or written, the clean-up runs again.
  done.clear();
  report_uninstall(recorded_steps());
  EXPECT_THAT(done, ElementsAre("read", "gnome", "launchers", "autostart off"));
  EXPECT_EQ(service.log()["requests"].size(), 1u);
}

// The id has exactly 36 bytes but many characters with a meaning in an address. A space becomes
// %20 and the two bytes of the accented letter become %C3%A9, while '-', '_', '.' and '~' stay as
// they are. Left raw, '&' would end the value and '#' the whole query.
TEST_F(UninstallReport, TheDeviceIdIsPercentEncodedInTheAddress) {
  const std::string odd = "a b/c?d=e&f#g%h+i\xC3\xA9j-k_l.m~n01234567";  // 36 bytes
  ASSERT_EQ(odd.size(), 36u);
  std::filesystem::create_directories(folder_ / "config" / "quorbell-desktop");
  write_settings(settings_to_pretty_json(with_device(odd)));
  report_uninstall(recorded_steps());
  Json requests = service.log()["requests"];
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["target"], "/v1/uninstall?d=a%20b%2Fc%3Fd%3De%26f%23g%25h%2Bi%C3%A9j-k_l.m~n01234567");
}

// A refused report and a status outside 2xx still forget the device id.
TEST_F(UninstallReport, ANotReportedOutcomeStillEmptiesTheDeviceId) {
  std::filesystem::create_directories(folder_ / "config" / "quorbell-desktop");
  // This loop calls send_uninstall_report() directly to check its error text, so the settings file
  // is not touched. The copy written in the last round still holds the id when report_uninstall()
  // runs below.
  for (int status : {404, 500}) {
    service.reset();
    service.script(Json{{"path", "/v1/uninstall"}, {"status", status}});
    write_settings(settings_to_pretty_json(with_device(kDeviceId)));
    ApiClient client{.base = service.base(), .ext_version = "0.1.67", .device_id = kDeviceId};
    Outcome sent = send_uninstall_report(client);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "status " + std::to_string(status));
  }
  // The counterpart to the loop: a 2xx status other than 200 counts as reported.
  service.reset();
  service.script(Json{{"path", "/v1/uninstall"}, {"status", 204}});
  EXPECT_TRUE(send_uninstall_report(ApiClient{.base = service.base(), .ext_version = "0.1.67", .device_id = kDeviceId}));

  UninstallSteps steps = recorded_steps();
  // Replaces the sending step with one that fails without any answer from a service. It notes
  // itself in `done` like the step it replaces, so the expected order stays the same.
  steps.send_report = [this](const std::string&) {
    done.push_back("report");
    return Outcome(fail("Couldn't connect to server"));
  };
  report_uninstall(steps);
  EXPECT_THAT(done, ElementsAre("read", "report", "save", "gnome", "launchers", "autostart off"));
  EXPECT_EQ(read_stored_settings(settings_path())->device_id, "");
}

// A settings.json that cannot be used is neither reported nor written, nor set aside; the
// clean-up still runs.
TEST_F(UninstallReport, AnUnusableSettingsFileIsLeftAsItIs) {
  const std::filesystem::path dir = folder_ / "config" / "quorbell-desktop";
  std::filesystem::create_directories(dir);
  {
    SCOPED_TRACE("not valid settings");
    // The text is well-formed JSON with a usable id, but "sounds" is a string instead of a
    // boolean. The id must not be picked out of a file that fails as a whole.
    const std::string text = "{\"device_id\": \"" + std::string(kDeviceId) + "\", \"sounds\": \"loud\"}";
    write_settings(text);
    report_uninstall(recorded_steps());
    EXPECT_THAT(done, ElementsAre("read", "gnome", "launchers", "autostart off"));
    EXPECT_EQ(read_file(settings_path()), text);
  }
  {
    SCOPED_TRACE("a FIFO");
    done.clear();
    // mkfifo() fails when the path exists, so the regular file from the block above has to go
    // first.
    std::filesystem::remove(settings_path());
    ASSERT_EQ(::mkfifo(settings_path().c_str(), 0600), 0);
    report_uninstall(recorded_steps());  // would block on a reader that opens the FIFO plainly
    EXPECT_THAT(done, ElementsAre("read", "gnome", "launchers", "autostart off"));
    EXPECT_TRUE(std::filesystem::is_fifo(settings_path()));
  }
  // Checked after both blocks, as is the request log, so neither kind of unusable file may leave a
  // .bad copy or cause a request.
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.bad"));
  EXPECT_TRUE(service.log()["requests"].empty());
}

// Not even the quorbell-desktop folder exists here. With no id to report or forget, the run goes
// from reading straight to the clean-up.
TEST_F(UninstallReport, AMissingFileSendsNothingAndWritesNothing) {
  report_uninstall(recorded_steps());
  EXPECT_THAT(done, ElementsAre("read", "gnome", "launchers", "autostart off"));
  EXPECT_FALSE(std::filesystem::exists(settings_path()));
  EXPECT_TRUE(service.log()["requests"].empty());
}

}  // namespace
}  // namespace qb
