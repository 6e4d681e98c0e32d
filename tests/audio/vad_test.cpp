// The voice gate: thresholds, hang-over, pre-roll and counters with a scripted
// probability source, then the real embedded model on recorded signals.
#include "audio/vad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "base/thread.h"

namespace qb {
namespace {

// At 48,000 samples a second this is 32 ms, the step in which quiet_ms() grows.
constexpr size_t kWindow = VAD_WINDOW_SAMPLES * VAD_DECIMATION;  // 1,536 samples at 48 kHz
// 62 windows last 1,984 ms and fall just short of two seconds, so the 63rd is the one that closes
// the gate, at 2,016 ms.
constexpr size_t kClosingWindows = 63;                           // 63 × 32 ms ≥ 2000 ms

// Hands out probabilities from a script (the last one repeats), and keeps every input it saw.
class ScriptedModel : public SpeechModel {
 public:
  // The script needs at least one entry, because its last one is repeated. `seen` is borrowed and
  // may be null; a vector passed here has to outlive the gate that owns this model.
  ScriptedModel(std::vector<std::optional<float>> script, std::vector<std::vector<float>>* seen)
      : script_(std::move(script)), seen_(seen) {}

  std::optional<float> speech_probability(std::span<const float> input) override {
    // The samples are copied, so a test can still compare them after process() has returned.
    if (seen_) seen_->emplace_back(input.begin(), input.end());
    // next_ keeps rising while the index stops at the last entry: a script of two is read as 0, 1,
    // 1, 1 and so on.
    const size_t at = std::min(next_++, script_.size() - 1);
    return script_[at];
  }

 private:
  std::vector<std::optional<float>> script_;
  size_t next_ = 0;
  std::vector<std::vector<float>>* seen_;
};

// The gate takes ownership of the model, so a test that wants to look at the inputs does it
// through its own `seen` vector.
Vad scripted_gate(std::vector<std::optional<float>> script, std::vector<std::vector<float>>* seen = nullptr) {
  return Vad(std::make_unique<ScriptedModel>(std::move(script), seen));
}

// `count` samples numbered from `first`: every sample can be told apart in the output.
std::vector<float> numbered(size_t count, size_t first = 0) {
  std::vector<float> samples(count);
  // A float holds whole numbers exactly up to 16,777,216. The longest input here is 200 windows,
  // or 307,200 samples, so no two samples of one input compare equal.
  std::iota(samples.begin(), samples.end(), static_cast<float>(first));
  return samples;
}

// At the end of a script one window is enough for any length, since the model goes on repeating
// it.
std::vector<std::optional<float>> repeat(float p, size_t windows) {
  return std::vector<std::optional<float>>(windows, p);
}

// A braced value such as {0.9f} converts to a script of one window, which is how the tests put a
// single loud window between quiet stretches.
std::vector<std::optional<float>> join(std::vector<std::optional<float>> a, const std::vector<std::optional<float>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Vad, WithoutModelPassesEverythingAndCountsNothing) {
  // The empty pointer asks for a gate with no model. Vad() would not do, as that one comes with
  // the real model.
  Vad gate{std::unique_ptr<SpeechModel>()};
  const auto input = numbered(5 * kWindow);
  EXPECT_EQ(gate.process(input), input);
  EXPECT_FALSE(gate.has_model());
  EXPECT_EQ(gate.speech_windows(), 0u);
  EXPECT_FALSE(gate.speech_seen());
  EXPECT_EQ(gate.quiet_ms(), 0u);
}

// What the counters must read after a single window of probability p.
struct Threshold {
  float p;
  uint32_t speech_windows;
  bool speech_seen;
  uint32_t quiet_ms;
};

// The cases sit on both sides of three limits, each of which belongs to the upper side: from 0.8 a
// window counts as speech, from 0.5 speech has been seen, and below 0.35 the window adds 32 ms of
// quiet. Between 0.35 and 0.5 nothing moves.
TEST(Vad, ThresholdsOfOneWindow) {
  const Threshold cases[] = {
      {0.8f, 1, true, 0},     {0.79f, 0, true, 0},   {0.5f, 0, true, 0},  {0.49f, 0, false, 0},
      {0.35f, 0, false, 0},   {0.34f, 0, false, 32}, {0.0f, 0, false, 32},
  };
  for (const Threshold& c : cases) {
    // The counters add up over a gate's life, so each case needs a new one.
    Vad gate = scripted_gate({c.p});
    gate.process(numbered(kWindow));
    EXPECT_EQ(gate.speech_windows(), c.speech_windows) << "p " << c.p;
    EXPECT_EQ(gate.speech_seen(), c.speech_seen) << "p " << c.p;
    EXPECT_EQ(gate.quiet_ms(), c.quiet_ms) << "p " << c.p;
  }
}

TEST(Vad, QuietTimeCountsFromTheLastLouderWindow) {
  // Four quiet windows reach 128 ms, the 0.35 window sets the count back to 0, and three more
  // quiet ones make 3 × 32 = 96 ms. The split into two calls shows that the count carries over.
  Vad gate = scripted_gate(join(join(repeat(0.1f, 4), {0.35f}), repeat(0.2f, 3)));
  gate.process(numbered(5 * kWindow));
  EXPECT_EQ(gate.quiet_ms(), 0u);
  gate.process(numbered(3 * kWindow));
  EXPECT_EQ(gate.quiet_ms(), 96u);
}

// The script, the length of the input and how much of it must come out. When passed_windows equals
// windows, the gate is still open at the end.
struct HangOver {
  const char* name;
  std::vector<std::optional<float>> script;
  size_t windows;
  size_t passed_windows;  // the gate closes after these
};

// Below 0.35 the hang-over starts, from 0.5 it is cancelled, and values between leave it as it is.
// So 0.45 sets quiet_ms() back but does not keep a closing gate open. In the last case 62 quiet
// windows stop one short of the close, the 0.5 window cancels the count, and 63 more are needed:
// 126 of the 200 windows pass.
TEST(Vad, HangOverClosesTheGateAfter2016Milliseconds) {
  const HangOver cases[] = {
      {"all quiet", repeat(0.1f, 1), 100, kClosingWindows},
      {"p 0.35 never starts the hang-over", repeat(0.35f, 1), 100, 100},
      {"p 0.49 never starts the hang-over", repeat(0.49f, 1), 100, 100},
      {"once started, 0.35 to 0.5 keeps counting", join({0.1f}, repeat(0.45f, 1)), 100, kClosingWindows},
      {"speech starts the count again", join(join(repeat(0.1f, 62), {0.5f}), repeat(0.1f, 1)), 200,
       62 + 1 + kClosingWindows},
  };
  for (const HangOver& c : cases) {
    Vad gate = scripted_gate(c.script);
    const auto input = numbered(c.windows * kWindow);
    const auto output = gate.process(input);
    // The whole input goes in with one call, so the gate has to cut the output at a window's edge
    // in the middle of that call.
    const std::vector<float> expected(input.begin(), input.begin() + static_cast<ptrdiff_t>(c.passed_windows * kWindow));
    EXPECT_EQ(output, expected) << c.name;
    EXPECT_EQ(gate.gate_open(), c.passed_windows == c.windows) << c.name;
  }
}

TEST(Vad, QuietRecordingPassesItsFirst2016MillisecondsOnly) {
  Vad gate = scripted_gate({0.01f});
  size_t passed = 0;
  // A chunk of 4,800 samples is 3.125 windows, so the close falls inside a chunk. Only sizes are
  // added up, as the numbering starts again with each chunk.
  for (int chunk = 0; chunk < 100; ++chunk) passed += gate.process(numbered(4800)).size();
  EXPECT_EQ(passed, kClosingWindows * kWindow);
  EXPECT_FALSE(gate.speech_seen());
  // 480,000 samples hold 312 whole windows and a half. The integer division drops the half, as the
  // gate does, which leaves 9,984 ms.
  EXPECT_EQ(gate.quiet_ms(), 32u * (100 * 4800 / kWindow));
}

TEST(Vad, SpeechLongAfterTheCloseBringsBack500Milliseconds) {
  const size_t closed_windows = 94;  // about 3 s
  // 94 closed windows hold 144,384 samples, far more than the pre-roll keeps, so the older ones
  // must be gone when speech returns.
  Vad gate = scripted_gate(join(repeat(0.1f, kClosingWindows + closed_windows), {0.9f}));
  const size_t total = (kClosingWindows + closed_windows + 1) * kWindow;
  const auto output = gate.process(numbered(total + 100));

  ASSERT_EQ(output.size(), kClosingWindows * kWindow + PREROLL_SAMPLES + 100);
  // Up to the close, then the 24,000 samples ending with the detecting window's last one, then on.
  auto expected = numbered(kClosingWindows * kWindow);
  // The detecting window ends at sample 158 × 1,536 = 242,688, so the pre-roll starts at 218,688.
  // Samples 96,768 to 218,687 are lost, and the 100 after the window pass through the gate that is
  // open again.
  const auto tail = numbered(PREROLL_SAMPLES + 100, total - PREROLL_SAMPLES);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(output, expected);
  EXPECT_TRUE(gate.gate_open());
  EXPECT_TRUE(gate.speech_seen());
}

// The six closed windows and the detecting one make 10,752 samples, which fit into the pre-roll of
// 24,000, so nothing is lost. Only what was held back may come out: a full 24,000 would repeat
// audio that had already passed.
TEST(Vad, SpeechSoonAfterTheCloseBringsBackEverythingSinceTheClose) {
  Vad gate = scripted_gate(join(repeat(0.1f, kClosingWindows + 6), {0.6f}));  // 192 ms closed
  const auto input = numbered((kClosingWindows + 7) * kWindow);
  EXPECT_EQ(gate.process(input), input);
}

TEST(Vad, PreRollCrossesCallsInOrder) {
  Vad gate = scripted_gate(join(repeat(0.1f, kClosingWindows + 2), {0.9f}));
  const auto input = numbered((kClosingWindows + 3) * kWindow);
  std::vector<float> output;
  // Windows end in the middle of these calls, and the pre-roll is gathered over several of them.
  // The call that opens the gate returns more than it was given, so each part is appended by its
  // own size and not by n.
  for (size_t at = 0; at < input.size(); at += 1000) {
    const size_t n = std::min<size_t>(1000, input.size() - at);
    const auto part = gate.process(std::span<const float>(input).subspan(at, n));
    output.insert(output.end(), part.begin(), part.end());
  }
  EXPECT_EQ(output, input);
}

TEST(Vad, WindowsAreAveragedGroupsOfThreeWithCarriedContext) {
  std::vector<std::vector<float>> seen;
  Vad gate = scripted_gate({0.9f}, &seen);
  std::vector<float> input(2 * kWindow);
  // The squares modulo 977 make the samples jump about, so that groups starting one sample off
  // would give other averages.
  for (size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.01f * static_cast<float>(i * i % 977));

  // A 1,000-sample chunk completes no window; the next one carries on the same groups of three.
  gate.process(std::span<const float>(input).first(1000));
  EXPECT_TRUE(seen.empty());
  // 1,000 samples are 333 groups of three and one sample over. That sample must wait for this
  // call, whose 536 samples complete the window at 1,536.
  gate.process(std::span<const float>(input).subspan(1000, 536));
  ASSERT_EQ(seen.size(), 1u);
  gate.process(std::span<const float>(input).subspan(1536));
  ASSERT_EQ(seen.size(), 2u);

  for (size_t w = 0; w < 2; ++w) {
    ASSERT_EQ(seen[w].size(), VAD_CONTEXT_SAMPLES + VAD_WINDOW_SAMPLES);
    for (size_t k = 0; k < VAD_WINDOW_SAMPLES; ++k) {
      const float* group = input.data() + w * kWindow + 3 * k;
      // The floats are compared exactly, so the gate has to add and divide in a way that rounds
      // like this expression.
      ASSERT_EQ(seen[w][VAD_CONTEXT_SAMPLES + k], (group[0] + group[1] + group[2]) / 3.0f) << w << " " << k;
    }
  }
  // The first window has nothing before it and gets zeros as context; the second gets the last
  // samples of the first one's input.
  EXPECT_EQ(std::vector<float>(seen[0].begin(), seen[0].begin() + VAD_CONTEXT_SAMPLES),
            std::vector<float>(VAD_CONTEXT_SAMPLES, 0.0f));
  EXPECT_EQ(std::vector<float>(seen[1].begin(), seen[1].begin() + VAD_CONTEXT_SAMPLES),
            std::vector<float>(seen[0].end() - VAD_CONTEXT_SAMPLES, seen[0].end()));
}

TEST(Vad, OpenGatePassesEveryCallUnchanged) {
  Vad gate = scripted_gate({0.7f});
  // One gate takes all the sizes in turn. A single sample already comes straight back, so an open
  // gate does not hold audio until a window is complete.
  for (size_t n : {1u, 1000u, 1535u, 7777u, 3u}) {
    const auto input = numbered(n, 100);
    EXPECT_EQ(gate.process(input), input) << n;
  }
}

TEST(Vad, FailedRunOpensTheGateAndPassesEverythingAfter) {
  // A run can fail by giving no value or by giving NaN, and both must end the same way.
  for (std::optional<float> failure : {std::optional<float>(), std::optional<float>(std::nanf(""))}) {
    std::vector<std::vector<float>> seen;
    // The gate closes after 1 + 63 = 64 windows, stays closed for five more, and the 70th run
    // fails. Those six windows fit into the pre-roll, which is why the whole input can come out.
    Vad gate = scripted_gate(join(join({0.9f}, repeat(0.1f, kClosingWindows + 5)), {failure}), &seen);
    const size_t windows = 1 + kClosingWindows + 6;
    const auto input = numbered((windows + 10) * kWindow);

    testing::internal::CaptureStderr();
    const auto output = gate.process(input);
    const std::string log = testing::internal::GetCapturedStderr();

    // The audio held back since the close comes out, and so does everything after the failure.
    EXPECT_EQ(output, input);
    EXPECT_EQ(log, "[quorbell] voice gate window failed; recording everything\n");
    EXPECT_FALSE(gate.has_model());
    EXPECT_EQ(seen.size(), windows);  // no window runs after the failure
    EXPECT_EQ(gate.speech_windows(), 1u);
    EXPECT_TRUE(gate.speech_seen());

    const auto later = numbered(10 * kWindow, 7);
    EXPECT_EQ(gate.process(later), later);
    EXPECT_EQ(gate.speech_windows(), 1u);
  }
}

// ---------------------------------------------------------------- the real model

std::vector<float> read_floats(const std::string& path) {
  // A file that cannot be opened gives an empty vector, not an error.
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<float> values(bytes.size() / sizeof(float));
  // The bytes are taken in the machine's own order, and a rest shorter than one float is dropped:
  // 10 bytes give two values.
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// A reference signal at 48 kHz: each 16 kHz sample of its model inputs three times.
std::vector<float> signal_48k(const std::string& name) {
  const auto inputs = read_floats(std::string(QB_SOURCE_DIR) + "/tests/data/voice-gate/" + name + "_inputs.f32");
  std::vector<float> samples;
  const size_t row = VAD_CONTEXT_SAMPLES + VAD_WINDOW_SAMPLES;
  // The context at the start of each row is skipped, so that only the windows follow one another.
  // Tripling the samples is undone by the gate's averaging of three.
  for (size_t at = 0; at + row <= inputs.size(); at += row)
    for (size_t k = VAD_CONTEXT_SAMPLES; k < row; ++k) samples.insert(samples.end(), 3, inputs[at + k]);
  return samples;
}

TEST(VadModel, EmbeddedModelIsTheModelFile) {
  std::ifstream in(std::string(QB_SOURCE_DIR) + "/models/voice_gate.onnx", std::ios::binary);
  const std::vector<unsigned char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto embedded = voice_gate_model_bytes();
  // This has to stop the test on a mismatch, because std::equal below reads as many bytes from the
  // file as the embedded model has.
  ASSERT_EQ(embedded.size(), file.size());
  EXPECT_TRUE(std::equal(embedded.begin(), embedded.end(), file.begin()));
}

TEST(VadModel, PreloadsOnAThreadOfItsOwn) {
  Thread preload("voice gate", preload_voice_gate);
  ASSERT_TRUE(preload.started());
  // The join comes before vad_model() is asked, so the load on the other thread has ended by then.
  preload.join();
  EXPECT_TRUE(vad_model());
}

TEST(VadModel, LoadsOnceAndIsShared) {
  const auto model = vad_model();
  ASSERT_TRUE(model);
  EXPECT_EQ(vad_model(), model);
  // A gate made without arguments takes the real model, unlike one that is given an empty pointer.
  EXPECT_TRUE(Vad().has_model());
}

TEST(VadModel, ModelThatDoesNotLoadLeavesTheGateOff) {
  const unsigned char garbage[] = {0x08, 0x07, 0x12, 0xff, 0xff, 0x01, 0x02};
  testing::internal::CaptureStderr();
  const auto model = load_voice_gate_model(garbage);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(model);
  // rfind from position 0 only tests the start of the text; what follows is the reason for the
  // failure, which is not fixed here.
  EXPECT_EQ(log.rfind("[quorbell] voice gate off, model did not load: ", 0), 0u) << log;
  EXPECT_EQ(log.back(), '\n');
  // No loaded model means no speech model either, and with an empty one the gate lets everything
  // pass.
  EXPECT_FALSE(make_speech_model(model));
}

TEST(VadModel, HearsTheSpokenSentence) {
  const auto probs = read_floats(std::string(QB_SOURCE_DIR) + "/tests/data/voice-gate/espeak_voice_gate_probs.f32");
  const auto reference_windows = std::count_if(probs.begin(), probs.end(), [](float p) { return p >= SPEECH_PROB_WINDOW; });
  Vad gate;
  const auto input = signal_48k("espeak");
  const auto output = gate.process(input);
  EXPECT_TRUE(gate.speech_seen());
  // The count may differ by two windows from the reference, as a probability close to the limit
  // can fall on either side of it.
  EXPECT_NEAR(static_cast<double>(gate.speech_windows()), static_cast<double>(reference_windows), 2.0);
  EXPECT_EQ(output, input);  // no pause of two seconds in one sentence
}

TEST(VadModel, ClosesOnSilenceAndNoise) {
  for (const char* name : {"silence", "noise"}) {
    Vad gate;
    const auto once = signal_48k(name);  // 1.6 s: played twice to outlast the hang-over
    std::vector<float> input = once;
    input.insert(input.end(), once.begin(), once.end());
    const auto output = gate.process(input);
    // Without speech only the hang-over's 63 windows come out, which is 96,768 samples of about
    // 3.2 seconds.
    EXPECT_EQ(output, std::vector<float>(input.begin(), input.begin() + kClosingWindows * kWindow)) << name;
    EXPECT_FALSE(gate.speech_seen()) << name;
    EXPECT_EQ(gate.speech_windows(), 0u) << name;
    // The quiet time covers all whole windows of the input, so no window may reach 0.35, which
    // would set the count back.
    EXPECT_EQ(gate.quiet_ms(), 32u * (input.size() / kWindow)) << name;
  }
}

}  // namespace
}  // namespace qb
