/*
 * Pins how a settings record is written as JSON, read back from JSON and kept on disk. The writer
 * and reader tests work on strings alone, and several feed the writer's output back into
 * parse_settings to show that the two agree. The file tests point XDG_CONFIG_HOME at a fresh
 * temporary folder, so settings_path() lands there, and compare the record, the log on stderr and
 * the files left behind. The test that depends on permissions loads and saves in a separate probe
 * process. The last test sets XDG_CONFIG_HOME and HOME itself and restores them after its loop.
 */
#include "app/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "base/files.h"
#include "base/json_parse.h"
#include "base/process.h"
#include "tests/support/deep_json.h"

namespace qb {
namespace {

// The text ends at the closing brace, with no newline after it. The array form read further down
// takes its elements in this same order, from device_id first to mic as the nineteenth.
const char* kDefaultsFile = R"({
  "device_id": "",
  "shortcut": "Ctrl+Space",
  "cancel_shortcut": "Escape",
  "copy_to_clipboard": false,
  "language": "unknown",
  "paste_with": "shift_insert",
  "paste_with_chosen": false,
  "sounds": true,
  "account_email": null,
  "account_name": null,
  "account_picture": null,
  "close_hint_shown": false,
  "low_time_warned": "",
  "setup_done": false,
  "start_at_login": true,
  "start_at_login_applied": false,
  "tray_shown": false,
  "mic_gains": {},
  "mic": null
})";

TEST(SettingsWriter, DefaultsGiveTheDocumentedFile) {
  // Compares the whole text, so a moved key, another indent or a final newline fails here.
  EXPECT_EQ(settings_to_pretty_json(Settings{}), kDefaultsFile);
}

TEST(SettingsWriter, GainsAndMicSpanSeveralLines) {
  Settings s;
  // Given in one order and expected in the other, because the writer puts the gains in order of
  // name. Both values are exact in binary, and 3.0f must keep its ".0" in the text.
  s.mic_gains = {{"USB Mic", 3.0f}, {"Built-in", 0.5f}};
  // The quotes and the line break in the label check that escaping also works inside a nested
  // object.
  s.mic = MicChoice{"pulseaudio:alsa_input.usb", "USB \"Mic\"\n"};
  std::string text = settings_to_pretty_json(s);
  EXPECT_NE(text.find("  \"mic_gains\": {\n    \"Built-in\": 0.5,\n    \"USB Mic\": 3.0\n  },\n"),
            std::string::npos)
      << text;
  // The two closing braces with no comma between them show that mic is the last member of the
  // record.
  EXPECT_NE(text.find("  \"mic\": {\n    \"id\": \"pulseaudio:alsa_input.usb\",\n"
                      "    \"label\": \"USB \\\"Mic\\\"\\n\"\n  }\n}"),
            std::string::npos)
      << text;
  EXPECT_EQ(parse_settings(text), s);
}

TEST(SettingsWriter, CompactFormHasNoWhiteSpace) {
  std::string text = settings_to_compact_json(Settings{});
  // With a start position of 0, rfind can match only at the very beginning, so this is a "starts
  // with" test.
  EXPECT_EQ(text.rfind("{\"device_id\":\"\",\"shortcut\":\"Ctrl+Space\"", 0), 0u);
  EXPECT_TRUE(text.ends_with(",\"mic_gains\":{},\"mic\":null}")) << text;
  // Holds for the defaults because none of their values contains a space; the writer would keep
  // one inside a string.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
}

TEST(SettingsWriter, EscapesControlCharacters) {
  Settings s;
  s.low_time_warned = std::string("a\x01\tb\\", 5);
  EXPECT_NE(settings_to_compact_json(s).find(R"("low_time_warned":"a\u0001\tb\\")"),
            std::string::npos);
  EXPECT_EQ(parse_settings(settings_to_compact_json(s)), s);
}

// Each field away from its default on its own: the record changes under that field's key
// alone, and the key reads back into that field.
TEST(SettingsFields, EachFieldHasItsOwnKey) {
  // The value is JSON text and serves both directions: parsed, it goes into the expected document,
  // and pasted into a one-key object, it is the reader's input. The change sets the same value on
  // the record directly.
  struct Case {
    const char* key;
    const char* value;
    void (*change)(Settings&);
  };
  // A new field needs a row here, because the loop knows only the fields listed. The gain of 1.5
  // is exact in binary, so the float that was written and the number parsed from the row compare
  // equal.
  const Case cases[] = {
      {"device_id", R"("d")", [](Settings& s) { s.device_id = "d"; }},
      {"shortcut", R"("Alt+KeyS")", [](Settings& s) { s.shortcut = "Alt+KeyS"; }},
      {"cancel_shortcut", R"("F2")", [](Settings& s) { s.cancel_shortcut = "F2"; }},
      {"copy_to_clipboard", "true", [](Settings& s) { s.copy_to_clipboard = true; }},
      {"language", R"("fr")", [](Settings& s) { s.language = "fr"; }},
      {"paste_with", R"("ctrl_v")", [](Settings& s) { s.paste_with = "ctrl_v"; }},
      {"paste_with_chosen", "true", [](Settings& s) { s.paste_with_chosen = true; }},
      {"sounds", "false", [](Settings& s) { s.sounds = false; }},
      {"account_email", R"("a@b.c")", [](Settings& s) { s.account_email = "a@b.c"; }},
      {"account_name", R"("Ann")", [](Settings& s) { s.account_name = "Ann"; }},
      {"account_picture", R"("p.png")", [](Settings& s) { s.account_picture = "p.png"; }},
      {"close_hint_shown", "true", [](Settings& s) { s.close_hint_shown = true; }},
      {"low_time_warned", R"("2024-05")", [](Settings& s) { s.low_time_warned = "2024-05"; }},
      {"setup_done", "true", [](Settings& s) { s.setup_done = true; }},
      {"start_at_login", "false", [](Settings& s) { s.start_at_login = false; }},
      {"start_at_login_applied", "true", [](Settings& s) { s.start_at_login_applied = true; }},
      {"tray_shown", "true", [](Settings& s) { s.tray_shown = true; }},
      {"mic_gains", R"({"m":1.5})", [](Settings& s) { s.mic_gains = {{"m", 1.5f}}; }},
      {"mic", R"({"id":"alsa:hw","label":"Desk"})", [](Settings& s) { s.mic = MicChoice{"alsa:hw", "Desk"}; }},
  };
  // Comparing parsed documents leaves key order and white space out of it; the exact text is
  // checked by the writer tests above.
  const auto defaults = nlohmann::json::parse(settings_to_compact_json(Settings{}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Settings changed;
    c.change(changed);
    auto want = defaults;
    // Replaces a member that the defaults already have. A key the writer does not use would be
    // added as a twentieth member instead, and the comparison would fail.
    want[c.key] = nlohmann::json::parse(c.value);
    EXPECT_EQ(nlohmann::json::parse(settings_to_compact_json(changed)), want);
    // The object holds one key, so the other fields must come from the defaults. Comparing the
    // whole record also catches a value that lands in a second field.
    EXPECT_EQ(parse_settings(std::string("{\"") + c.key + "\": " + c.value + "}"), changed);
  }
}

// One text for parse_settings. Rows with ok false carry a null expect, since there is then no
// record to look at.
struct ParseCase {
  const char* name;
  const char* text;
  bool ok;
  void (*expect)(const Settings&);
};

void defaults(const Settings& s) { EXPECT_EQ(s, Settings{}); }

// The rows fix where the reader is lenient and where one fault fails the whole record. An unknown
// key is skipped, yet its value must still be valid JSON. A repeated field fails, while a repeated
// name inside mic_gains keeps the later value. White space may follow the record, but no other
// text may. In the array of twenty, the first nineteen elements match the fields in order and the
// last is one too many.
const ParseCase kParseCases[] = {
    {"empty object", "{}", true, defaults},
    {"empty array", "[]", true, defaults},
    {"trailing white space", "{} \n\t\r\n", true, defaults},
    {"only sounds", R"({"sounds": false})", true,
     [](const Settings& s) {
       // Starts from the defaults and compares the whole record, so this also shows that the
       // absent keys kept their default values.
       Settings want;
       want.sounds = false;
       EXPECT_EQ(s, want);
     }},
    {"array of two", R"(["id", "Ctrl+Shift+KeyD"])", true,
     [](const Settings& s) {
       // An array fills the fields by position, and those past its end keep their defaults: two
       // elements set device_id and shortcut, and cancel_shortcut stays "Escape".
       EXPECT_EQ(s.device_id, "id");
       EXPECT_EQ(s.shortcut, "Ctrl+Shift+KeyD");
       EXPECT_EQ(s.cancel_shortcut, "Escape");
     }},
    {"unknown nested key skipped", R"({"extra": [1, {"a": [null]}], "language": "de"})", true,
     [](const Settings& s) { EXPECT_EQ(s.language, "de"); }},
    {"unknown key repeated inside its value", R"({"extra": {"a": 1, "a": 2}})", true, defaults},
    {"mic empty object", R"({"mic": {}})", true,
     [](const Settings& s) { EXPECT_EQ(s.mic, MicChoice{}); }},
    {"mic one element", R"({"mic": ["alsa:hw"]})", true,
     [](const Settings& s) { EXPECT_EQ(s.mic, (MicChoice{"alsa:hw", ""})); }},
    {"mic null", R"({"mic": null})", true, [](const Settings& s) { EXPECT_FALSE(s.mic); }},
    {"integer gain", R"({"mic_gains": {"m": 3}})", true,
     [](const Settings& s) { EXPECT_EQ(s.mic_gains.at("m"), 3.0f); }},
    {"repeated gain keeps the later", R"({"mic_gains": {"m": 1, "m": 2.5}})", true,
     [](const Settings& s) { EXPECT_EQ(s.mic_gains.at("m"), 2.5f); }},
    {"gain beyond f32 dropped alone", R"({"mic_gains": {"big": 1e39, "ok": 2}, "sounds": false})",
     true,
     [](const Settings& s) {
       // 1e39 is above the largest float, about 3.4e38, so that entry alone is left out and its
       // neighbours are read. The later row with 1e400 is beyond a double as well, about 1.8e308,
       // and there the whole record fails.
       EXPECT_EQ(s.mic_gains.size(), 1u);
       EXPECT_EQ(s.mic_gains.at("ok"), 2.0f);
       EXPECT_FALSE(s.sounds);
     }},
    {"any device id kept", R"({"device_id": "not a uuid"})", true,
     [](const Settings& s) { EXPECT_EQ(s.device_id, "not a uuid"); }},
    {"empty text", "", false, nullptr},
    {"white space only", "  \n", false, nullptr},
    {"truncated", R"({"sounds": tr)", false, nullptr},
    {"byte-order mark", "\xEF\xBB\xBF{}", false, nullptr},
    {"string record", R"("x")", false, nullptr},
    {"null record", "null", false, nullptr},
    {"number record", "3", false, nullptr},
    {"text after the record", "{} x", false, nullptr},
    {"second record", "{}{}", false, nullptr},
    {"sounds as text", R"({"sounds": "false"})", false, nullptr},
    {"sounds twice", R"({"sounds": true, "sounds": false})", false, nullptr},
    {"unknown key with broken value", R"({"extra": [1,]})", false, nullptr},
    {"gain null", R"({"mic_gains": {"m": null}})", false, nullptr},
    {"gains as array", R"({"mic_gains": [1]})", false, nullptr},
    {"gain beyond f64", R"({"mic_gains": {"m": 1e400}})", false, nullptr},
    {"mic repeated key", R"({"mic": {"id": "a", "id": "b"}})", false, nullptr},
    {"mic three elements", R"({"mic": ["a", "b", "c"]})", false, nullptr},
    {"mic as text", R"({"mic": "alsa:hw"})", false, nullptr},
    {"account as number", R"({"account_email": 5})", false, nullptr},
    {"array of twenty", "[\"\",\"\",\"\",false,\"\",\"\",false,true,null,null,null,false,\"\","
                        "false,true,false,false,{},null,1]",
     false, nullptr},
    {"huge integer as a field", R"({"sounds": 123456789012345678901234567890})", false, nullptr},
};

TEST(SettingsReader, Cases) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_settings(c.text);
    // Fatal on purpose: going on after a mismatch could dereference an empty result below. It also
    // ends the test, so the rows after a failing one do not run.
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (c.expect) c.expect(*parsed);
  }
}

TEST(SettingsReader, RepeatedKeyInArrayFormMicFails) {
  // Nineteen elements in field order, with mic last as an object that has the key id twice.
  std::string text = R"(["","","",false,"","",false,true,null,null,null,false,"",false,true,)"
                     R"(false,false,{},{"id":"a","id":"b"}])";
  EXPECT_FALSE(parse_settings(text));
  // Replaces the 8 characters of the second id member with a label. The same array then parses,
  // which shows that the repeated key was the reason for the failure and not the array form.
  text.replace(text.find(R"("id":"b")"), 8, R"("label":"b")");
  EXPECT_EQ(parse_settings(text)->mic, (MicChoice{"a", "b"}));
}

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate processes
    // out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("qb-settings-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left, so that each test
    // starts empty.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    // An unset variable is stored as "" and comes back empty rather than unset; app_config_dir
    // treats both alike, as the ConfigDir cases show.
    old_ = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::string old_;
};

TEST_F(SettingsFile, SaveThenLoadRoundTrips) {
  Settings s;
  s.device_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  s.mic_gains = {{"Mic", 1.25f}};
  // The program's folder does not exist yet, so this also shows that save_settings creates it.
  ASSERT_TRUE(save_settings(s));
  EXPECT_EQ(app_config_dir(), (dir_ / "quorbell-desktop").string());
  EXPECT_EQ(load_settings(), s);
  EXPECT_FALSE(std::filesystem::exists(settings_path() + ".bad"));
}

// The line that tells where an unusable settings.json went.
std::string kept_aside_line(const std::string& reason) {
  return "[quorbell] settings: " + settings_path() + " cannot be used (" + reason +
         "); kept as settings.json.bad, running on defaults\n";
}

std::string left_untouched_line(const std::string& reason, const std::string& rename_error) {
  // Takes two reasons: why the file cannot be used, and the system's words for why the rename
  // failed, such as "Permission denied".
  return "[quorbell] settings: " + settings_path() + " cannot be used (" + reason +
         ") and cannot be set aside (" + rename_error +
         "); left untouched, running on defaults without saving\n";
}

TEST_F(SettingsFile, UnreadableFileIsKeptAsideAndDefaultsLoad) {
  std::filesystem::create_directories(app_config_dir());
  // The byte 0xff never occurs in UTF-8 and stands where a value should, so the text cannot be
  // parsed. Reading it back below shows that the bytes were kept unaltered.
  ASSERT_TRUE(write_file_atomic(settings_path(), "{\"sounds\": \xff}", 0644));
  testing::internal::CaptureStderr();
  EXPECT_EQ(load_settings(), Settings{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kept_aside_line("not valid settings"));
  EXPECT_EQ(read_file(settings_path() + ".bad"), "{\"sounds\": \xff}");
  EXPECT_FALSE(std::filesystem::exists(settings_path()));
}

// A member nested as deep as any JSON the program reads is an unknown member like any other;
// deeper, the file is unreadable and goes aside, and the start runs on defaults.
TEST_F(SettingsFile, AFileNestedDeeperThanTheLimitIsKeptAside) {
  std::filesystem::create_directories(app_config_dir());
  // The last depth allowed, the first one refused, and one so deep that recursion without a limit
  // could exhaust the stack.
  for (const size_t depth : {kJsonDepthLimit, kJsonDepthLimit + 1, size_t{100000}}) {
    SCOPED_TRACE(depth);
    // Removes the copy set aside in the round before, so the check below can find only this
    // round's file.
    std::filesystem::remove(settings_path() + ".bad");
    // The record's own object is one level, so depth - 1 arrays inside it give exactly the wanted
    // depth.
    const std::string text = R"({"sounds": false, "extra": )" + test::nested_arrays(depth - 1) + "}";
    ASSERT_TRUE(write_file_atomic(settings_path(), text, 0644));
    testing::internal::CaptureStderr();
    const Settings loaded = load_settings();
    const std::string log = testing::internal::GetCapturedStderr();
    if (depth <= kJsonDepthLimit) {
      // The default for sounds is true, so false shows that the file was really read and its deep
      // member skipped.
      EXPECT_FALSE(loaded.sounds);
      EXPECT_EQ(log, "");
    } else {
      EXPECT_EQ(loaded, Settings{});
      EXPECT_EQ(log, kept_aside_line("not valid settings"));
      EXPECT_EQ(read_file(settings_path() + ".bad"), text);
    }
  }
}

TEST_F(SettingsFile, MissingFileGivesDefaultsWithoutBadCopy) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(load_settings(), Settings{});
  // A missing file is not an error: nothing is logged, unlike for a file that is there but cannot
  // be used.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(settings_path() + ".bad"));
}

TEST_F(SettingsFile, RecordOfExactlyOneMebibyteIsRead) {
  std::string text = R"({"sounds": false})";
  // Pads the record with spaces to 1,048,576 bytes, which the reader accepts as trailing white
  // space. The limit therefore includes this size; a case further down goes 17 bytes past it and
  // is refused.
  text.resize(1 << 20, ' ');
  std::filesystem::create_directories(app_config_dir());
  ASSERT_TRUE(write_file_atomic(settings_path(), text, 0644));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(load_settings().sounds);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(settings_path() + ".bad"));
}

// Loading and then saving in a process of its own (tests/app/settings_probe.cpp), as an
// ordinary user: root reads every file and renames in every folder, so when the tests run as
// root the probe runs as "nobody". A probe that blocks or reads without end is killed soon,
// before it takes much memory.
class SettingsFileAsUser : public SettingsFile {
 protected:
  // The effective user id is what the kernel's permission checks go by, not the real one.
  static bool as_root() { return ::geteuid() == 0; }

  // Hands the configuration folder to the probe's user, writable for it or not.
  void give_folder(bool writable) {
    // Call this after the file is in place, because a folder without write permission takes no new
    // entries from an ordinary user.
    const std::filesystem::path folder = app_config_dir();
    // Makes the probe's user the owner, so that the owner permissions set below are the ones that
    // apply to it. The numbers must match those given to setpriv in run_probe.
    if (as_root()) {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    using std::filesystem::perms;
    // Without write permission the folder can still be listed and entered, so the probe can
    // examine settings.json but can neither rename it nor create a file beside it.
    std::filesystem::permissions(folder, writable ? perms::owner_all : perms::owner_read | perms::owner_exec);
  }

  // The probe's two lines of output, with what it logged.
  struct ProbeRun {
    std::string out;
    std::string err;
  };
  ProbeRun run_probe() {
    std::vector<std::string> argv = {QB_SETTINGS_PROBE};
    // Put in front, so setpriv drops to the other user and then starts the probe. Clearing the
    // groups matters because root's extra groups could still grant access.
    if (as_root()) argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    // Opening a FIFO for reading blocks while it has no writer, so a load that did this would run
    // into the timeout.
    ProgramRun run{.argv = argv, .timeout = std::chrono::seconds(5)};
    ProgramResult result = run_program(run);
    // The probe exits with 0 whether or not the save worked, so a failure here means that it did
    // not start, crashed or ran out of time.
    EXPECT_TRUE(result.succeeded()) << describe_failure(result, run) << "\n" << result.err;
    // Writable again for the checks and the cleaning up, whoever the test runs as.
    std::filesystem::permissions(app_config_dir(), std::filesystem::perms::owner_all);
    return {result.out, result.err};
  }

  // What tells one file from another and a changed file from the same one: a rename keeps
  // all of it, a write or a replacement does not.
  static auto identity(const std::string& path) {
    // lstat looks at a link itself and not at its target, so the link to /dev/zero can be compared
    // as well.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    // The mode includes the file type. The change time is left out, because a rename may update
    // it.
    return std::tuple(info.st_dev, info.st_ino, info.st_mode, info.st_size, info.st_mtim.tv_sec,
                      info.st_mtim.tv_nsec);
  }

  // The device id of the record saved at `path`, or a note on why there is none. Opens only
  // a regular file: what stays at `path` after a failed rename may be a FIFO.
  static std::string saved_device_id(const std::string& path) {
    // symlink_status does not follow links, so a link to /dev/zero counts as no file and is not
    // read without end.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) return "(not a file)";
    // A file that cannot be read becomes an empty text, which does not parse, and so ends as "(no
    // record)".
    std::optional<Settings> saved = parse_settings(read_file(path).value_or(""));
    return saved ? saved->device_id : "(no record)";
  }

  // A set, because the order in which a folder is listed is not fixed.
  static std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
};

// What is not a regular file of at most 1 MiB, or may not be read, gives the defaults at
// once and is renamed aside as it is, unread; the defaults are then saved in its place. When
// even the rename is refused, the file stays as it was and no save of the run writes.
TEST_F(SettingsFileAsUser, UnusableFileIsRenamedAsideOrLeftAloneWithoutSaving) {
  // One unusable file and what the probe must report about it. Whether rename_error is null
  // decides which of the two outcomes below is checked.
  struct Case {
    const char* name;
    void (*make)(const std::string& path);  // puts the unusable file at `path`
    bool folder_writable;
    const char* reason;
    const char* rename_error;  // none when the rename succeeds
  };
  const auto fifo = [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); };
  const auto unreadable = [](const std::string& path) {
    // The record inside is valid and differs from the defaults, so reading it despite the
    // permissions would show in the record that the probe prints.
    ASSERT_TRUE(write_file_atomic(path, R"({"sounds": false})", 0000));
  };
  const Case cases[] = {
      {"a FIFO", fifo, true, "not a regular file", nullptr},
      {"a link to /dev/zero",
       [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); }, true,
       "not a regular file", nullptr},
      {"a folder", [](const std::string& path) { std::filesystem::create_directory(path); }, true,
       "not a regular file", nullptr},
      {"a record past 1 MiB",
       [](const std::string& path) {
         // A valid record followed by 1 MiB of spaces, 17 bytes over the limit, so its size is the
         // sole reason to turn it away.
         ASSERT_TRUE(write_file_atomic(path, R"({"sounds": false})" + std::string(1 << 20, ' '), 0644));
       },
       true, "too large", nullptr},
      {"no read permission", unreadable, true, "Permission denied", nullptr},
      {"a FIFO in a folder the user cannot write", fifo, false, "not a regular file",
       "Permission denied"},
      {"no read permission in a folder the user cannot write", unreadable, false,
       "Permission denied", "Permission denied"},
      {"damaged, with a folder named settings.json.bad",
       [](const std::string& path) {
         // The folder is writable and the file readable, but a file cannot be renamed over a
         // folder. The rename thus fails for a reason other than permissions.
         ASSERT_TRUE(write_file_atomic(path, R"({"sounds": fals)", 0644));
         std::filesystem::create_directory(path + ".bad");
       },
       true, "not valid settings", "Is a directory"},
  };
  const std::string defaults = settings_to_compact_json(Settings{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = settings_path();
    // Needed in each round, since the end of the round before removes the whole folder.
    std::filesystem::create_directories(app_config_dir());
    // An ASSERT inside make leaves only that function, so this wrapper is what ends the test when
    // the file could not be made.
    ASSERT_NO_FATAL_FAILURE(c.make(path));
    // Both snapshots come before the probe runs, as they are the state that it is compared with.
    const auto original = identity(path);
    const std::set<std::string> names = names_in(app_config_dir());
    give_folder(c.folder_writable);

    ProbeRun probe = run_probe();
    if (!c.rename_error) {
      EXPECT_EQ(probe.out, defaults + "\nsaved\n");
      EXPECT_EQ(probe.err, kept_aside_line(c.reason));
      // The same inode, size and times under the new name show a rename and not a copy.
      EXPECT_EQ(identity(path + ".bad"), original);
      // The new file holds the record that the probe changed after loading, so saving works again
      // once the unusable file is out of the way.
      EXPECT_EQ(saved_device_id(path), "changed by the probe");
    } else {
      // In the case with the folder named settings.json.bad, the configuration folder is writable
      // and a save could succeed. "not saved" there shows that the failed load itself stops later
      // saves in the process.
      EXPECT_EQ(probe.out, defaults + "\nnot saved\n");
      EXPECT_EQ(probe.err, left_untouched_line(c.reason, c.rename_error));
      EXPECT_EQ(identity(path), original);
      // The same names as before mean that no temporary file and no new copy was left behind.
      EXPECT_EQ(names_in(app_config_dir()), names);
    }
    std::filesystem::remove_all(app_config_dir());
  }
}

TEST_F(SettingsFile, FailedSaveReportsFailure) {
  std::filesystem::create_directories(dir_);
  // A regular file stands where the program's folder should be, so the folder cannot be created
  // and the save has no place to write.
  ASSERT_TRUE(write_file_atomic((dir_ / "quorbell-desktop").string(), "a file in the way", 0644));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(save_settings(Settings{}));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[quorbell] settings: "),
            std::string::npos);
}

TEST(ConfigDir, FollowsTheEnvironment) {
  // XDG_CONFIG_HOME counts only when it is an absolute path. Relative, empty or unset, it gives
  // way to .config under HOME, and a slash at the end of HOME is not doubled.
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;
  } cases[] = {
      {"/x/conf", "/h", "/x/conf/quorbell-desktop"},
      {"relative", "/h", "/h/.config/quorbell-desktop"},
      {"", "/h", "/h/.config/quorbell-desktop"},
      {nullptr, "/h/", "/h/.config/quorbell-desktop"},
  };
  std::string old_xdg = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const auto& c : cases) {
    // A null entry stands for an unset variable, which is a different case from an empty one.
    if (c.xdg) setenv("XDG_CONFIG_HOME", c.xdg, 1); else unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", c.home, 1);
    // EXPECT and not ASSERT, so that a mismatch still reaches the lines that restore the
    // environment after the loop.
    EXPECT_EQ(app_config_dir(), c.want);
    EXPECT_EQ(session_path(), std::string(c.want) + "/session");
  }
  setenv("XDG_CONFIG_HOME", old_xdg.c_str(), 1);
  setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
}  // namespace qb
