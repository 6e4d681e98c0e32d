#pragma once
// A small ONNX executor for float models made of a handful of operators
// (Add, Conv 1-D, Gemm, Mul, Pad, Relu, Reshape, Sigmoid, Split, Sqrt, Tanh).
//
// Loading parses and checks the model, fixes the shapes of its inputs and
// plans the whole run once: every tensor gets a place in one working block,
// weights are laid out for the kernels, shape parameters are read. A run then
// only computes; it never allocates.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/expected.h"
#include "platform/onnx/onnx_dense.h"

namespace qb {

using TensorShape = std::vector<int64_t>;

// Number of elements of a tensor of this shape.
size_t element_count(const TensorShape& shape);

namespace onnx_exec {
struct Plan;
}

// A loaded, planned model. Read-only after loading: any number of sessions
// on any threads may run it at once.
class OnnxModel {
 public:
  // Parses `bytes`, checks the model, fixes the shape of each graph input
  // (all f32, by position) and plans the run. Fails when the model is
  // malformed or uses what this executor does not run.
  static Expected<std::shared_ptr<const OnnxModel>> load(std::span<const unsigned char> bytes,
                                                         std::span<const TensorShape> input_shapes);
  ~OnnxModel();
  OnnxModel(const OnnxModel&) = delete;
  OnnxModel& operator=(const OnnxModel&) = delete;

  size_t input_count() const;
  size_t output_count() const;
  const TensorShape& input_shape(size_t position) const;
  const TensorShape& output_shape(size_t position) const;

 private:
  friend class OnnxSession;
  explicit OnnxModel(std::unique_ptr<const onnx_exec::Plan> plan);
  std::unique_ptr<const onnx_exec::Plan> plan_;
};

// The versions of the arithmetic that carries a run: the baseline runs on every x86-64
// processor; the AVX2 one (with FMA) only where the processor has those instructions.
enum class KernelSet { baseline, avx2 };

bool runs_here(KernelSet set);
KernelSet fastest_kernel_set();

// One caller's working memory for running a shared model.
class OnnxSession {
 public:
  // `kernels` must run here (`runs_here`); otherwise the session uses the baseline.
  explicit OnnxSession(std::shared_ptr<const OnnxModel> model, KernelSet kernels = fastest_kernel_set());

  // Copies the inputs in (by position), runs the graph and copies the outputs
  // out. Each span must hold exactly its tensor's element count; otherwise
  // (or without a model) nothing runs and the run fails.
  Outcome run(std::span<const std::span<const float>> inputs, std::span<const std::span<float>> outputs);

 private:
  std::shared_ptr<const OnnxModel> model_;
  std::vector<float> arena_;
  onnx_exec::DenseKernel dense_;
};

}  // namespace qb
