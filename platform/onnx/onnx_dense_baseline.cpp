// The dense product for every x86-64 processor: SSE2, four floats per vector, a multiply
// then an add.
#include "platform/onnx/onnx_dense_blocks.h"

namespace qb::onnx_exec {
namespace {

typedef float Float4 __attribute__((vector_size(16)));

}  // namespace

void multiply_accumulate_baseline(const DenseProduct& p) { blocked_product<FloatVectors<Float4>>(p); }

}  // namespace qb::onnx_exec
