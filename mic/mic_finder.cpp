/*
 * Runs a microphone search on a thread of its own. The thread lists the devices, tells the pages,
 * opens the devices and polls them with a 33 ms wait between rounds. Waiting chunks pass through a
 * device's resampler and processor into its loudness score, and the scores decide the result. A
 * shared generation counter ties searches together: a start or a stop moves it on, and an older
 * search notices at its next check and gives up. Clock, waits and device access come in through
 * the environment, so the same code runs on substitutes.
 */
#include "mic/mic_finder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "audio/audio_processor.h"
#include "audio/stream.h"
#include "base/immortal.h"
#include "base/lib.h"
#include "base/log.h"
#include "base/thread.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using Clock = FinderEnvironment::Clock;
using Status = SearchOutcome::Status;

constexpr auto TICK = 33ms;
// Scores grow in steps of 33 ms, so "same" takes 16 loud frames (528; 15 give 495), "found" takes
// 22 (726; 21 give 693), and the current device counts as quiet with up to 4 (132; 5 give 165).
constexpr uint32_t SAME_ABOVE_MS = 499;
constexpr uint32_t FOUND_FROM_MS = 700;
constexpr uint32_t CURRENT_QUIET_BELOW_MS = 150;
constexpr uint64_t TIMEOUT_MIN_MS = 2000;
constexpr uint64_t TIMEOUT_MAX_MS = 120000;
// A search that finds nothing lasts at least this long, so pages that search again at once
// cannot spin.
constexpr auto MIN_SEARCH = 1s;

// A device that opened, with its own audio stages and score.
class FinderDevice {
 public:
  // The rate is read from source_, not from the moved-from parameter, so source_ must stay
  // declared before resampler_.
  explicit FinderDevice(SearchCapture source)
      : source_(std::move(source)), resampler_(source_.capture.capture_rate) {}

  // Takes every chunk waiting; true when a frame was cut.
  bool drain() {
    bool cut = false;
    while (std::optional<AudioChunk> chunk = source_.chunks.try_recv()) {
      got_ += chunk->size();
      resampled_.clear();
      resampler_.push(*chunk, resampled_);
      // add() must stand left of ||: the other way round, a frame cut from one chunk would keep
      // the later chunks of this call out of the score.
      cut = score_.add(processor_.process(resampled_, false)) || cut;
    }
    return cut;
  }

  const std::string& id() const { return source_.id; }
  const LoudnessScore& score() const { return score_; }

  std::string statistics() const {
    return "[micfind] " + source_.id + " rate=" + std::to_string(source_.capture.capture_rate) +
           " got=" + std::to_string(got_) + " peak_rms=" + format_fixed(score_.peak_rms(), 4) +
           " speech_ms=" + std::to_string(score_.speech_ms()) + " floor=" + format_fixed(score_.floor(), 4);
  }

 private:
  SearchCapture source_;
  Resampler resampler_;
  AudioProcessor processor_;
  LoudnessScore score_;
  std::vector<float> resampled_;
  uint64_t got_ = 0;
};

// Opens every device at once, one thread each, and keeps those that opened in list order.
std::vector<FinderDevice> open_devices(const FinderEnvironment& env, const std::vector<MicListItem>& devices) {
  // One slot per device, sized before the threads start: each opener writes its own slot, so they
  // need no lock and the references stay valid.
  std::vector<std::optional<SearchCapture>> opened(devices.size());
  {
    std::vector<Thread> openers;
    openers.reserve(devices.size());
    for (size_t i = 0; i < devices.size(); ++i) {
      openers.emplace_back("microphone search",
                           [&env, &slot = opened[i], &id = devices[i].id] { slot = env.open_device(id); });
    }
  }  // every opener has ended here
  std::vector<FinderDevice> result;
  for (std::optional<SearchCapture>& capture : opened) {
    // Devices that failed to open drop out here, so positions in the result need not match the
    // device list.
    if (capture) result.emplace_back(std::move(*capture));
  }
  return result;
}

SearchOutcome listen(const FinderEnvironment& env, std::vector<FinderDevice>& devices, size_t current,
                     std::chrono::milliseconds limit, const std::function<bool()>& still_wanted,
                     const std::function<void(const Wave&)>& on_wave) {
  SearchOutcome outcome;
  // Taken once the devices are open, so slow opening does not use up the limit.
  const Clock::time_point start = env.now();
  while (true) {
    if (!still_wanted()) return {Status::Stopped, "", outcome.waves};
    if (env.now() - start >= limit) return {Status::None, "", outcome.waves};
    env.sleep(TICK);
    // Read before this round drains anything, so the other devices are all compared with the same
    // state of the current one.
    const bool current_quiet = devices[current].score().speech_ms() < CURRENT_QUIET_BELOW_MS;
    for (size_t i = 0; i < devices.size(); ++i) {
      FinderDevice& device = devices[i];
      if (!device.drain()) continue;
      const uint32_t speech_ms = device.score().speech_ms();
      if (i == current) {
        if (still_wanted()) {
          // drain() has just cut a frame, so the window holds at least 1584 samples, more than the
          // 1024 that wave_of needs.
          on_wave(wave_of(device.score().window()));
          ++outcome.waves;
        }
        if (speech_ms > SAME_ABOVE_MS) return {Status::Same, device.id(), outcome.waves};
      } else if (speech_ms >= FOUND_FROM_MS && current_quiet) {
        // A score never falls, so once the current device has reached 165 ms no other device can
        // win, and the search can end only as same, none or stopped.
        return {Status::Found, device.id(), outcome.waves};
      }
    }
  }
}

}  // namespace

std::atomic<uint64_t>& MIC_FIND_GENERATION = make_immortal<std::atomic<uint64_t>>(uint64_t{0});

// Chunks come in any size, so the rest that fills no frame waits in pending_ for the next call:
// 2000 samples give one frame of 1584 and leave 416. One call may score several frames.
bool LoudnessScore::add(std::span<const float> samples) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  size_t cut = 0;
  for (; pending_.size() - cut >= FINDER_FRAME_SAMPLES; cut += FINDER_FRAME_SAMPLES) {
    add_frame(std::span(pending_).subspan(cut, FINDER_FRAME_SAMPLES));
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(cut));
  return cut > 0;
}

// Slides the window on by one frame and scores its newest 1024 samples. The second frame brings
// the window to 3168 samples, which are cut back to 2048.
void LoudnessScore::add_frame(std::span<const float> frame) {
  window_.insert(window_.end(), frame.begin(), frame.end());
  if (window_.size() > FINDER_WINDOW_SAMPLES) {
    window_.erase(window_.begin(), window_.end() - static_cast<std::ptrdiff_t>(FINDER_WINDOW_SAMPLES));
  }
  if (window_.size() < FINDER_LEVEL_SAMPLES) return;
  float squares = 0.0f;
  for (float sample : std::span(window_).last(FINDER_LEVEL_SAMPLES)) squares += sample * sample;
  const float level = std::sqrt(squares / static_cast<float>(FINDER_LEVEL_SAMPLES));
  peak_rms_ = std::max(peak_rms_, level);
  // The floor drops at once to a quieter level but climbs by only 0.2% of the gap per frame, so
  // speech barely lifts it. With a floor of 0.004 and a level of 0.02 it becomes 0.004032; 3.5
  // times that is about 0.0141, so the frame counts. A first level below 1.0 becomes the floor
  // itself and cannot count.
  floor_ = level < floor_ ? level : floor_ + (level - floor_) * FINDER_FLOOR_RISE;
  if (level >= FINDER_LOUD_MIN && level >= FINDER_LOUD_RATIO * floor_) speech_ms_ += FINDER_SCORE_STEP_MS;
}

// The capture gets the sending end of a new channel; the receiving end travels with the capture in
// the result, so one owner holds both.
std::optional<SearchCapture> mic_search_capture(const std::string& id) {
  auto [audio, chunks] = make_channel<AudioChunk>();
  CaptureStart capture = start_capture(std::move(audio), id);
  if (!capture) {
    log_error("microphone search", id + ": " + capture.error());
    return std::nullopt;
  }
  return SearchCapture{id, std::move(*capture), std::move(chunks)};
}

// The debug variable counts as set with any value, even an empty one.
FinderEnvironment process_finder_environment() {
  return FinderEnvironment{
      .list_devices = list_microphones,
      .open_device = mic_search_capture,
      .now = Clock::now,
      .sleep = [](Clock::duration wait) { std::this_thread::sleep_for(wait); },
      .debug_lines = std::getenv("QRB_MICFIND_DEBUG") != nullptr,
  };
}

shell::Json serialize_mic_list(const std::vector<MicListItem>& list) {
  shell::Json items = shell::Json::array();
  for (const MicListItem& item : list) {
    items.push_back({{"id", item.id}, {"isDefault", item.is_default}, {"label", item.label}});
  }
  return items;
}

std::optional<std::string> starting_microphone(const std::vector<MicListItem>& devices,
                                               const std::optional<std::string>& asked,
                                               const std::optional<MicChoice>& chosen) {
  // An asked id that is no longer listed falls through to the next choice instead of ending the
  // search.
  if (asked && std::any_of(devices.begin(), devices.end(), [&](const MicListItem& d) { return d.id == *asked; })) {
    return asked;
  }
  if (chosen) {
    if (auto found = find_microphone(*chosen, devices)) return found->id;
  }
  auto by_default = std::find_if(devices.begin(), devices.end(), [](const MicListItem& d) { return d.is_default; });
  if (by_default != devices.end()) return by_default->id;
  if (!devices.empty()) return devices.front().id;
  return std::nullopt;
}

std::string_view status_word(Status status) {
  switch (status) {
    case Status::Same: return "same";
    case Status::Found: return "found";
    case Status::None:
    case Status::Stopped: break;
  }
  return "none";
}

SearchOutcome search_microphones(const FinderEnvironment& env, const std::vector<MicListItem>& devices,
                                 const std::optional<std::string>& current, std::chrono::milliseconds limit,
                                 const std::function<bool()>& still_wanted,
                                 const std::function<void(const Wave&)>& on_wave) {
  std::vector<FinderDevice> opened = open_devices(env, devices);
  // With nothing opened the outcome is None at once; run_mic_finder then stretches the search to
  // its minimum length.
  if (opened.empty()) return {};
  auto at_current = std::find_if(opened.begin(), opened.end(),
                                 [&](const FinderDevice& device) { return current && device.id() == *current; });
  // When the current microphone is unknown or did not open, the first opened device takes its
  // place: it supplies the waves and can be the one reported as "same".
  const size_t current_index = at_current == opened.end() ? 0 : static_cast<size_t>(at_current - opened.begin());
  SearchOutcome outcome = listen(env, opened, current_index, limit, still_wanted, on_wave);
  if (env.debug_lines) {
    for (const FinderDevice& device : opened) log_line(device.statistics());
  }
  return outcome;  // the captures stop as `opened` goes
}

void run_mic_finder(const FinderEnvironment& env, const EventSink& emit, const std::optional<std::string>& current,
                    const std::optional<MicChoice>& chosen, uint64_t generation, uint64_t timeout_ms) {
  const Clock::time_point began = env.now();
  auto still_wanted = [generation] { return MIC_FIND_GENERATION.load() == generation; };
  // A timeout of 500 ms becomes 2000, and one of ten minutes becomes 120000.
  const auto limit = std::chrono::milliseconds(std::clamp(timeout_ms, TIMEOUT_MIN_MS, TIMEOUT_MAX_MS));
  const std::vector<MicListItem> devices = env.list_devices();
  const std::optional<std::string> start_id = starting_microphone(devices, current, chosen);
  if (still_wanted()) {
    emit("micfind-mics", {{"current", start_id.value_or("")}, {"mics", serialize_mic_list(devices)}});
  }
  const SearchOutcome outcome = search_microphones(
      env, devices, start_id, limit, still_wanted, [&](const Wave& wave) { emit("micfind-wave", wave_json(wave)); });
  // The minimum is measured from the start of the run, so time spent listing and opening counts
  // towards it. A stop or a newer search ends the wait early.
  if (outcome.status == Status::None) {
    while (still_wanted() && env.now() - began < MIN_SEARCH) env.sleep(TICK);
  }
  // Checked again because the generation may have moved on after listen() returned, including
  // during the wait above.
  if (outcome.status == Status::Stopped || !still_wanted()) return;
  if (outcome.status == Status::None) {
    emit("micfind-result", {{"status", "none"}});
  } else {
    emit("micfind-result", {{"id", outcome.id}, {"status", status_word(outcome.status)}});
  }
}

void start_mic_finder(FinderEnvironment env, EventSink emit, std::optional<std::string> current,
                      std::optional<MicChoice> chosen, uint64_t timeout_ms) {
  // fetch_add returns the old value, so adding 1 gives the number this search owns, and two
  // simultaneous starts get different ones. Moving the counter before the thread starts retires
  // the older search even while the new one is still listing devices.
  const uint64_t generation = MIC_FIND_GENERATION.fetch_add(1) + 1;
  spawn_thread("microphone search", [env = std::move(env), emit = std::move(emit), current = std::move(current),
                                     chosen = std::move(chosen), generation, timeout_ms] {
    run_mic_finder(env, emit, current, chosen, generation, timeout_ms);
  });
}

void mic_find_start(const shell::AppHandle& app, std::optional<std::string> current,
                    std::optional<uint64_t> timeout_ms) {
  start_mic_finder(process_finder_environment(), app_event_sink(app), std::move(current), chosen_microphone(),
                   timeout_ms.value_or(FINDER_DEFAULT_TIMEOUT_MS));
}

// Starts nothing and waits for nothing: no search holds the new number, so a running one ends at
// its next check.
void mic_find_stop() { MIC_FIND_GENERATION.fetch_add(1); }

}  // namespace qb
