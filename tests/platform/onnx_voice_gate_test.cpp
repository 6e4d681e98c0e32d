// The executor against reference figures of the voice-gate model: speech
// probability and recurrent state after every window of four signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "platform/onnx/onnx_model.h"

namespace qb {
namespace {

constexpr size_t kInput = 576;
constexpr size_t kState = 128;

// Agreement within 1e-4, relative for values above 1. The cell state grows to
// about 60 and the reference's own sigmoid and tanh are approximations: from
// the same inputs it differs from exact arithmetic by up to 1.1e-4 in one
// window, so an absolute bound cannot hold there.
bool agrees(float got, float reference) {
  return std::abs(got - reference) <= 1e-4f * std::max(1.0f, std::abs(reference));
}

std::vector<unsigned char> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<float> read_floats(const std::string& path) {
  const auto bytes = read_bytes(path);
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

std::shared_ptr<const OnnxModel> load_voice_gate() {
  const auto bytes = read_bytes(std::string(QB_SOURCE_DIR) + "/models/voice_gate.onnx");
  const std::vector<TensorShape> shapes{{1, 576}, {1, 1, 128}, {1, 1, 128}};
  auto model = OnnxModel::load(bytes, shapes);
  if (!model) {
    ADD_FAILURE() << model.error();
    return nullptr;
  }
  return *model;
}

TEST(OnnxVoiceGate, PlansTheModelsInterface) {
  const auto model = load_voice_gate();
  ASSERT_TRUE(model);
  ASSERT_EQ(model->input_count(), 3u);
  EXPECT_EQ(model->input_shape(0), (TensorShape{1, 576}));
  EXPECT_EQ(model->input_shape(2), (TensorShape{1, 1, 128}));
  ASSERT_EQ(model->output_count(), 3u);
  EXPECT_EQ(model->output_shape(0), (TensorShape{1, 1}));
  EXPECT_EQ(model->output_shape(1), (TensorShape{1, 1, 128}));
  EXPECT_EQ(model->output_shape(2), (TensorShape{1, 1, 128}));
}

// Every version of the kernels must give the reference figures, also the one the
// processor running the tests would not choose.
class OnnxVoiceGateSignal : public testing::TestWithParam<std::tuple<KernelSet, const char*>> {};

TEST_P(OnnxVoiceGateSignal, MatchesReferenceWindowByWindow) {
  const auto [kernels, signal] = GetParam();
  if (!runs_here(kernels)) GTEST_SKIP() << "this processor lacks the instructions of these kernels";
  const std::string base = std::string(QB_SOURCE_DIR) + "/tests/data/voice-gate/" + signal;
  const auto inputs = read_floats(base + "_inputs.f32");
  const auto probs = read_floats(base + "_voice_gate_probs.f32");
  const auto hn = read_floats(base + "_voice_gate_hn.f32");
  const auto cn = read_floats(base + "_voice_gate_cn.f32");
  const size_t windows = probs.size();
  ASSERT_GT(windows, 0u);
  ASSERT_EQ(inputs.size(), windows * kInput);
  ASSERT_EQ(hn.size(), windows * kState);
  ASSERT_EQ(cn.size(), windows * kState);

  const auto model = load_voice_gate();
  ASSERT_TRUE(model);
  OnnxSession session(model, kernels);
  std::vector<float> h(kState, 0.0f), c(kState, 0.0f), next_h(kState), next_c(kState);
  float p = 0.0f;
  for (size_t w = 0; w < windows; ++w) {
    const std::span<const float> in[] = {{inputs.data() + w * kInput, kInput}, h, c};
    const std::span<float> out[] = {{&p, 1}, next_h, next_c};
    Outcome ran = session.run(in, out);
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_PRED2(agrees, p, probs[w]) << "window " << w;
    for (size_t i = 0; i < kState; ++i) {
      ASSERT_PRED2(agrees, next_h[i], hn[w * kState + i]) << "h, window " << w << ", element " << i;
      ASSERT_PRED2(agrees, next_c[i], cn[w * kState + i]) << "c, window " << w << ", element " << i;
    }
    h = next_h;
    c = next_c;
  }
}

std::string case_name(const testing::TestParamInfo<OnnxVoiceGateSignal::ParamType>& info) {
  const auto [kernels, signal] = info.param;
  return std::string(kernels == KernelSet::avx2 ? "Avx2_" : "Baseline_") + signal;
}

INSTANTIATE_TEST_SUITE_P(Signals, OnnxVoiceGateSignal,
                         testing::Combine(testing::Values(KernelSet::baseline, KernelSet::avx2),
                                          testing::Values("silence", "noise", "vowels", "espeak")),
                         case_name);

}  // namespace
}  // namespace qb
