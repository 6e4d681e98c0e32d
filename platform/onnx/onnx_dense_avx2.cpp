// The dense product for processors with AVX2 and FMA: eight floats per vector, one fused
// multiply-add per product. Built with those instructions enabled; called only where the
// processor has them.
#include <immintrin.h>

#include "platform/onnx/onnx_dense_blocks.h"

namespace qb::onnx_exec {
namespace {

struct Avx2 {
  using Vector = __m256;
  static constexpr size_t width = 8;
  static Vector load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, Vector v) { _mm256_storeu_ps(p, v); }
  static Vector broadcast(float x) { return _mm256_set1_ps(x); }
  static Vector multiply_add(Vector a, Vector b, Vector c) { return _mm256_fmadd_ps(a, b, c); }
};

}  // namespace

void multiply_accumulate_avx2(const DenseProduct& p) { blocked_product<Avx2>(p); }

}  // namespace qb::onnx_exec
