// The dense product for processors with AVX2 and FMA: eight floats per vector, one fused
// multiply-add per product. Built with those instructions enabled; called only where the
// processor has them.
#include "platform/onnx/onnx_dense_blocks.h"

namespace qb::onnx_exec {
namespace {

typedef float Float8 __attribute__((vector_size(32)));

}  // namespace

void multiply_accumulate_avx2(const DenseProduct& p) { blocked_product<FloatVectors<Float8>>(p); }

}  // namespace qb::onnx_exec
