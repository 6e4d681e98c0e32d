// The microphone tools on a real PulseAudio server with several microphones: one hears a
// spoken sentence, one hears nothing, one is muted. Run inside the session harness (--pulse).
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "base/json_text.h"
#include "base/process.h"
#include "mic/mic_check.h"
#include "mic/mic_finder.h"
#include "mic/mic_info.h"
#include "tests/mic/mic_tools_fakes.h"
#include "tests/mic/virtual_mics.h"
#include "tests/support/background_jobs.h"
#include "tests/support/tool_path.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using test::EventRecorder;
using test::VirtualMic;

// Each test gets fresh tools, an empty recorder and three virtual microphones, while the server
// behind them outlives the test. The speaking thread reads the recorder and one of the
// microphones, so TearDown has to end it, and wait for background jobs, before the members are
// destroyed.
class MicToolsOnPulseAudio : public ::testing::Test {
 protected:
  // Runs once for the suite: the sentence is synthesised a single time and each test that speaks
  // plays the same file.
  static void SetUpTestSuite() {
    const char* dir = std::getenv("QB_SESSION_DIR");
    // The assertion returns from this function, so a missing variable never reaches the string
    // construction below, which must not be given a null pointer.
    ASSERT_NE(dir, nullptr) << "needs the session harness with --pulse";
    sentence_ = std::string(dir) + "/sentence.wav";
    qb::testing::run_command("/usr/bin/flite -voice slt -t 'the weather is nice today and the sun is shining' -o " +
                             sentence_);
  }

  void SetUp() override {
    tools.link("pactl", "/usr/bin/pactl");  // no wpctl: this server is PulseAudio's own
    // The default source and the remembered silent microphone are not fixture members, and tests
    // change both, so each test starts by putting them back.
    qb::testing::run_command("/usr/bin/pactl set-default-source virt_mic");
    set_silent_mic(std::nullopt);
  }
  void TearDown() override {
    // Tests that never speak leave the thread unjoinable. Otherwise the join comes first, since
    // destroying a joinable std::thread ends the program. If the awaited event never comes, the
    // thread gives up after the recorder's default 10 seconds, so this does not hang on it.
    if (speaker.joinable()) speaker.join();
    test::wait_for_background_jobs();
  }

  // Plays the sentence into the microphone once `ready` was sent.
  void speak_into(const VirtualMic& mic, std::string_view ready) {
    // The microphone is held by reference and the event name as a view, so both must outlive the
    // thread: callers pass fixture members and string literals. Waiting for the event keeps the
    // sentence from playing before anything listens.
    speaker = std::thread([this, &mic, ready] {
      if (recorder.wait_for(ready)) mic.play(sentence_);
    });
  }

  // Starts from the process's own environment, so the finder meets the real server, and changes
  // only the debug lines.
  FinderEnvironment finder_environment() {
    FinderEnvironment env = process_finder_environment();
    env.debug_lines = false;
    return env;
  }

  // Static because SetUpTestSuite, which fills it, runs without a fixture object.
  static inline std::string sentence_;
  test::ToolPath tools;
  EventRecorder recorder;
  std::thread speaker;
  VirtualMic speech{"speech_mic", "Speech"};
  VirtualMic quiet{"quiet_mic", "Quiet"};
  VirtualMic muted{"muted_mic", "Muted"};
};

// The user speaks into a microphone other than the current one, with a muted one also in the list,
// so the finder must answer with a change.
TEST_F(MicToolsOnPulseAudio, TheFinderFindsTheMicrophoneThatHearsTheUser) {
  muted.set_muted(true);
  speak_into(speech, "micfind-wave");
  // fetch_add returns the old value, so adding 1 gives the number the counter now holds: from 4
  // the counter goes to 5 and this run is generation 5.
  const uint64_t generation = MIC_FIND_GENERATION.fetch_add(1) + 1;
  // Runs on the test's own thread, so the events can be checked straight afterwards without
  // waiting.
  run_mic_finder(finder_environment(), recorder.sink(), quiet.id(), std::nullopt, generation, 15000);

  const shell::Json mics = recorder.first("micfind-mics");
  EXPECT_EQ(mics["current"], quiet.id());
  std::vector<std::string> ids;
  for (const auto& mic : mics["mics"]) ids.push_back(mic["id"]);
  // The default source virt_mic leads the list, although the current microphone is another one;
  // the others follow in the order in which the fixture declares them.
  EXPECT_EQ(ids, (std::vector<std::string>{"pulseaudio:virt_mic", speech.id(), quiet.id(), muted.id()}));
  EXPECT_EQ(recorder.first("micfind-result").dump(), R"({"id":"pulseaudio:speech_mic","status":"found"})");
}

// Speaks into the very microphone passed as current, so the status has to be "same" where the test
// above gets "found".
TEST_F(MicToolsOnPulseAudio, TheFinderKeepsTheCurrentMicrophoneWhenItHearsTheUser) {
  speak_into(speech, "micfind-wave");
  const uint64_t generation = MIC_FIND_GENERATION.fetch_add(1) + 1;
  run_mic_finder(finder_environment(), recorder.sink(), speech.id(), std::nullopt, generation, 15000);
  EXPECT_EQ(recorder.first("micfind-result").dump(), R"({"id":"pulseaudio:speech_mic","status":"same"})");
  EXPECT_GT(recorder.count("micfind-wave"), 5u);
}

TEST_F(MicToolsOnPulseAudio, TheCheckFindsAMutedDefaultMicrophoneSilent) {
  muted.make_default();
  muted.set_muted(true);
  auto [stop, stop_in] = make_channel<MicCheckStop>();
  const auto began = std::chrono::steady_clock::now();
  run_mic_check(process_mic_check_environment(recorder.sink()), std::move(stop_in));
  // Silence may only be declared after listening for a while, so an answer in under 1.5 seconds
  // fails.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1500ms);
  // The check records through the default device, named as its host names it.
  const std::string name = recorder.first("mic-check")["mic"];
  // The expected texts below are built from this name, and an empty one would make the comparison
  // meaningless.
  ASSERT_FALSE(name.empty());
  // Only waves are filtered out, so this pins the whole remaining sequence: one "checking", one
  // result, then the cleared problem.
  EXPECT_EQ(recorder.without_waves(),
            (std::vector<std::string>{
                R"(mic-check {"mic":)" + json_quote(name) + R"(,"phase":"checking"})",
                R"(mic-result {"kind":"silent","mic":)" + json_quote(name) + R"(,"text":"No sound came from )" +
                    name + R"(. Turn it on in your sound settings.","title":"Your microphone is muted"})",
                "mic-problem null"}));
  // The check also leaves the name behind as the silent microphone, which outlasts its events.
  EXPECT_EQ(silent_mic(), name);

  // The check's name comes from the host and may differ from "Muted", the name mic_info_task
  // reports, so the test stores that one itself before asking for the problem.
  set_silent_mic("Muted");
  EXPECT_EQ(mic_info_task().dump(),
            R"({"found":true,"muted":true,"name":"Muted","problem":{"kind":"Silent","text":"No sound came from Muted. Turn it on in your sound settings.","title":"Your microphone is muted"},"volume":100.0})");
}

TEST_F(MicToolsOnPulseAudio, TheCheckHearsASpokenSentence) {
  speech.make_default();
  // Plants an earlier silent finding, so that the empty value expected at the end shows that a
  // good check clears it.
  set_silent_mic("Speech");
  speak_into(speech, "mic-check");
  auto [stop, stop_in] = make_channel<MicCheckStop>();
  run_mic_check(process_mic_check_environment(recorder.sink()), std::move(stop_in));
  const std::vector<std::string> sent = recorder.without_waves();
  ASSERT_GE(sent.size(), 3u);
  const std::string name = recorder.first("mic-check")["mic"];
  // Only the last two events are fixed, the result and then the cleared problem; the number of
  // events before them is left open, hence the index from the end.
  EXPECT_EQ(sent[sent.size() - 2],
            R"(mic-result {"kind":"good","mic":)" + json_quote(name) + R"(,"text":"","title":""})");
  EXPECT_EQ(sent.back(), "mic-problem null");
  EXPECT_EQ(silent_mic(), std::nullopt);
  EXPECT_GT(recorder.count("mic-wave"), 10u);
}

TEST_F(MicToolsOnPulseAudio, TheCheckBringsAnAmplifiedDefaultMicrophoneDownToFullScale) {
  quiet.make_default();
  quiet.set_volume("150%");
  // Must hold before the check starts: if the level were already 1.0, the loop below would succeed
  // without the check having done anything.
  ASSERT_EQ(read_input_level().volume, 1.5f);
  // Unlike run_mic_check, this returns while the check goes on, so the test can watch the level
  // meanwhile. TearDown waits for the work left in the background.
  start_mic_check(process_mic_check_environment(recorder.sink()));
  ASSERT_TRUE(recorder.wait_for("mic-check"));
  std::optional<float> volume;
  // The volume starts empty, which differs from 1.0, so at least one reading is made. The loop
  // ends at the first reading of 1.0 or after 300 rounds, at least 3 seconds.
  for (int i = 0; i < 300 && volume != 1.0f; ++i) {
    std::this_thread::sleep_for(10ms);
    volume = read_input_level().volume;
  }
  // Ends the check before the comparison, so that it is told to stop whether or not the level came
  // down.
  mic_check_stop();
  EXPECT_EQ(volume, 1.0f);
}

TEST_F(MicToolsOnPulseAudio, TheTerminalRunPrintsItsFindingsAsJson) {
  speech.make_default();
  // The fixture's recorder gets no events from another process, so this thread waits until the
  // microphone is being recorded. It must be a thread because run_program holds the test until the
  // program ends.
  std::thread speaker_now([this] {
    if (speech.wait_until_recorded()) speech.play(sentence_);  // once the program listens
  });
  ProgramResult run = run_program({.argv = {QB_PROGRAM, "--mic-find-test", "+10"},
                                   .env = environment_with({{"QRB_MICFIND_DEBUG", "1"}}),
                                   .timeout = 30s});
  // Joined before the first assertion: a failed ASSERT returns from the test, and a thread still
  // joinable then would end the whole process.
  speaker_now.join();
  ASSERT_TRUE(run.succeeded()) << run.err;
  std::istringstream lines(run.out);
  std::string first, last, extra;
  ASSERT_TRUE(std::getline(lines, first) && std::getline(lines, last));
  // Standard output holds exactly two lines, the list and the finding; a third one fails here.
  EXPECT_FALSE(std::getline(lines, extra));

  const shell::Json listed = shell::Json::parse(first);
  EXPECT_EQ(json_compact(listed), first);  // compact, keys in ascending order
  EXPECT_EQ(listed["current"], speech.id());
  EXPECT_EQ(listed["mics"].size(), 4u);
  const shell::Json found = shell::Json::parse(last);
  EXPECT_EQ(json_compact(found), last);
  EXPECT_EQ(found["status"], "same") << run.err;
  EXPECT_EQ(found["id"], speech.id());
  EXPECT_GT(found["waves"].get<int>(), 5);
  // The time taken depends on the machine, so only its type is checked.
  EXPECT_TRUE(found["ms"].is_number_unsigned());

  // One statistics line per device, in list order.
  std::istringstream errors(run.err);
  std::vector<std::string> ids;
  for (std::string line; std::getline(errors, line);) {
    if (!line.starts_with("[micfind] ")) continue;
    // The prefix "[micfind] " is 10 characters long, so the id runs from position 10 to the next
    // space: "[micfind] pulseaudio:speech_mic rate=48000" gives "pulseaudio:speech_mic".
    ids.push_back(line.substr(10, line.find(' ', 10) - 10));
    EXPECT_NE(line.find(" rate=48000 got="), std::string::npos) << line;
  }
  // The speech microphone is the default here, so it now comes before virt_mic.
  EXPECT_EQ(ids, (std::vector<std::string>{speech.id(), "pulseaudio:virt_mic", quiet.id(), muted.id()}));
}

}  // namespace
}  // namespace qb
