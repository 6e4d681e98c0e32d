// The microphone finder on devices whose audio the test hands over tick by tick, on a clock
// that moves only when the finder sleeps: the 15 s and 120 s roads take no time.
#include "mic/mic_finder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>

#include "mic/finder_test_run.h"
#include "tests/mic/mic_tools_fakes.h"
#include "tests/support/background_jobs.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using Clock = FinderEnvironment::Clock;
using Status = SearchOutcome::Status;
using test::EventRecorder;

// The clock starts 1000 s past its zero point, so the start of a search differs from a
// default-made time point.
const auto T0 = Clock::time_point{} + 1000s;
constexpr size_t kTickSamples = FINDER_FRAME_SAMPLES;  // 33 ms at 48 kHz

// The samples a device delivers in a tick.
using Script = std::function<std::vector<float>(size_t tick)>;

Script silence() {
  return [](size_t) { return test::zeros(kTickSamples); };
}
// Quiet for `quiet_ticks`, then syllables of noise: 5 ticks loud, 2 ticks quiet.
Script speech(size_t quiet_ticks = 10, size_t loud_ticks = 1000) {
  return [=](size_t tick) {
    if (tick <= quiet_ticks || tick > quiet_ticks + loud_ticks || (tick - quiet_ticks) % 7 >= 5) {
      return test::noise(kTickSamples, 0.0005f, static_cast<uint32_t>(tick));
    }
    return test::noise(kTickSamples, 0.4f, static_cast<uint32_t>(tick));
  };
}

// With `opens` false the device still stands in the list, but opening it yields nothing.
struct FakeDevice {
  MicListItem item;
  Script script;
  bool opens = true;
};

// Devices, a clock and waits: every sleep moves the clock and hands each open device the
// audio of the next tick.
class FakeFinderWorld {
 public:
  explicit FakeFinderWorld(std::vector<FakeDevice> devices) : devices_(std::move(devices)) {}

  // The functions hold `this`, so the world must outlive the environment, its copies and any
  // search that uses them.
  FinderEnvironment environment() {
    return FinderEnvironment{
        .list_devices = [this] {
          std::vector<MicListItem> items;
          for (const FakeDevice& device : devices_) items.push_back(device.item);
          return items;
        },
        .open_device = [this](const std::string& id) -> std::optional<SearchCapture> {
          const FakeDevice& device = find(id);
          if (!device.opens) return std::nullopt;
          auto [audio, chunks] = make_channel<AudioChunk>();
          test::FakeCapture capture = test::fake_capture({device.item.label, 48000, false}, std::move(audio));
          // The world keeps the sending end and the stop receiver, while the finder gets the
          // handle and the chunks. The lock covers these two maps only.
          std::lock_guard lock(mutex_);
          open_[id] = std::move(capture.audio);
          stopped_[id] = std::move(capture.stopped);
          return SearchCapture{id, std::move(capture.handle), std::move(chunks)};
        },
        .now = [this] { return now_; },
        .sleep = [this](Clock::duration wait) {
          // The clock moves first, then the audio goes out, so a chunk is waiting when the sleep
          // returns. The first tick handed to a script is 1, and a device opened later joins its
          // script at the current tick.
          now_ += wait;
          ++tick_;
          std::lock_guard lock(mutex_);
          for (auto& [id, audio] : open_) audio.send(find(id).script(tick_));
          if (on_tick) on_tick(tick_);
        },
        .debug_lines = false,
    };
  }

  Clock::duration elapsed() const { return now_ - T0; }
  size_t ticks() const { return tick_; }
  // Whether the finder stopped the device's capture.
  bool stopped(const std::string& id) {
    // `at` throws for a device that did not open, so ask only about devices that did.
    std::lock_guard lock(mutex_);
    return stopped_.at(id).try_recv().has_value();
  }
  // Runs at the end of a sleep, after that tick's audio was sent and with `mutex_` still held. It
  // must not call `stopped()` or open a device, which would lock the same mutex again.
  std::function<void(size_t tick)> on_tick;

 private:
  const FakeDevice& find(const std::string& id) const {
    for (const FakeDevice& device : devices_) {
      if (device.item.id == id) return device;
    }
    throw std::runtime_error("no device " + id);
  }

  std::vector<FakeDevice> devices_;
  std::mutex mutex_;
  std::map<std::string, Sender<AudioChunk>> open_;
  std::map<std::string, Receiver<CaptureStop>> stopped_;
  // The clock and the tick count have no lock, so one world serves one searching thread, and a
  // test reads them after the search has ended.
  Clock::time_point now_ = T0;
  size_t tick_ = 0;
};

// Only kA is a default, and kC has an empty label, so the tests can tell a choice by default, by
// label and by position apart.
const MicListItem kA{"pulseaudio:a", "Laptop", true};
const MicListItem kB{"pulseaudio:b", "Headset", false};
const MicListItem kC{"pulseaudio:c", "", false};

SearchOutcome search(FakeFinderWorld& world, const std::optional<std::string>& current,
                     std::chrono::milliseconds limit = 15s, std::function<bool()> wanted = [] { return true; }) {
  FinderEnvironment env = world.environment();
  return search_microphones(env, env.list_devices(), current, limit, wanted, [](const Wave&) {});
}

// A frame is 1584 samples. 1000 are too few; 1600 cut one frame and leave 16; 16 + 3168 cut two
// more and leave 16 again. The window takes in cut frames only, which is why its size is one exact
// frame after the second call.
TEST(LoudnessScore, CutsWholeFramesAndKeepsTheRest) {
  LoudnessScore score;
  EXPECT_FALSE(score.add(std::vector<float>(1000, 0.5f)));
  EXPECT_TRUE(score.add(std::vector<float>(600, 0.5f)));  // one frame, 16 samples wait
  EXPECT_EQ(score.window().size(), FINDER_FRAME_SAMPLES);
  EXPECT_TRUE(score.add(std::vector<float>(2 * FINDER_FRAME_SAMPLES, 0.5f)));
  EXPECT_EQ(score.window().size(), FINDER_WINDOW_SAMPLES);
}

TEST(LoudnessScore, TheFirstFrameAndASteadyLevelNeverCount) {
  LoudnessScore score;
  // A frame of one constant value has that value as its RMS, so the expected floor and peak can be
  // read straight from the input.
  for (int i = 0; i < 100; ++i) score.add(std::vector<float>(FINDER_FRAME_SAMPLES, 0.1f));
  EXPECT_EQ(score.speech_ms(), 0u);  // the floor fell to the level at once and stays there
  EXPECT_NEAR(score.floor(), 0.1f, 1e-5f);
  EXPECT_NEAR(score.peak_rms(), 0.1f, 1e-5f);
}

TEST(LoudnessScore, ASteadyLoudSoundScoresUntilTheFloorCatchesUp) {
  LoudnessScore score;
  for (int i = 0; i < 10; ++i) score.add(std::vector<float>(FINDER_FRAME_SAMPLES, 0.001f));
  EXPECT_NEAR(score.floor(), 0.001f, 1e-6f);
  // The ten soft frames settle the floor at 0.001, so 0.1 starts a hundred times above it. Of the
  // 300 loud frames only 160 to 166 count; dividing by the step turns the milliseconds back into
  // frames.
  for (int i = 0; i < 300; ++i) score.add(std::vector<float>(FINDER_FRAME_SAMPLES, 0.1f));
  const uint32_t frames = score.speech_ms() / FINDER_SCORE_STEP_MS;
  EXPECT_GE(frames, 160u);  // some 5.4 s of it
  EXPECT_LE(frames, 166u);
  EXPECT_NEAR(score.peak_rms(), 0.1f, 1e-5f);
}

TEST(LoudnessScore, SoftSoundBelowTheMinimumNeverCounts) {
  LoudnessScore score;
  // The silent frame leaves a floor near zero, far below 0.011, so it takes the minimum level and
  // not the floor to keep this sound from counting.
  score.add(test::zeros(FINDER_FRAME_SAMPLES));
  for (int i = 0; i < 20; ++i) score.add(std::vector<float>(FINDER_FRAME_SAMPLES, 0.011f));
  EXPECT_EQ(score.speech_ms(), 0u);
}

TEST(MicrophoneSearch, TheCurrentMicrophoneThatHearsTheUserIsTheSame) {
  FakeFinderWorld world({{kA, silence()}, {kB, speech()}});
  // The current microphone is the second in the list and not the default, so the answer has to
  // follow the id handed in.
  const SearchOutcome outcome = search(world, kB.id);
  EXPECT_EQ(outcome.status, Status::Same);
  EXPECT_EQ(outcome.id, kB.id);
  // One wave per tick that cut a frame of the current device: nearly every tick.
  EXPECT_LE(outcome.waves, world.ticks());
  EXPECT_GE(outcome.waves, world.ticks() * 4 / 5);
  // Both captures end with the search, the winner's too.
  EXPECT_TRUE(world.stopped(kA.id));
  EXPECT_TRUE(world.stopped(kB.id));
}

TEST(MicrophoneSearch, AnotherMicrophoneIsFoundWhileTheCurrentOneIsQuiet) {
  // In this script the 22nd loud tick is tick 40 (4 + 5 + 5 + 5 + 3 loud ticks, with gaps
  // between), so the bound of 32 below leaves room for the pauses.
  FakeFinderWorld world({{kA, silence()}, {kB, silence()}, {kC, speech()}});
  const SearchOutcome outcome = search(world, kA.id);
  EXPECT_EQ(outcome.status, Status::Found);
  EXPECT_EQ(outcome.id, kC.id);
  // 22 loud frames at 5 of every 7 ticks after 10 quiet ones.
  EXPECT_GE(world.ticks(), 10u + 22u);
}

TEST(MicrophoneSearch, ACurrentMicrophoneThatHeardEnoughKeepsOthersFromWinning) {
  // The current one hears some 300 ms of sound, then the other one all the rest.
  FakeFinderWorld world({{kA, speech(10, 12)}, {kB, speech(30)}});
  // kA is loud on ticks 11 to 14 and 17 to 21, 9 × 33 ms = 297 ms. That is too little to end the
  // search as the same microphone, yet enough to hold back kB, which starts at tick 31 and has far
  // more than 22 loud ticks before the 5 s are over.
  const SearchOutcome outcome = search(world, kA.id, 5s);
  EXPECT_EQ(outcome.status, Status::None);
  EXPECT_GE(world.elapsed(), 5s);
}

TEST(MicrophoneSearch, TheTimeLimitEndsTheSearchWithNone) {
  // kB is loud on ticks 1 to 3 only, about 99 ms, which is too short to be found.
  FakeFinderWorld world({{kA, silence()}, {kB, speech(0, 3)}});
  const SearchOutcome outcome = search(world, kA.id, 15s);
  EXPECT_EQ(outcome.status, Status::None);
  EXPECT_GE(world.elapsed(), 15s);
  // The limit is noticed after a sleep, so the search may run over it by less than one tick.
  EXPECT_LT(world.elapsed(), 15s + 33ms);
}

TEST(MicrophoneSearch, ADeviceThatCannotOpenIsLeftOut) {
  // The asked microphone does not open: the first one that did is the current one.
  FakeFinderWorld world({{kA, silence(), false}, {kB, speech()}, {kC, silence()}});
  const SearchOutcome outcome = search(world, kA.id);
  // The fallback takes the role of the current microphone in full: its speech gives Same, not
  // Found.
  EXPECT_EQ(outcome.status, Status::Same);
  EXPECT_EQ(outcome.id, kB.id);
}

TEST(MicrophoneSearch, NoDeviceThatOpensGivesNoneAtOnce) {
  FakeFinderWorld world({{kA, silence(), false}});
  EXPECT_EQ(search(world, kA.id).status, Status::None);
  FakeFinderWorld empty({});
  EXPECT_EQ(search(empty, std::nullopt).status, Status::None);
  // The search itself returns before its first sleep; the second of waiting that the pages see is
  // added by the run around it.
  EXPECT_EQ(empty.ticks(), 0u);
}

TEST(MicrophoneSearch, WritesItsStatisticsWhenAsked) {
  FakeFinderWorld world({{kA, silence()}, {kB, silence(), false}});
  FinderEnvironment env = world.environment();
  env.debug_lines = true;
  testing::internal::CaptureStderr();
  // After three ticks the clock stands at 99 ms, still under the limit, so a fourth is listened
  // to: 4 × 1584 = 6336 samples. kB did not open and gets no line.
  search_microphones(env, env.list_devices(), kA.id, 100ms, [] { return true; }, [](const Wave&) {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[micfind] pulseaudio:a rate=48000 got=6336 peak_rms=0.0000 speech_ms=0 floor=0.0000\n");
}

TEST(SerializeMicList, EachMicrophoneWithItsKeysInOrder) {
  EXPECT_EQ(serialize_mic_list({kA, kC}).dump(),
            R"([{"id":"pulseaudio:a","isDefault":true,"label":"Laptop"},{"id":"pulseaudio:c","isDefault":false,"label":""}])");
  EXPECT_EQ(serialize_mic_list({}).dump(), "[]");
}

TEST(StartingMicrophone, AskedThenChosenThenDefaultThenFirst) {
  // The default stands second, so a result of kA shows that the default goes before the first in
  // the list. kC's empty label must not match a choice whose label is empty: that case expects kA.
  const std::vector<MicListItem> devices = {kB, kA, kC};
  struct Case {
    std::optional<std::string> asked;
    std::optional<MicChoice> chosen;
    std::optional<std::string> start;
  } cases[] = {
      {kC.id, MicChoice{kB.id, kB.label}, kC.id},
      {"pulseaudio:gone", MicChoice{kB.id, kB.label}, kB.id},
      {std::nullopt, MicChoice{"pulseaudio:old", "Headset"}, kB.id},  // same label
      {std::nullopt, MicChoice{"pulseaudio:old", ""}, kA.id},         // the default
      {std::nullopt, std::nullopt, kA.id},
  };
  for (const Case& c : cases) EXPECT_EQ(starting_microphone(devices, c.asked, c.chosen), c.start);
  // Without a default the first device starts; with no devices there is nothing to start, even
  // when an id is asked for.
  EXPECT_EQ(starting_microphone({kB, kC}, std::nullopt, std::nullopt), kB.id);
  EXPECT_EQ(starting_microphone({}, kA.id, std::nullopt), std::nullopt);
}

class MicFinderRun : public ::testing::Test {
 protected:
  // Jobs must end before `recorder` is destroyed. Worlds local to a test body are already gone by
  // now, so a test that starts searches in the background has to wait for them itself.
  void TearDown() override { test::wait_for_background_jobs(); }

  // Runs a search that the pages follow; the clock's time at its result.
  void run(FakeFinderWorld& world, std::optional<std::string> current, uint64_t timeout_ms) {
    // `fetch_add` returns the old value, so the + 1 gives the number the counter now holds.
    // Holding the newest number is what lets this search send events.
    const uint64_t generation = MIC_FIND_GENERATION.fetch_add(1) + 1;
    run_mic_finder(world.environment(), recorder.sink(), current, std::nullopt, generation, timeout_ms);
  }

  EventRecorder recorder;
};

TEST_F(MicFinderRun, SendsTheListThenWavesThenTheResult) {
  FakeFinderWorld world({{kA, silence()}, {kB, silence()}, {kC, speech()}});
  run(world, std::nullopt, 15000);
  const std::vector<std::string> sent = recorder.without_waves();
  // Nothing was asked or chosen, so the list names the default kA as current, and kC counts as
  // found rather than the same.
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"(micfind-mics {"current":"pulseaudio:a","mics":[{"id":"pulseaudio:a","isDefault":true,"label":"Laptop"},{"id":"pulseaudio:b","isDefault":false,"label":"Headset"},{"id":"pulseaudio:c","isDefault":false,"label":""}]})",
                      R"(micfind-result {"id":"pulseaudio:c","status":"found"})"}));
  EXPECT_LE(recorder.count("micfind-wave"), world.ticks());
  EXPECT_GE(recorder.count("micfind-wave"), world.ticks() * 4 / 5);
  for (const test::SentEvent& event : recorder.events()) {
    if (event.name == "micfind-wave") {
      EXPECT_EQ(event.payload.size(), WAVE_POINTS);
    }
  }
}

TEST_F(MicFinderRun, TheTimeOutIsKeptWithinTwoSecondsAndTwoMinutes) {
  // Values outside the range move to its nearer end: 500 ms becomes 2 s and 600000 ms becomes 120
  // s, while the default lies inside and stays 15 s.
  const std::pair<uint64_t, Clock::duration> cases[] = {{500, 2s}, {600000, 120s}, {FINDER_DEFAULT_TIMEOUT_MS, 15s}};
  for (const auto& [timeout_ms, limit] : cases) {
    FakeFinderWorld world({{kA, silence()}});
    run(world, kA.id, timeout_ms);
    EXPECT_GE(world.elapsed(), limit) << timeout_ms;
    EXPECT_LT(world.elapsed(), limit + 33ms) << timeout_ms;
  }
  // The three runs share one recorder, and each sends one result.
  EXPECT_EQ(recorder.count("micfind-result"), 3u);
}

TEST_F(MicFinderRun, WithoutDevicesItAnswersNoneAfterASecond) {
  FakeFinderWorld world({});
  // The asked id is not listed, so `current` is empty instead of repeating it, and the result
  // carries no `id` key.
  run(world, kA.id, 15000);
  EXPECT_EQ(recorder.without_waves(),
            (std::vector<std::string>{R"(micfind-mics {"current":"","mics":[]})", R"(micfind-result {"status":"none"})"}));
  EXPECT_GE(world.elapsed(), 1s);  // a page that searches again at once cannot spin
  EXPECT_LT(world.elapsed(), 1s + 33ms);
}

TEST_F(MicFinderRun, AStopSilencesTheSearchAndClosesItsMicrophones) {
  FakeFinderWorld world({{kA, silence()}, {kB, speech()}});
  size_t waves_before_stop = 0;
  // The stop comes inside the fifth sleep, when that tick's audio is already queued. The search
  // must still send no wave for it, and must not sleep a sixth time.
  world.on_tick = [&](size_t tick) {
    if (tick != 5) return;
    waves_before_stop = recorder.count("micfind-wave");
    mic_find_stop();
  };
  run(world, kB.id, 15000);
  EXPECT_EQ(recorder.count("micfind-mics"), 1u);
  EXPECT_GT(waves_before_stop, 0u);
  EXPECT_EQ(recorder.count("micfind-wave"), waves_before_stop);  // none from the tick of the stop on
  EXPECT_EQ(world.ticks(), 5u);
  EXPECT_EQ(recorder.count("micfind-result"), 0u);
  EXPECT_TRUE(world.stopped(kA.id));
  EXPECT_TRUE(world.stopped(kB.id));
}

TEST_F(MicFinderRun, AnOlderSearchSendsNothing) {
  FakeFinderWorld world({{kA, speech()}});
  // The search holds one number while the counter is already one further, so not even the list
  // goes out and no tick passes.
  const uint64_t generation = MIC_FIND_GENERATION.fetch_add(1) + 1;
  MIC_FIND_GENERATION.fetch_add(1);  // a newer search started before this one got going
  run_mic_finder(world.environment(), recorder.sink(), kA.id, std::nullopt, generation, 15000);
  EXPECT_TRUE(recorder.events().empty());
  EXPECT_EQ(world.ticks(), 0u);
}

TEST_F(MicFinderRun, OfTwoStartsOnlyTheSecondFinishes) {
  // Each search runs on its own thread and needs its own world, as the clock and tick count are
  // not locked.
  FakeFinderWorld first_world({{kA, silence()}}), second_world({{kA, silence()}});
  EventRecorder first, second;
  std::atomic<bool> second_started = false;
  FinderEnvironment held = first_world.environment();
  // `inner` is a copy of the old function, made before the assignment; a reference to `held.sleep`
  // would make the new function call itself. The real 1 ms waits keep the first search in its
  // first sleep until the second has started.
  held.sleep = [inner = held.sleep, &second_started](Clock::duration wait) {
    while (!second_started) std::this_thread::sleep_for(1ms);  // the first search listens on
    inner(wait);
  };
  // This call has to return while its search is still held, because the flag that frees it is set
  // further down on this thread.
  start_mic_finder(held, first.sink(), kA.id, std::nullopt, 2000);
  start_mic_finder(second_world.environment(), second.sink(), kA.id, std::nullopt, 2000);
  second_started = true;
  // The worlds, the recorders and the flag are locals that the searches refer to, so both must end
  // before this body does.
  test::wait_for_background_jobs();
  EXPECT_EQ(first.count("micfind-result"), 0u);
  EXPECT_EQ(first.count("micfind-wave"), 0u);
  EXPECT_EQ(second.without_waves().back(), R"(micfind-result {"status":"none"})");
}

// The terminal run's two lines, read back as JSON.
std::vector<std::string> terminal_lines(FakeFinderWorld& world, uint64_t seconds) {
  std::FILE* out = std::tmpfile();
  run_mic_find_test(world.environment(), seconds, out);
  std::rewind(out);
  std::vector<std::string> lines;
  // `fgets` keeps the newline, so the expected texts end in one. A line of more than 4095
  // characters would arrive as two entries.
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, out)) lines.emplace_back(buffer);
  std::fclose(out);
  return lines;
}

TEST(MicFindTestRun, PrintsTheDevicesAndTheResultAsJsonLines) {
  FakeFinderWorld world({{kB, silence()}, {kA, speech()}});
  const std::vector<std::string> lines = terminal_lines(world, 7);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"current":"pulseaudio:a","mics":[{"id":"pulseaudio:b","isDefault":false,"label":"Headset"},{"id":"pulseaudio:a","isDefault":true,"label":"Laptop"}]})"
            "\n");
  const shell::Json last = shell::Json::parse(lines[1]);
  EXPECT_EQ(last["id"], kA.id);
  EXPECT_EQ(last["status"], "same");
  EXPECT_LE(last["waves"], world.ticks());
  EXPECT_GE(last["waves"], world.ticks() * 4 / 5);
  // The times can match exactly, since the fake clock stands still once the finder has stopped
  // sleeping.
  EXPECT_EQ(last["ms"], std::chrono::duration_cast<std::chrono::milliseconds>(world.elapsed()).count());
  EXPECT_EQ(last.dump() + "\n", lines[1]);  // compact, keys in ascending order
}

TEST(MicFindTestRun, ZeroSecondsEndsBeforeTheFirstTick) {
  // This microphone would be loud from tick 1, but zero seconds is taken as it is here, without
  // the two-second minimum of the pages' run.
  FakeFinderWorld world({{kA, speech(0)}});
  EXPECT_EQ(terminal_lines(world, 0).back(), R"({"id":"","ms":0,"status":"none","waves":0})" "\n");
}

TEST(MicFindTestRun, AMachineWithoutMicrophones) {
  FakeFinderWorld world({});
  // The terminal run answers at once, with `ms` at 0, where the pages' run waits a second.
  EXPECT_EQ(terminal_lines(world, 15),
            (std::vector<std::string>{R"({"current":"","mics":[]})" "\n",
                                      R"({"id":"","ms":0,"status":"none","waves":0})" "\n"}));
}

TEST(MicFindTestRun, TheSecondsArgument) {
  // One leading plus is accepted, and "0" is a real zero, not a fallback. A minus, a space, a
  // second sign, a trailing letter, a digit outside ASCII or a number one above the 64-bit maximum
  // gives 15.
  const std::pair<std::optional<std::string>, uint64_t> cases[] = {
      {"+7", 7},  {"7", 7},   {"0", 0},  {"-7", 15}, {"7s", 15}, {"", 15}, {"+", 15}, {"-", 15},
      {" 7", 15}, {"++7", 15}, {std::nullopt, 15}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 15}, {"٣", 15},
  };
  for (const auto& [argument, seconds] : cases) {
    EXPECT_EQ(mic_find_test_seconds(argument), seconds) << argument.value_or("(none)");
  }
}

}  // namespace
}  // namespace qb
