#pragma once
// The dense products that carry almost all of a run's arithmetic (convolutions and Gemm),
// in one version per instruction set: a baseline for every x86-64 processor and an AVX2
// version with fused multiply-add, chosen per session.
#include <cstddef>

namespace qb::onnx_exec {

// y[rows][cols] += A · B, with A [rows][depth] read through two steps (so a transposed A
// needs no copy) and B [depth][cols] contiguous.
struct DenseProduct {
  size_t rows, cols, depth;
  const float* a;
  size_t a_row_step, a_depth_step;
  const float* b;
  float* y;
};

using DenseKernel = void (*)(const DenseProduct&);

void multiply_accumulate_baseline(const DenseProduct& p);
void multiply_accumulate_avx2(const DenseProduct& p);

}  // namespace qb::onnx_exec
