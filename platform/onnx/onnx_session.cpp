/*
 * Runs a planned model in one session's arena, with a multiply-accumulate kernel chosen when the
 * session is made. A run checks the spans, copies the inputs in, has Executor visit the steps and
 * copies the outputs out. Steps hand data on only through arena offsets fixed in the plan, so they
 * must run in plan order. Each run overwrites the arena, so one session must not run on two
 * threads at once.
 */
#include <string>
#include <variant>

#include "platform/onnx/onnx_model.h"
#include "platform/onnx/onnx_plan.h"

namespace qb {
namespace {

using namespace onnx_exec;

// Runs the steps of one plan on one arena.
struct Executor {
  const float* constants;
  float* arena;
  DenseKernel dense;

  // Operands may be weights or earlier results; writes go straight to `arena`, so the constants
  // shared between sessions stay unchanged.
  const float* at(Ref r) const { return (r.constant ? constants : arena) + r.offset; }

  void operator()(const UnaryStep& s) const { unary(s.op, at(s.x), arena + s.y, s.count); }

  void operator()(const BinaryStep& s) const { binary(s.op, at(s.a), at(s.b), arena + s.y, s.shape); }

  void operator()(const ConvStep& s) const {
    conv1d(dense, s.dims, at(s.x), constants + s.weights, s.has_bias ? constants + s.bias : nullptr, arena + s.columns,
           arena + s.sums, arena + s.y);
  }

  void operator()(const GemmStep& s) const {
    if (s.transpose_b_at_run) transpose(at(s.b_source), s.dims.n, s.dims.k, arena + s.b.offset);
    gemm(dense, s.dims, at(s.a), at(s.b), s.has_c ? at(s.c) : nullptr, arena + s.y);
  }

  void operator()(const GatherStep& s) const {
    gather(s.index.data(), s.index.size(), at(s.x), s.fill, arena + s.y);
  }

  // With `block` 5 and parts of 2 and 3, outer block 1 starts at x[5]: x[5..6] go to elements 2..3
  // of the first output, x[7..9] to elements 3..5 of the second.
  void operator()(const SplitStep& s) const {
    const float* x = at(s.x);
    for (size_t o = 0; o < s.outer; ++o) {
      const float* block = x + o * s.block;
      for (size_t p = 0; p < s.ys.size(); ++p) {
        std::copy(block, block + s.part_sizes[p], arena + s.ys[p] + o * s.part_sizes[p]);
        block += s.part_sizes[p];
      }
    }
  }
};

std::string size_mismatch(const char* what, size_t position, size_t given, size_t wanted) {
  return std::string(what) + " " + decimal(position) + " holds " + decimal(given) +
         " values, the model has " + decimal(wanted);
}

}  // namespace

bool runs_here(KernelSet set) {
  switch (set) {
    case KernelSet::baseline:
      return true;
    case KernelSet::avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }
  return false;
}

KernelSet fastest_kernel_set() { return runs_here(KernelSet::avx2) ? KernelSet::avx2 : KernelSet::baseline; }

// `arena_` is sized from the member `model_`, as the parameter is already moved from; `model_`
// must therefore stay declared first.
OnnxSession::OnnxSession(std::shared_ptr<const OnnxModel> model, KernelSet kernels)
    : model_(std::move(model)),
      arena_(model_ ? model_->plan_->arena_size : 0),
      dense_(kernels == KernelSet::avx2 && runs_here(KernelSet::avx2) ? multiply_accumulate_avx2
                                                                       : multiply_accumulate_baseline) {}

Outcome OnnxSession::run(std::span<const std::span<const float>> inputs,
                         std::span<const std::span<float>> outputs) {
  if (!model_) return fail("no model");
  const Plan& plan = *model_->plan_;
  if (inputs.size() != plan.inputs.size() || outputs.size() != plan.outputs.size()) {
    return fail("wrong number of inputs or outputs");
  }
  // Every size is checked before the first copy, so a refused run leaves arena and outputs
  // untouched.
  for (size_t i = 0; i < inputs.size(); ++i) {
    const size_t wanted = element_count(plan.input_shapes[i]);
    if (inputs[i].size() != wanted) return fail(size_mismatch("input", i, inputs[i].size(), wanted));
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    const size_t wanted = element_count(plan.output_shapes[i]);
    if (outputs[i].size() != wanted) return fail(size_mismatch("output", i, outputs[i].size(), wanted));
  }
  for (size_t i = 0; i < inputs.size(); ++i) std::copy(inputs[i].begin(), inputs[i].end(), arena_.data() + plan.inputs[i]);
  const Executor run{plan.constants.data(), arena_.data(), dense_};
  for (const Step& step : plan.steps) std::visit(run, step);
  for (size_t i = 0; i < outputs.size(); ++i) {
    // An output may live in the constants, hence `at` rather than a plain arena offset.
    const float* data = run.at(plan.outputs[i]);
    std::copy(data, data + outputs[i].size(), outputs[i].begin());
  }
  return {};
}

}  // namespace qb
