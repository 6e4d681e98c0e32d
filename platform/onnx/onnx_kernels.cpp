/*
 * Does the executor's arithmetic on arrays the caller owns, and allocates nothing itself. The
 * element-wise functions pass a small lambda to a shared loop, while conv1d and gemm turn their
 * work into one dense product and give it to the caller's kernel. That product adds to its
 * destination, so both write starting values there first. conv1d needs weights already rearranged
 * by layout_conv_weights, and ends each batch entry with transpose to put channels before
 * positions.
 */
#include "platform/onnx/onnx_kernels.h"

#include <algorithm>
#include <cmath>

namespace qb::onnx_exec {
namespace {

template <typename F>
void map(const float* __restrict x, float* __restrict y, size_t count, F f) {
  for (size_t i = 0; i < count; ++i) y[i] = f(x[i]);
}

template <typename F>
void zip(const float* a, const float* b, float* y, const Broadcast& s, F f) {
  if (s.same_shape) {
    // Inputs may be the same tensor (x · x) but never the output.
    for (size_t i = 0; i < s.count; ++i) y[i] = f(a[i], b[i]);
    return;
  }
  std::array<size_t, kMaxRank> at{};
  size_t ia = 0;
  size_t ib = 0;
  // The output index counts up like an odometer, and ia and ib follow it by steps. With dims {2,3}
  // and b_step {0,1}, ib runs 0, 1, 2, then reaches 3, drops back by 1·3 to 0 and reads the same
  // row again.
  for (size_t i = 0; i < s.count; ++i) {
    y[i] = f(a[ia], b[ib]);
    for (size_t d = s.rank; d-- > 0;) {
      ia += s.a_step[d];
      ib += s.b_step[d];
      if (++at[d] < s.dims[d]) break;
      ia -= s.a_step[d] * s.dims[d];
      ib -= s.b_step[d] * s.dims[d];
      at[d] = 0;
    }
  }
}

}  // namespace

void unary(UnaryOp op, const float* x, float* y, size_t count) {
  switch (op) {
    case UnaryOp::relu:
      map(x, y, count, [](float v) { return v > 0.0f ? v : 0.0f; });
      break;
    case UnaryOp::sigmoid:
      map(x, y, count, [](float v) { return 1.0f / (1.0f + std::exp(-v)); });
      break;
    case UnaryOp::tanh:
      map(x, y, count, [](float v) { return std::tanh(v); });
      break;
    case UnaryOp::sqrt:
      map(x, y, count, [](float v) { return std::sqrt(v); });
      break;
  }
}

void binary(BinaryOp op, const float* a, const float* b, float* y, const Broadcast& shape) {
  switch (op) {
    case BinaryOp::add:
      zip(a, b, y, shape, [](float u, float v) { return u + v; });
      break;
    case BinaryOp::mul:
      zip(a, b, y, shape, [](float u, float v) { return u * v; });
      break;
  }
}

void layout_conv_weights(const ConvDims& d, const float* weights, float* laid_out) {
  const size_t taps = d.channels * d.kernel;
  // With 2 output channels and 3 taps, channel 1's tap 0 moves from index 3 to index 1, beside
  // channel 0's tap 0.
  for (size_t m = 0; m < d.out_channels; ++m)
    for (size_t t = 0; t < taps; ++t) laid_out[t * d.out_channels + m] = weights[m * taps + t];
}

void conv1d(DenseKernel kernel, const ConvDims& d, const float* x, const float* weights, const float* bias,
            float* columns, float* sums, float* y) {
  const size_t taps = d.channels * d.kernel;
  const size_t m_count = d.out_channels;
  for (size_t n = 0; n < d.batch; ++n) {
    const float* xn = x + n * d.channels * d.length;
    // One row of taps per output position, zero where the kernel reaches into the padding.
    for (size_t l = 0; l < d.out_length; ++l) {
      float* row = columns + l * taps;
      for (size_t c = 0; c < d.channels; ++c) {
        for (size_t k = 0; k < d.kernel; ++k) {
          const size_t at = l * d.stride + k * d.dilation;
          // The order of the tests matters: the unsigned subtraction would wrap if `at` were below
          // pad_begin. With pad_begin 1 and length 4, positions 1 to 4 read the input; 0 and 5
          // give zero.
          const bool inside = at >= d.pad_begin && at - d.pad_begin < d.length;
          row[c * d.kernel + k] = inside ? xn[c * d.length + (at - d.pad_begin)] : 0.0f;
        }
      }
    }
    // sums[l][m] = bias[m] + Σ_t columns[l][t] · weights[t][m]
    for (size_t l = 0; l < d.out_length; ++l) {
      float* s = sums + l * m_count;
      // The bias is the starting value because the kernel adds its products to what sums already
      // holds.
      for (size_t m = 0; m < m_count; ++m) s[m] = bias ? bias[m] : 0.0f;
    }
    kernel({d.out_length, m_count, taps, columns, taps, 1, weights, sums});
    transpose(sums, d.out_length, m_count, y + n * m_count * d.out_length);
  }
}

void gemm(DenseKernel kernel, const GemmDims& d, const float* a, const float* b, const float* c, float* y) {
  std::fill(y, y + d.m * d.n, 0.0f);
  // A transposed A is stored [K][M], so moving down a row of op(A) steps 1 and moving along the
  // depth steps M.
  kernel({d.m, d.n, d.k, a, d.transpose_a ? 1 : d.k, d.transpose_a ? d.m : 1, b, y});
  for (size_t i = 0; i < d.m; ++i) {
    float* row = y + i * d.n;
    if (c) {
      const float* ci = c + i * d.c_row_step;
      for (size_t j = 0; j < d.n; ++j) row[j] = d.alpha * row[j] + d.beta * ci[j * d.c_col_step];
    } else {
      for (size_t j = 0; j < d.n; ++j) row[j] *= d.alpha;
    }
  }
}

void transpose(const float* x, size_t rows, size_t cols, float* y) {
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c) y[c * rows + r] = x[r * cols + c];
}

void gather(const int32_t* index, size_t count, const float* x, float fill, float* y) {
  for (size_t i = 0; i < count; ++i) y[i] = index[i] < 0 ? fill : x[index[i]];
}

}  // namespace qb::onnx_exec
