// The dense product for every x86-64 processor: SSE2, four floats per vector, a multiply
// then an add.
#include <emmintrin.h>

#include "platform/onnx/onnx_dense_blocks.h"

namespace qb::onnx_exec {
namespace {

struct Sse2 {
  using Vector = __m128;
  static constexpr size_t width = 4;
  static Vector load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, Vector v) { _mm_storeu_ps(p, v); }
  static Vector broadcast(float x) { return _mm_set1_ps(x); }
  static Vector multiply_add(Vector a, Vector b, Vector c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
};

}  // namespace

void multiply_accumulate_baseline(const DenseProduct& p) { blocked_product<Sse2>(p); }

}  // namespace qb::onnx_exec
