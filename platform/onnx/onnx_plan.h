#pragma once
// The executor's plan: the steps in order and where every tensor lives.
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/onnx/onnx_kernels.h"
#include "platform/onnx/onnx_model.h"

namespace qb::onnx_exec {

// A whole number as decimal text, for error messages.
template <std::integral Number>
std::string decimal(Number value) {
  char text[24];
  return {text, std::to_chars(text, text + sizeof text, value).ptr};
}

// Where a tensor lives: in the plan's constants or in a session's arena.
struct Ref {
  bool constant = false;
  size_t offset = 0;
};

struct UnaryStep {
  UnaryOp op;
  Ref x;
  size_t y;
  size_t count;
};

struct BinaryStep {
  BinaryOp op;
  Ref a;
  Ref b;
  size_t y;
  Broadcast shape;
};

// Conv with its weights laid out [channels × kernel][out_channels] in the constants.
struct ConvStep {
  Ref x;
  size_t weights;
  bool has_bias;
  size_t bias;
  size_t columns;  // arena scratch, im2col rows of one batch item
  size_t sums;     // arena scratch, [out_length][out_channels]
  size_t y;
  ConvDims dims;
};

// Gemm reading B as [K][N]; `b_source` is transposed into `b` before each run
// when B is computed at run time and given as [N][K].
struct GemmStep {
  Ref a;
  Ref b;
  bool transpose_b_at_run;
  Ref b_source;
  bool has_c;
  Ref c;
  size_t y;
  GemmDims dims;
};

// Every output element copied from one input element, or the fill value where the index is -1.
struct GatherStep {
  Ref x;
  size_t y;
  std::vector<int32_t> index;
  float fill;
};

// Cuts each of `outer` blocks of the input into consecutive parts along one axis.
struct SplitStep {
  Ref x;
  size_t outer;
  size_t block;  // elements of one outer block (axis length × inner)
  std::vector<size_t> part_sizes;  // elements of each part within a block
  std::vector<size_t> ys;
};

using Step = std::variant<UnaryStep, BinaryStep, ConvStep, GemmStep, GatherStep, SplitStep>;

struct Plan {
  std::vector<float> constants;
  size_t arena_size = 0;
  std::vector<Step> steps;
  std::vector<TensorShape> input_shapes;
  std::vector<size_t> inputs;  // arena offsets
  std::vector<TensorShape> output_shapes;
  std::vector<Ref> outputs;
};

}  // namespace qb::onnx_exec
