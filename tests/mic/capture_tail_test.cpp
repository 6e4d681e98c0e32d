// The end of a capture against the session's PulseAudio server, on the PulseAudio host and on
// ALSA's default device (which leads there): a stop keeps what the microphone recorded before
// the press even when the capture's delivery thread is late, as on a busy machine, and a
// server that stops answering cannot hold the stop.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mic/capture.h"
#include "tests/support/child_process.h"
#include "tests/support/hang_limit.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Noise that never repeats, played into the virtual microphone for two minutes, so any 64
// samples of it name one place in the recording.
class NoiseFeed {
 public:
  NoiseFeed()
      : player_({"pacat", "--playback", "-d", "virt_mic_sink", "--format=s16le", "--rate=48000",
                 "--channels=1", written_noise()}) {}

 private:
  static std::string written_noise() {
    const std::string path = std::string(std::getenv("QB_SESSION_DIR")) + "/noise.raw";
    std::mt19937 random(7);
    std::uniform_int_distribution<int> level(-16000, 16000);
    std::vector<int16_t> noise(48000 * 120);
    for (int16_t& sample : noise) sample = static_cast<int16_t>(level(random));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(noise.data()),
               static_cast<std::streamsize>(noise.size() * sizeof(int16_t)));
    return path;
  }

  test::ChildProcess player_;
};

// What a capture sent, and when.
struct SentAudio {
  std::vector<float> samples;
  std::vector<std::pair<size_t, Clock::time_point>> chunk_ends;  // samples so far, instant sent

  size_t sent_by(Clock::time_point instant) const {
    size_t count = 0;
    for (auto [end, sent] : chunk_ends) {
      if (sent <= instant) count = end;
    }
    return count;
  }
};

// A capture of the virtual microphone that notes when each chunk was sent: the reference for
// what the server had recorded by a moment.
class TimedCapture {
 public:
  TimedCapture() {
    auto [audio, chunks] = make_channel<AudioChunk>();
    chunks_ = std::move(chunks);
    chunks_.on_send([this] {
      std::lock_guard lock(mutex_);
      sent_.push_back(Clock::now());
    });
    auto capture = start_capture(std::move(audio), "pulseaudio:virt_mic");
    if (capture) capture_.emplace(std::move(*capture));
  }
  bool started() const { return capture_.has_value(); }

  SentAudio stop() {
    capture_.reset();
    chunks_.on_send(nullptr);
    SentAudio audio;
    std::lock_guard lock(mutex_);
    for (Clock::time_point sent : sent_) {
      auto chunk = chunks_.try_recv();
      if (!chunk) break;
      audio.samples.insert(audio.samples.end(), chunk->begin(), chunk->end());
      audio.chunk_ends.emplace_back(audio.samples.size(), sent);
    }
    return audio;
  }

 private:
  Receiver<AudioChunk> chunks_;
  std::optional<CaptureHandle> capture_;
  std::mutex mutex_;
  std::vector<Clock::time_point> sent_;
};

// Holds a capture's delivery thread in its send while held: the thread is late, the device
// and the server go on recording.
class HeldDelivery {
 public:
  explicit HeldDelivery(Receiver<AudioChunk>& chunks) {
    chunks.on_send([this] {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !held_; });
    });
  }
  void hold() { set(true); }
  void release() { set(false); }

 private:
  void set(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
};

// The session's PulseAudio server, paused for as long as this lives: it answers nothing and
// sends nothing, as a server that hangs.
class FrozenServer {
 public:
  FrozenServer() : pid_(session_server()) {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  ~FrozenServer() { thaw(); }
  FrozenServer(const FrozenServer&) = delete;
  FrozenServer& operator=(const FrozenServer&) = delete;

  bool frozen() const { return pid_ > 0; }
  void thaw() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  // The server the session harness started: the one listening on this session's socket.
  static pid_t session_server() {
    const std::string socket =
        "socket=" + std::string(std::getenv("XDG_RUNTIME_DIR")) + "/pulse/native";
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      std::string command((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (command.starts_with("pulseaudio") && command.find(socket) != std::string::npos) {
        return std::stoi(name);
      }
    }
    return -1;
  }

  pid_t pid_;
};

// Everything still to come from a stopped capture, after what is already in `samples`.
void take_rest(Receiver<AudioChunk>& chunks, std::vector<float>& samples) {
  for (;;) {
    auto chunk = chunks.recv_for(test::kHangLimit);
    if (!chunk.value) {
      EXPECT_TRUE(chunk.closed) << "the channel stayed open after the stop";
      return;
    }
    samples.insert(samples.end(), chunk.value->begin(), chunk.value->end());
  }
}

// Where `part` ends in `samples`; none when it is not there.
std::optional<size_t> end_of(const std::vector<float>& samples, std::span<const float> part) {
  auto at = std::search(samples.begin(), samples.end(), part.begin(), part.end());
  if (at == samples.end()) return std::nullopt;
  return static_cast<size_t>(at - samples.begin()) + part.size();
}

struct Host {
  const char* name;
  const char* id;
};
void PrintTo(const Host& host, std::ostream* out) { *out << host.id; }

class CaptureTail : public ::testing::TestWithParam<Host> {
 protected:
  static void SetUpTestSuite() { feed_ = new NoiseFeed(); }
  static void TearDownTestSuite() { delete feed_; }
  static NoiseFeed* feed_;
};
NoiseFeed* CaptureTail::feed_ = nullptr;

TEST_P(CaptureTail, AStopKeepsWhatWasRecordedBeforeThePressWhileDeliveryWasLate) {
  TimedCapture reference;
  ASSERT_TRUE(reference.started());
  auto [audio, chunks] = make_channel<AudioChunk>();
  HeldDelivery delivery(chunks);
  // However long a loaded machine takes, the stop waits for all of it.
  const CaptureTimings patient{.tail_limit = test::kHangLimit};
  auto capture = start_capture(std::move(audio), GetParam().id, patient);
  ASSERT_TRUE(capture) << capture.error();
  ASSERT_EQ(capture->capture_rate, 48000u);

  // A quarter of a second of the noise first.
  std::vector<float> got;
  for (size_t noise = 0; noise < 48000 / 4;) {
    auto chunk = chunks.recv_for(test::kHangLimit);
    ASSERT_TRUE(chunk.value) << "the capture stopped delivering";
    got.insert(got.end(), chunk.value->begin(), chunk.value->end());
    auto sound = [](float sample) { return sample != 0.0f; };
    if (noise > 0 || std::any_of(chunk.value->begin(), chunk.value->end(), sound)) {
      noise += chunk.value->size();
    }
  }
  // Late by 150 ms at the press, and 20 ms more after it.
  delivery.hold();
  std::this_thread::sleep_for(150ms);
  const Clock::time_point pressed = Clock::now();
  std::thread release([&delivery] {
    std::this_thread::sleep_for(20ms);
    delivery.release();
  });
  capture->stop_at(pressed);
  release.join();
  take_rest(chunks, got);

  // The reference's own delivery lags the recording, and the stop ends at the press by the
  // device's clock, which differs from the reference's by some milliseconds: what the
  // reference had 30 ms before the press was recorded before it.
  SentAudio recorded = reference.stop();
  const size_t before_press = recorded.sent_by(pressed - 30ms);
  ASSERT_GE(got.size(), 64u);
  auto captured_end = end_of(recorded.samples, std::span<const float>(got).last(64));
  ASSERT_TRUE(captured_end) << "the capture's last samples are not the microphone's";
  EXPECT_GE(*captured_end, before_press) << static_cast<double>(before_press - *captured_end) / 48.0
                                         << " ms recorded before the press are missing";
}

INSTANTIATE_TEST_SUITE_P(Hosts, CaptureTail,
                         ::testing::Values(Host{"PulseAudio", "pulseaudio:virt_mic"},
                                           Host{"AlsaDefault", "alsa:default"}),
                         [](const ::testing::TestParamInfo<Host>& host) {
                           return std::string(host.param.name);
                         });

// On the PulseAudio host. (ALSA's PulseAudio plugin itself waits for a silent server, 30 s on
// closing the device, whether or not the stop asks it for the rest.)
TEST(CaptureStop, AServerThatStopsAnsweringCannotHoldTheStop) {
  auto [audio, chunks] = make_channel<AudioChunk>();
  auto capture = start_capture(std::move(audio), "pulseaudio:virt_mic");
  ASSERT_TRUE(capture) << capture.error();
  ASSERT_TRUE(chunks.recv_for(test::kHangLimit).value);

  FrozenServer server;
  ASSERT_TRUE(server.frozen());
  auto [stopped_sender, stopped] = make_channel<bool>();
  std::thread stop([&capture, stopped_sender = std::move(stopped_sender)] {
    capture->stop_at(Clock::now());
    stopped_sender.send(true);
  });
  const bool returned = stopped.recv_for(test::kHangLimit).value.has_value();
  server.thaw();
  stop.join();
  EXPECT_TRUE(returned) << "the stop waited on the server";
  while (chunks.try_recv()) {
  }
  EXPECT_TRUE(chunks.recv_for(0s).closed);
}

}  // namespace
}  // namespace qb
