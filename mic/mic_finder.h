#pragma once
// The microphone finder: opens every input device at once, listens while the user speaks,
// and scores each device by the loud sound it delivers above its own noise floor. It ends
// when the current microphone clearly hears the user ("same"), when another one does while
// the current one stays quiet ("found"), or when the time is up ("none").
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "base/channel.h"
#include "mic/capture.h"
#include "mic/mic_events.h"
#include "mic/microphones.h"

namespace qb {

inline constexpr size_t FINDER_FRAME_SAMPLES = 1584;   // 33 ms at 48 kHz
inline constexpr size_t FINDER_LEVEL_SAMPLES = 1024;   // the level is taken over these
inline constexpr size_t FINDER_WINDOW_SAMPLES = 2048;  // the newest samples kept
inline constexpr float FINDER_FLOOR_RISE = 0.002f;
inline constexpr float FINDER_LOUD_MIN = 0.012f;
inline constexpr float FINDER_LOUD_RATIO = 3.5f;
inline constexpr uint32_t FINDER_SCORE_STEP_MS = 33;

// Counts the searches: each start and each stop moves it on, and a search acts only while
// it still holds the value it started with.
extern std::atomic<uint64_t>& MIC_FIND_GENERATION;  // never destroyed

// How much loud sound one device delivered, from its processed 48 kHz samples.
class LoudnessScore {
 public:
  // Appends the samples and scores every whole frame; true when a frame was cut.
  bool add(std::span<const float> samples);

  const std::vector<float>& window() const { return window_; }
  uint32_t speech_ms() const { return speech_ms_; }
  float floor() const { return floor_; }
  float peak_rms() const { return peak_rms_; }

 private:
  void add_frame(std::span<const float> frame);

  std::vector<float> pending_;
  std::vector<float> window_;
  uint32_t speech_ms_ = 0;
  float floor_ = 1.0f;
  float peak_rms_ = 0.0f;
};

// One device opened for a search.
struct SearchCapture {
  std::string id;
  Capture capture;
  Receiver<AudioChunk> chunks;
};

// Opens the device for a search; a failure is logged under "microphone search" with the id.
std::optional<SearchCapture> mic_search_capture(const std::string& id);

// What a search reaches: the devices, the clock and its waits, the debug switch.
struct FinderEnvironment {
  using Clock = std::chrono::steady_clock;
  std::function<std::vector<MicListItem>()> list_devices;
  std::function<std::optional<SearchCapture>(const std::string& id)> open_device;
  std::function<Clock::time_point()> now;
  std::function<void(Clock::duration)> sleep;
  bool debug_lines = false;  // the "[micfind]" statistics on standard error
};

// The running program's parts; debug lines when QRB_MICFIND_DEBUG is set.
FinderEnvironment process_finder_environment();

// The finder's list as the pages and the terminal run read it: an array of
// {"id", "isDefault", "label"}, keys in ascending order.
shell::Json serialize_mic_list(const std::vector<MicListItem>& list);

// The microphone a search starts from: the asked id when listed, else the chosen
// microphone's device, else the first default device, else the first device.
std::optional<std::string> starting_microphone(const std::vector<MicListItem>& devices,
                                               const std::optional<std::string>& asked,
                                               const std::optional<MicChoice>& chosen);

struct SearchOutcome {
  enum class Status { Same, Found, None, Stopped };
  Status status = Status::None;
  std::string id;      // the device of "same" or "found"
  uint64_t waves = 0;  // waves taken of the current device
};

// "same", "found" or "none".
std::string_view status_word(SearchOutcome::Status status);

// Listens to every device at once, `current` as the starting one, until a result, until
// `limit` has passed since every capture was started, or until `still_wanted` turns false
// (Stopped). Each wave of the current device goes to `on_wave` while the search is wanted.
SearchOutcome search_microphones(const FinderEnvironment& env, const std::vector<MicListItem>& devices,
                                 const std::optional<std::string>& current, std::chrono::milliseconds limit,
                                 const std::function<bool()>& still_wanted,
                                 const std::function<void(const Wave&)>& on_wave);

// Thread body of a search that the pages follow through "micfind-mics", "micfind-wave" and
// "micfind-result", sent only while MIC_FIND_GENERATION holds `generation`.
void run_mic_finder(const FinderEnvironment& env, const EventSink& emit, const std::optional<std::string>& current,
                    const std::optional<MicChoice>& chosen, uint64_t generation, uint64_t timeout_ms);

// Moves MIC_FIND_GENERATION on and starts run_mic_finder with the new value on a thread of
// its own.
void start_mic_finder(FinderEnvironment env, EventSink emit, std::optional<std::string> current,
                      std::optional<MicChoice> chosen, uint64_t timeout_ms);

// The page commands: a new search (an older one falls silent), and a stop.
inline constexpr uint64_t FINDER_DEFAULT_TIMEOUT_MS = 15000;
void mic_find_start(const shell::AppHandle& app, std::optional<std::string> current,
                    std::optional<uint64_t> timeout_ms);
void mic_find_stop();

}  // namespace qb
