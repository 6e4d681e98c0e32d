// The tray as a panel sees it: a StatusNotifierWatcher on the private bus, the item's
// properties and its dbusmenu read over D-Bus from a connection of our own, and entries
// clicked through dbusmenu's Event. Each suite builds the tray once for its process, so
// each runs in a process of its own (--gtest_filter): "Tray" with a watcher from the start,
// "TrayWithoutHost" with none until its last cases start one, "TrayWithSlowWatcher" with one
// that comes later and serves late.
#include "integration/tray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/build_config.h"
#include "app/settings.h"
#include "app/state.h"
#include "base/files.h"
#include "base/guarded.h"
#include "platform/clipboard/png.h"
#include "tests/support/child_process.h"
#include "tests/support/main_loop.h"
#include "tests/support/session_helpers.h"
#include "tests/support/test_state.h"
#include "tests/support/windowless_app.h"

namespace qb {
namespace {

using namespace std::chrono_literals;

// The shell's main thread is this test's thread: work for it is queued on the default main
// context, which the test runs while it waits.
class MainLoopApp final : public test::WindowlessApp {
 public:
  // The thread that builds this object counts as the main one from then on, so it has to be made
  // on the test's own thread, as start_tray does.
  MainLoopApp() : main_(std::this_thread::get_id()) {}

  void run_on_main(std::function<void()> task) override {
    // On the main thread the task has finished when this returns; from another thread it is handed
    // over, and the caller must not count on its having run.
    on_main_thread() ? task() : post_to_main(std::move(task));
  }
  void post_to_main(std::function<void()> task) override {
    // GLib passes a callback one plain pointer, and the task may outlive this call, so it moves to
    // the heap. The destroy function given at the end owns it from here and deletes it.
    auto* held = new std::function<void()>(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) {
          (*static_cast<std::function<void()>*>(data))();
          // Makes the task run once; the other return value would have GLib call it again.
          return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }

 private:
  std::thread::id main_;
};

// Runs `call` on a thread of its own while the main loop runs (the tray answers on it).
template <class F>
auto off_main(F call) {
  // A real thread is asked for, since a deferred call would run inside get() on this thread, with
  // the main loop standing still. Callers may capture locals by reference because get() does not
  // return before the call has ended.
  auto result = std::async(std::launch::async, call);
  // Asking with a wait of 0 ms only polls, so the loop keeps turning between looks. If the pump
  // gives up, the test is marked failed, but get() below still blocks until the call ends.
  EXPECT_TRUE(test::pump_until([&] { return result.wait_for(0ms) == std::future_status::ready; }));
  return result.get();
}

// A panel's own connection to the session bus.
GDBusConnection* panel_bus() {
  // Made once, at the first call, and kept for the whole process. Initialisation of a local static
  // is thread-safe, which matters because call() gets here from off_main's threads.
  static GDBusConnection* bus = [] {
    GError* error = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // A connection built from the address has its own unique name, unlike the shared one of
    // g_bus_get_sync, so its requests really cross the bus. The message-bus flag makes GLib say
    // Hello to the daemon, without which it could not address other clients.
    GDBusConnection* made = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    return made;
  }();
  return bus;
}

// Gives the reply, which the caller must unref, or null when the call fails or takes longer than 5
// seconds; the reason is dropped. A floating `args` is consumed by the call, so callers pass a
// fresh g_variant_new and never free it.
GVariant* call(const std::string& name, const std::string& path, const char* interface, const char* method,
               GVariant* args) {
  return off_main([&] {
    return g_dbus_connection_call_sync(panel_bus(), name.c_str(), path.c_str(), interface, method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  });
}

// Where a panel reads an item: its service on the bus and its object path.
using ItemAddress = std::pair<std::string, std::string>;

// One top-level entry as menu() reads it. A dbusmenu server may leave out properties that have
// their default value, so the defaults here must be the protocol's: a missing "enabled" means
// enabled.
struct MenuItem {
  int id = 0;
  std::string type;  // "separator" or empty
  std::string label;
  bool enabled = true;
  std::vector<std::string> shortcut;  // the keys of the first shortcut
};

// The panel's side, shared by both suites.
class TrayPanel : public ::testing::Test {
 protected:
  // Builds the tray as start-up does.
  static void start_tray() {
    // No browser of the system may become the default "https" handler here.
    const std::string no_data = std::string(std::getenv("QB_SESSION_DIR")) + "/no-data";
    // The directory stays empty and must be in the environment before GTK starts, because GLib
    // reads XDG_DATA_DIRS once and remembers it.
    std::filesystem::create_directories(no_data);
    ::setenv("XDG_DATA_DIRS", no_data.c_str(), 1);
    // Fails when no display can be opened. An ASSERT leaves only the function it stands in, so
    // callers wrap start_tray in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    test::install_test_state();
    // Set before the tray is built, so that the first menu has a shortcut to show; the menu test
    // expects it as Control, Shift, d.
    app_state().settings.with([](Settings& s) { s.shortcut = "Ctrl+Shift+KeyD"; });
    // Kept in a static so that the tests can read what the tray asked of the application: the
    // addresses opened and the exit code.
    backend_ = std::make_shared<MainLoopApp>();
    ASSERT_TRUE(build_tray(shell::AppHandle(backend_)));
  }

  static void start_watcher() {
    // The process belongs to watcher_, a raw pointer. A suite that ends or replaces the watcher
    // deletes it itself. Owning the bus name does not yet mean that the watcher answers, so
    // callers go on to wait with listed().
    watcher_ = new test::ChildProcess({"status-notifier-watcher"});
    ASSERT_TRUE(test::wait_for_bus_name("org.kde.StatusNotifierWatcher"));
  }

  // Until the watcher lists our item; a loaded machine may take many seconds.
  static bool listed() {
    // A watcher that does not answer yet gives an empty address just like one with an empty list,
    // so both simply lead to another try until the 60 seconds are over.
    return test::pump_until([] { return !item_address().first.empty(); }, 60s);
  }

  void SetUp() override {
    // Drops commands an earlier test left in the queue, so that a test waiting for a command gets
    // the one from its own click.
    while (test::sent_commands().try_recv()) {
    }
  }

  // Our item as the watcher lists it; empty while there is none.
  static ItemAddress item_address() {
    // The property holds pairs of service and object path. Only the first is read, which is enough
    // as long as our tray is the only item on this private bus.
    GVariant* reply = call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredSNIEntries"));
    if (!reply) return {};
    GVariant* entries = nullptr;
    g_variant_get(reply, "(v)", &entries);
    ItemAddress address;
    if (g_variant_n_children(entries) > 0) {
      const char* service = nullptr;
      const char* path = nullptr;
      // With "&s" the two pointers lead into the memory of `entries`, so they are copied into
      // strings before it is released.
      g_variant_get_child(entries, 0, "(&s&s)", &service, &path);
      address = {service, path};
    }
    g_variant_unref(entries);
    g_variant_unref(reply);
    return address;
  }

  // The default for `at` is worked out anew at each call, so the watcher is asked every time and a
  // restarted one is followed. The value returned belongs to the caller; null means that the item
  // did not answer.
  static GVariant* item_property(const char* name, const ItemAddress& at = item_address()) {
    GVariant* reply = call(at.first, at.second, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
  // Gives "" for a failed read and for a value of another type alike, so a test that needs a text
  // has to compare with it or wait for it. Object paths are accepted too because menu() and
  // click() read the "Menu" property through here.
  static std::string item_text(const char* name, const ItemAddress& at = item_address()) {
    GVariant* value = item_property(name, at);
    if (!value) return "";
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                           ? g_variant_get_string(value, nullptr)
                           : "";
    g_variant_unref(value);
    return text;
  }

  // Reads the top level of the menu afresh over D-Bus at each call. A failed call gives an empty
  // list, which the waiting tests treat as not ready yet.
  static std::vector<MenuItem> menu() {
    auto [service, path] = item_address();
    const char* properties[] = {"type", "label", "enabled", "shortcut", nullptr};
    GVariant* reply = call(service, item_text("Menu"), "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, properties));
    std::vector<MenuItem> items;
    if (!reply) return items;
    // The reply is a revision number and the root's layout. A layout is (id, properties,
    // children), so the children are its element 2.
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (size_t i = 0; i < g_variant_n_children(children); ++i) {
      // Children travel as an array of variants, so each has to be unboxed before its (id,
      // properties, children) can be read.
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuItem item;
      GVariant* props = nullptr;
      // The "@" hands out a new reference to the properties, released at the end of the round; the
      // null skips the entry's own children.
      g_variant_get(child, "(i@a{sv}@av)", &item.id, &props, nullptr);
      const char* text = nullptr;
      if (g_variant_lookup(props, "type", "&s", &text)) item.type = text;
      if (g_variant_lookup(props, "label", "&s", &text)) item.label = text;
      gboolean enabled = TRUE;
      if (g_variant_lookup(props, "enabled", "b", &enabled)) item.enabled = enabled;
      // A shortcut is a list of key combinations, each a list of keys: [["Control", "Shift", "d"]]
      // gives the three keys. Further combinations are ignored, and an empty list leaves the item
      // without keys.
      if (GVariant* shortcut = g_variant_lookup_value(props, "shortcut", G_VARIANT_TYPE("aas"))) {
        if (g_variant_n_children(shortcut) > 0) {
          GVariant* keys = g_variant_get_child_value(shortcut, 0);
          for (size_t k = 0; k < g_variant_n_children(keys); ++k) {
            GVariant* key = g_variant_get_child_value(keys, k);
            item.shortcut.emplace_back(g_variant_get_string(key, nullptr));
            g_variant_unref(key);
          }
          g_variant_unref(keys);
        }
        g_variant_unref(shortcut);
      }
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
      items.push_back(item);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return items;
  }
  // Takes the first entry with this label. Each call reads the menu again, so two calls in one
  // condition may see two different moments; use the returned copy when several of its values must
  // belong together.
  static std::optional<MenuItem> entry(const std::string& label) {
    for (const MenuItem& item : menu()) {
      if (item.label == label) return item;
    }
    return std::nullopt;
  }
  // An entry that is missing and one without a shortcut both give an empty list.
  static std::vector<std::string> shortcut_of(const std::string& label) {
    std::optional<MenuItem> item = entry(label);
    return item ? item->shortcut : std::vector<std::string>{};
  }
  static std::map<std::string, bool> availability() {
    std::map<std::string, bool> enabled;
    for (const MenuItem& item : menu()) {
      // Separators are left out, as they would all land on one key, the empty label.
      if (item.type != "separator") enabled[item.label] = item.enabled;
    }
    return enabled;
  }
  // Looks the entry up by label at the time of the click, so the id sent is the one the menu has
  // now. The reply only shows that the event was taken; the effect may come later, so callers pump
  // the loop until they see it.
  static void click(const std::string& label) {
    std::optional<MenuItem> item = entry(label);
    ASSERT_TRUE(item) << label;
    auto [service, path] = item_address();
    GVariant* reply = call(service, item_text("Menu"), "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", item->id, "clicked", g_variant_new_int32(0), 0u));
    ASSERT_TRUE(reply);
    g_variant_unref(reply);
  }
  // Waits until the panel sees what `holds` looks for; a loaded machine may take seconds.
  static bool eventually(const std::function<bool()>& holds) {
    // 600 rounds of 50 ms make about 30 seconds of waiting, on top of what `holds` itself takes
    // for its calls. The condition that is never true simply keeps the main loop running, so that
    // the tray can work between two looks.
    for (int i = 0; i < 600; ++i) {
      if (holds()) return true;
      test::pump_until([] { return false; }, 50ms);
    }
    return false;
  }

  static inline test::ChildProcess* watcher_ = nullptr;
  static inline std::shared_ptr<MainLoopApp> backend_;
};

class Tray : public TrayPanel {
 protected:
  // The watcher comes first, so the tray finds it on the bus when it is built. Waiting until the
  // item is listed lets the tests use item_address() right away.
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(start_watcher());
    ASSERT_NO_FATAL_FAILURE(start_tray());
    ASSERT_TRUE(listed());
  }
};

TEST_F(Tray, TheMenuInItsOrderWithTheShortcutsShown) {
  // Eight entries and two separators; waiting for the full count keeps the checks below from
  // reading an unfinished menu.
  ASSERT_TRUE(eventually([] { return menu().size() == 10; }));
  std::vector<MenuItem> items = menu();
  std::vector<std::string> labels;
  for (const MenuItem& item : items) labels.push_back(item.type == "separator" ? "---" : item.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Start dictation", "Cancel dictation", "Copy last dictation",
                                              "Try sending again", "---", "Sign in", "Settings", "Help", "---",
                                              "Quit Quorbell"}));
  // With nothing recorded, said or stored yet there is nothing to cancel, copy or send again, so
  // these three are greyed out.
  EXPECT_EQ(availability(), (std::map<std::string, bool>{{"Start dictation", true},
                                                        {"Cancel dictation", false},
                                                        {"Copy last dictation", false},
                                                        {"Try sending again", false},
                                                        {"Sign in", true},
                                                        {"Settings", true},
                                                        {"Help", true},
                                                        {"Quit Quorbell", true}}));
  // The settings' names are turned into dbusmenu's: "Ctrl" becomes "Control" and "KeyD" the small
  // letter "d".
  EXPECT_EQ(shortcut_of("Start dictation"), (std::vector<std::string>{"Control", "Shift", "d"}));
  EXPECT_EQ(shortcut_of("Cancel dictation"), (std::vector<std::string>{"Escape"}));
}

TEST_F(Tray, TheItemIsQuorbellWithAPictureFile) {
  EXPECT_EQ(item_text("Id"), "quorbell");
  EXPECT_EQ(item_text("Title"), "Quorbell");
  EXPECT_EQ(item_text("Category"), "ApplicationStatus");
  EXPECT_EQ(item_text("Status"), "Active");
  ASSERT_TRUE(eventually([] { return !item_text("IconName").empty(); }));
  // The icon name is used as the path of a picture file, so it has to be readable and decode as a
  // PNG.
  std::optional<std::string> png = read_file(item_text("IconName"));
  ASSERT_TRUE(png) << item_text("IconName");
  Expected<clipboard::RgbaImage> picture = clipboard::decode_png(std::span(reinterpret_cast<const uint8_t*>(png->data()), png->size()));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 158u) << "no GNOME here: the padded picture";
}

TEST_F(Tray, EachStateShowsItsTextsAndPicture) {
  struct Case {
    DictationState state;
    const char* toggle;
    bool toggle_enabled;
    bool cancel_enabled;
    // Expected in the item's Title property, which is where these tests read the state's text.
    const char* tooltip;
  };
  const Case cases[] = {
      {DictationState::Recording, "Stop and send", true, true, "Quorbell: listening"},
      {DictationState::Sending, "Sending...", false, false, "Quorbell: typing it out"},
      {DictationState::Done, "Start dictation", true, false, "Quorbell"},
      {DictationState::Idle, "Start dictation", true, false, "Quorbell"},
  };
  for (const Case& c : cases) {
    // Taken before the change, because the condition below wants a different icon name. Idle after
    // Done has the same texts, so there the new name alone shows that the change has arrived.
    std::string before = item_text("IconName");
    // From another thread, as the dictation controller does.
    off_main([&] { show_state_in_tray(c.state); });
    ASSERT_TRUE(eventually([&] {
      std::optional<MenuItem> toggle = entry(c.toggle);
      std::optional<MenuItem> cancel = entry("Cancel dictation");
      return toggle && toggle->enabled == c.toggle_enabled && cancel && cancel->enabled == c.cancel_enabled &&
             item_text("Title") == c.tooltip && item_text("IconName") != before;
    })) << state_word(c.state);
  }
}

TEST_F(Tray, AStateShownEarlierNeverCoversALaterOne) {
  // Many changes from many threads: the last one asked for is what stays.
  std::vector<std::thread> threads;
  // Even numbers ask for Sending and odd ones for Recording, in whatever order the threads happen
  // to run; the test expects nothing of their outcome.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] { show_state_in_tray(i % 2 ? DictationState::Recording : DictationState::Sending); });
  }
  // Joining on this thread would stop the main loop, and with it any work the threads hand over,
  // so each join waits on a thread of its own.
  for (auto& thread : threads) off_main([&] { thread.join(); });
  // Asked for after all eight have been joined, so it is certainly the last request and must win.
  off_main([] { show_state_in_tray(DictationState::Recording); });
  ASSERT_TRUE(eventually([] { return entry("Stop and send").has_value(); }));
  off_main([] { redraw_tray(); });  // a redraw keeps the state shown
  // Gives an older change that is still on its way time to show itself before the state is checked
  // once more.
  test::pump_until([] { return false; }, 300ms);
  EXPECT_TRUE(entry("Stop and send").has_value());
  EXPECT_EQ(item_text("Title"), "Quorbell: listening");
  // The tray is shared by the whole suite, so the test leaves it idle for the next one.
  off_main([] { show_state_in_tray(DictationState::Idle); });
  ASSERT_TRUE(eventually([] { return entry("Start dictation").has_value(); }));
}

TEST_F(Tray, RefreshFollowsTheAccountAndTheState) {
  // These three values change the menu's label and its two greyed entries. The test then calls
  // refresh_tray_menu itself and waits for the result.
  app_state().settings.with([](Settings& s) { s.account_email = "ada@example.com"; });
  app_state().last_transcript.set("hello");
  app_state().retry_recording.set(RetryRecording{{1, 2, 3}, "key"});
  off_main([] { refresh_tray_menu(); });
  ASSERT_TRUE(eventually([] {
    std::optional<MenuItem> account = entry("Account: ada@example.com");
    // A label missing from the map reads as false, so an unanswered menu keeps this wait going
    // instead of ending it.
    std::map<std::string, bool> enabled = availability();
    return account && enabled["Copy last dictation"] && enabled["Try sending again"];
  }));
  // Takes all three back, which checks the way down and leaves the signed-out menu for later
  // tests.
  app_state().settings.with([](Settings& s) { s.account_email.reset(); });
  app_state().last_transcript.set(std::nullopt);
  app_state().retry_recording.set(std::nullopt);
  off_main([] { refresh_tray_menu(); });
  ASSERT_TRUE(eventually([] {
    std::map<std::string, bool> enabled = availability();
    return entry("Sign in") && !enabled["Copy last dictation"] && !enabled["Try sending again"];
  }));
}

TEST_F(Tray, TheToggleShowsAChangedShortcut) {
  off_main([] { set_tray_toggle_accelerator("Alt+KeyQ"); });
  ASSERT_TRUE(eventually([] { return shortcut_of("Start dictation") == std::vector<std::string>{"Alt", "q"}; }));
  // Puts back the shortcut from start_tray, which other tests of the suite may read.
  off_main([] { set_tray_toggle_accelerator("Ctrl+Shift+KeyD"); });
  ASSERT_TRUE(eventually(
      [] { return shortcut_of("Start dictation") == std::vector<std::string>{"Control", "Shift", "d"}; }));
}

TEST_F(Tray, ClicksSendTheDictationCommands) {
  // Recording makes "Cancel dictation" available and names the toggle "Stop and send"; the stored
  // recording below does the same for "Try sending again". All three must be clickable before the
  // loop starts.
  off_main([] { show_state_in_tray(DictationState::Recording); });
  app_state().retry_recording.set(RetryRecording{{1}, "key"});
  off_main([] { refresh_tray_menu(); });
  ASSERT_TRUE(eventually([] { return entry("Stop and send") && availability()["Try sending again"]; }));
  for (auto [label, command] : {std::pair{"Stop and send", DictationCommand::Toggle},
                                {"Cancel dictation", DictationCommand::Cancel},
                                {"Try sending again", DictationCommand::Retry}}) {
    click(label);
    std::optional<DictationCommand> sent;
    // try_recv takes the command out of the queue, so the condition stores it in `sent`; otherwise
    // it would be gone when the next line compares it.
    ASSERT_TRUE(test::pump_until([&] { return (sent = test::sent_commands().try_recv()).has_value(); })) << label;
    EXPECT_EQ(*sent, command) << label;
  }
  app_state().retry_recording.set(std::nullopt);
  off_main([] { show_state_in_tray(DictationState::Idle); });
}

TEST_F(Tray, HelpOpensTheHelpPageAndSettingsTheWindow) {
  ::testing::internal::CaptureStderr();
  click("Help");
  // The wait ends at the first address opened, and the check wants that one alone, so no earlier
  // test of the suite may open one.
  ASSERT_TRUE(test::pump_until([] { return !backend_->opened_urls.get().empty(); }));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(backend_->opened_urls.get(), std::vector<std::string>{HELP_URL}) << "no browser here: the system's way";
  // Empties the list of windows opened before, so that the next one is the result of the click on
  // Settings.
  while (test::recording_app().opened_windows.try_recv()) {
  }
  click("Settings");
  std::optional<std::string> window;
  ASSERT_TRUE(test::pump_until([&] { return (window = test::recording_app().opened_windows.try_recv()).has_value(); }));
  EXPECT_EQ(*window, "settings.html#dictation");
}

// Last: it ends the (recorded) application.
TEST_F(Tray, ZQuitExitsWithZeroAndWritesNoSettings) {
  click("Quit Quorbell");
  ASSERT_TRUE(test::pump_until([] { return backend_->exit_code.get().has_value(); }));
  EXPECT_EQ(backend_->exit_code.get(), 0);
  // Earlier tests may have changed settings in memory, yet no file may have been written by the
  // time the application exits.
  EXPECT_FALSE(std::filesystem::exists(settings_path()));
}

// No StatusNotifierWatcher on the bus, as on GNOME without its AppIndicator extension. CTest
// runs this suite with G_DEBUG=fatal-criticals, so a GTK critical ends the program, on an X
// display and on a Wayland one: headless sway when the session has no display.
class TrayWithoutHost : public TrayPanel {
 protected:
  static void SetUpTestSuite() {
    // Only a session without any display gets its own compositor. The variables must be set before
    // start_tray, because GTK picks its backend when it starts.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
      sway_ = new testing::HeadlessSway();
      ::setenv("GDK_BACKEND", "wayland", 1);
      ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    }
    ASSERT_NO_FATAL_FAILURE(start_tray());
  }
  static void TearDownTestSuite() {
    delete watcher_;
    delete sway_;
  }

  // The item where the tray exports it on our own connection, which a panel would find
  // through the watcher.
  static ItemAddress exported_item() {
    // GLib shares one session connection per process, so this is the connection the tray uses and
    // its unique name is the item's service. The name is copied before the reference is given
    // back.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ItemAddress address{g_dbus_connection_get_unique_name(bus), "/StatusNotifierItem"};
    g_object_unref(bus);
    return address;
  }

  static bool watcher_on_bus() {
    // The question goes to the bus daemon, which answers whether or not there is a watcher. A
    // failed call counts as no owner.
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           g_variant_new("(s)", "org.kde.StatusNotifierWatcher"));
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply, "(b)", &owned);
    if (reply) g_variant_unref(reply);
    return owned;
  }

  // Shows `state` from another thread, as the dictation controller does, and waits until the
  // item at `at` carries the state's tooltip and a new picture.
  static bool shown(DictationState state, const std::string& tooltip, const ItemAddress& at) {
    // Done and Idle share one tooltip, so the icon name from before the change is needed to tell a
    // redraw from no change at all.
    std::string before = item_text("IconName", at);
    off_main([state] { show_state_in_tray(state); });
    return eventually([&] { return item_text("Title", at) == tooltip && item_text("IconName", at) != before; });
  }

  static inline testing::HeadlessSway* sway_ = nullptr;
};

TEST_F(TrayWithoutHost, EveryStateIsShownWithoutACritical) {
  // Holds only while no later test has started the watcher, so this test has to stay ahead of
  // them; they run in the order written here.
  ASSERT_FALSE(watcher_on_bus());
  const std::pair<DictationState, const char*> states[] = {
      {DictationState::Recording, "Quorbell: listening"}, {DictationState::Sending, "Quorbell: typing it out"},
      {DictationState::Done, "Quorbell"},                 {DictationState::Idle, "Quorbell"},
      {DictationState::Recording, "Quorbell: listening"}, {DictationState::Idle, "Quorbell"},
  };
  for (auto [state, tooltip] : states) EXPECT_TRUE(shown(state, tooltip, exported_item())) << state_word(state);
}

TEST_F(TrayWithoutHost, AWatcherStartedLaterListsTheItemAsItStands) {
  // The state is set while nobody is listening, so the watcher started next can only learn it from
  // the item itself.
  ASSERT_TRUE(shown(DictationState::Recording, "Quorbell: listening", exported_item()));
  ASSERT_NO_FATAL_FAILURE(start_watcher());
  ASSERT_TRUE(listed());
  EXPECT_EQ(item_text("Title"), "Quorbell: listening");
  ASSERT_TRUE(eventually([] { return menu().size() == 10; }));
  EXPECT_TRUE(entry("Stop and send").has_value());
  // From here on the item is reached through the watcher's list, no longer by its known address.
  EXPECT_TRUE(shown(DictationState::Idle, "Quorbell", item_address()));
  EXPECT_TRUE(entry("Start dictation").has_value());
  click("Start dictation");
  std::optional<DictationCommand> sent;
  ASSERT_TRUE(test::pump_until([&] { return (sent = test::sent_commands().try_recv()).has_value(); }, 5s));
  EXPECT_EQ(*sent, DictationCommand::Toggle);
}

// A panel restarted: its new watcher knows nothing of the item until told again.
TEST_F(TrayWithoutHost, ARestartedWatcherListsTheItemAgain) {
  // Relies on the watcher that the test before started; run alone, this test has none.
  ASSERT_TRUE(listed());
  delete watcher_;
  // Cleared at once, so that TearDownTestSuite does not delete the process twice if the wait below
  // fails.
  watcher_ = nullptr;
  // The old name has to leave the bus first, or start_watcher's wait could be met by the watcher
  // that is going away.
  ASSERT_TRUE(test::pump_until([] { return !watcher_on_bus(); }));
  ASSERT_NO_FATAL_FAILURE(start_watcher());
  ASSERT_TRUE(listed());
  EXPECT_EQ(item_address(), exported_item());
}

// A watcher that owns its name a while before it serves its object, as
// status-notifier-watcher does for a moment after it starts.
class TrayWithSlowWatcher : public TrayPanel {
 protected:
  // No watcher here: the test starts its own once the tray is already running.
  static void SetUpTestSuite() { ASSERT_NO_FATAL_FAILURE(start_tray()); }
  static void TearDownTestSuite() { delete watcher_; }
};

TEST_F(TrayWithSlowWatcher, TheItemIsListedOnceTheWatcherServes) {
  watcher_ = new test::ChildProcess({"/usr/bin/python3", QB_SOURCE_DIR "/tests/fakes/slow_watcher.py", "3"});
  // The name alone is not enough: until the object is served, item_address() gets no answer and
  // listed() keeps asking.
  ASSERT_TRUE(test::wait_for_bus_name("org.kde.StatusNotifierWatcher"));
  ASSERT_TRUE(listed());
  EXPECT_EQ(item_text("Id"), "quorbell");
}

}  // namespace
}  // namespace qb
