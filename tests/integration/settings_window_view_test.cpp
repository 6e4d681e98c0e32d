// The settings window's rules on a recording window: page addresses, the language
// script, the heights for the monitors the window may meet, and the size fixing order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/settings_window_view.h"

namespace qb {
namespace {

using ::testing::ElementsAre;
using shell::Monitor;

// Records the calls the rules make on a window.
class RecordingWindow final : public shell::Window {
 public:
  // Without a monitor the window answers as one whose monitor is unknown.
  explicit RecordingWindow(std::optional<Monitor> monitor) : monitor_(monitor) {}

  const std::string& label() const override { return label_; }
  // All calls go as text into one list, so a test can check their order across different methods.
  void emit(std::string_view event, const shell::Json& payload) override {
    calls.push_back("emit " + std::string(event) + " " + payload.dump());
  }
  void unminimize() override { calls.push_back("unminimize"); }
  void show() override { calls.push_back("show"); }
  void focus() override { calls.push_back("focus"); }
  void center() override { calls.push_back("center"); }
  void close() override { calls.push_back("close"); }
  void set_resizable(bool on) override { calls.push_back(on ? "resizable on" : "resizable off"); }
  void set_size(double w, double h) override { calls.push_back("size " + size_text(w, h)); }
  // nullopt lifts the limit and is recorded as "none". set_max_size does the same.
  void set_min_size(std::optional<std::pair<double, double>> s) override {
    calls.push_back("min " + (s ? size_text(s->first, s->second) : "none"));
  }
  void set_max_size(std::optional<std::pair<double, double>> s) override {
    calls.push_back("max " + (s ? size_text(s->first, s->second) : "none"));
  }
  // Fixed: set_size is recorded but does not change what is reported here.
  std::pair<double, double> inner_size() const override { return {840, 660}; }
  std::optional<Monitor> current_monitor() const override { return monitor_; }
  std::string parent_window_id() const override { return ""; }

  std::vector<std::string> calls;

 private:
  // The cast cuts off fractions, so 620.5 would be recorded as 620.
  static std::string size_text(double w, double h) {
    return std::to_string(static_cast<int>(w)) + "x" + std::to_string(static_cast<int>(h));
  }
  std::string label_ = "settings";
  std::optional<Monitor> monitor_;
};

TEST(SettingsWindowRules, PageAddresses) {
  EXPECT_EQ(settings_page_address("setup"), "settings.html#setup");
  // "allow" is the one name here whose address differs from it: it is a step within the setup
  // page.
  EXPECT_EQ(settings_page_address("allow"), "settings.html#setup-allow");
  EXPECT_EQ(settings_page_address("account"), "settings.html#account");
  EXPECT_EQ(settings_page_address("microphone-check"), "settings.html#microphone-check");
  EXPECT_EQ(settings_page_address("dictation"), "settings.html#dictation");
}

TEST(SettingsWindowRules, LanguageScriptHoldsAJsonString) {
  EXPECT_EQ(ui_language_script("pt-BR"), "globalThis.QRB_UI_LANG = \"pt-BR\";");
  // The quote and the backslash are escaped as JSON asks; the closing tag stays as it is, since
  // the text goes to the window as a script and not inside a page.
  EXPECT_EQ(ui_language_script("a\"b\\c</script>"), "globalThis.QRB_UI_LANG = \"a\\\"b\\\\c</script>\";");
}

TEST(SettingsWindowRules, NewWindowHeightOnThePrimaryMonitor) {
  struct Case {
    std::optional<Monitor> monitor;
    double height;
  };
  // The height in pixels is divided by the scale, 80 are taken off for the surroundings, and the
  // result is kept between 400 and 660. For 720 pixels at scale 2 that is 360 - 80 = 280, raised
  // to 400; for 700 at scale 1 it is 620. Without a monitor it is 660.
  const Case cases[] = {
      {Monitor{1080, 1}, 660},  // min(660, 1000)
      {Monitor{768, 1}, 660},   // min(660, 688)
      {Monitor{720, 2}, 400},   // max(400, 280)
      {Monitor{1440, 2}, 640},  // 720 - 80
      {Monitor{700, 1}, 620},
      {std::nullopt, 660},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(initial_settings_window_height(c.monitor), c.height)
        << (c.monitor ? std::to_string(c.monitor->height_px) + " at " + std::to_string(c.monitor->scale) : "none");
  }
}

TEST(SettingsWindowRules, HeightOnTheCurrentMonitorNeverGrows) {
  // The second argument is the height wanted. The monitor allows 700 - 80 = 620, which is less, so
  // 620 it is.
  EXPECT_EQ(settings_window_height(RecordingWindow(Monitor{700, 1}), 660), 620);
  EXPECT_EQ(settings_window_height(RecordingWindow(Monitor{1440, 1}), 660), 660);  // no upper bound of its own
  // The monitor would allow 2320, and the wanted 1000 stays: the 660 of a new window is no limit
  // here.
  EXPECT_EQ(settings_window_height(RecordingWindow(Monitor{2400, 1}), 1000), 1000);
  EXPECT_EQ(settings_window_height(RecordingWindow(Monitor{720, 2}), 660), 400);
  // The floor of 400 applies to what the monitor allows, not to the wanted height, so 300 is not
  // raised.
  EXPECT_EQ(settings_window_height(RecordingWindow(Monitor{720, 2}), 300), 300);
  // With no monitor known there is nothing to limit the wanted height.
  EXPECT_EQ(settings_window_height(RecordingWindow(std::nullopt), 580), 580);
}

TEST(SettingsWindowRules, FixingTheSizeTakesSevenStepsInOrder) {
  RecordingWindow window(std::nullopt);
  fix_settings_window_size(window, 620);
  // The order matters. Equal lower and upper limits leave a window no other size, so the old ones
  // are lifted before the new size is set. The new limits then pin that size, and resizing is
  // switched off last.
  EXPECT_THAT(window.calls, ElementsAre("resizable on", "min none", "max none", "size 840x620", "min 840x620",
                                        "max 840x620", "resizable off"));
}

TEST(SettingsWindowRules, WindowSettings) {
  // The height is used as given; working it out from the monitor is up to the caller.
  shell::WindowConfig config = settings_window_config("allow", "de", 640);
  EXPECT_EQ(config.label, "settings");
  EXPECT_EQ(config.url, "settings.html#setup-allow");
  EXPECT_EQ(config.title, "Quorbell");
  EXPECT_THAT(config.init_scripts, ElementsAre("globalThis.QRB_UI_LANG = \"de\";"));
  EXPECT_EQ(config.width, 840);
  EXPECT_EQ(config.height, 640);
  // Both limits equal the size, so a new window starts out as fixed as fix_settings_window_size
  // leaves an open one.
  EXPECT_EQ(config.min_size, (std::pair{840.0, 640.0}));
  EXPECT_EQ(config.max_size, (std::pair{840.0, 640.0}));
  EXPECT_FALSE(config.resizable);
  EXPECT_FALSE(config.decorations);
  EXPECT_TRUE(config.transparent);
  EXPECT_TRUE(config.center);
}

}  // namespace
}  // namespace qb
