#pragma once
// The executor's arithmetic: plain loops over contiguous float arrays, written so the
// compiler can vectorise the inner loops, and the convolutions and Gemm, which hand their
// products to one version of the dense kernel.
#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/onnx/onnx_dense.h"

namespace qb::onnx_exec {

enum class UnaryOp { relu, sigmoid, tanh, sqrt };
enum class BinaryOp { add, mul };

inline constexpr size_t kMaxRank = 8;

// Element-wise shapes with multidirectional broadcasting: the output's
// dimensions and, per input, the step per dimension (0 where it broadcasts).
struct Broadcast {
  size_t rank = 0;
  size_t count = 0;
  bool same_shape = false;  // both inputs have the output's shape
  std::array<size_t, kMaxRank> dims{};
  std::array<size_t, kMaxRank> a_step{};
  std::array<size_t, kMaxRank> b_step{};
};

// One-dimensional convolution, group 1: x [batch][channels][length] to y [batch][out_channels][out_length].
struct ConvDims {
  size_t batch, channels, length;
  size_t out_channels, kernel, out_length;
  size_t stride, dilation, pad_begin;
};

// y [M][N] = alpha · op(A)·B + beta · C, with C broadcast through its row and column steps.
struct GemmDims {
  size_t m, n, k;
  bool transpose_a;
  float alpha, beta;
  size_t c_row_step, c_col_step;
};

void unary(UnaryOp op, const float* x, float* y, size_t count);
void binary(BinaryOp op, const float* a, const float* b, float* y, const Broadcast& shape);

// `weights` is laid out [channels × kernel][out_channels]; `bias` may be null.
// `columns` holds out_length × channels × kernel floats, `sums` out_length × out_channels.
void conv1d(DenseKernel kernel, const ConvDims& d, const float* x, const float* weights, const float* bias,
            float* columns, float* sums, float* y);

// Lays out conv weights [out_channels][channels][kernel] as the kernel reads them.
void layout_conv_weights(const ConvDims& d, const float* weights, float* laid_out);

// `b` is [K][N]; `c` may be null.
void gemm(DenseKernel kernel, const GemmDims& d, const float* a, const float* b, const float* c, float* y);

// y [cols][rows] = x [rows][cols] transposed.
void transpose(const float* x, size_t rows, size_t cols, float* y);

void gather(const int32_t* index, size_t count, const float* x, float fill, float* y);

}  // namespace qb::onnx_exec
