#pragma once
// The register-blocked product behind every version of `multiply_accumulate`, written with
// the compiler's generic vectors. Included only by the file of one instruction set, whose
// compile options decide the instructions (and whether a multiply and an add fuse).
//
// y is cut into tiles of up to 4 rows by a few vectors of columns; a tile's sums stay in
// registers for the whole depth, so each element of B is loaded once per tile of rows
// and every product is one multiply-add. Columns past the last whole vector are summed
// in the same order without vectors.
#include <cstddef>

#include "platform/onnx/onnx_dense.h"

namespace qb::onnx_exec {
namespace {

// Products on `V`, a vector of floats in one register (the compiler's generic vector type).
template <class V>
struct FloatVectors {
  using Vector = V;
  static constexpr size_t width = sizeof(V) / sizeof(float);
  static Vector load(const float* p) {
    Vector v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
  }
  static void store(float* p, Vector v) { __builtin_memcpy(p, &v, sizeof v); }
  static Vector broadcast(float x) { return Vector{} + x; }
  static Vector multiply_add(Vector a, Vector b, Vector c) { return a * b + c; }
};

// Vectors of columns per tile for a tile of `rows` rows: at most 12 sums in registers,
// leaving room for the loads of B and the broadcasts of A.
constexpr size_t vectors_per_tile(size_t rows) { return rows == 1 ? 8 : 12 / rows; }

template <class Isa, size_t Rows, size_t Vectors>
void tile(const DenseProduct& p, size_t row, size_t col) {
  using V = typename Isa::Vector;
  V sums[Rows][Vectors];
  for (size_t r = 0; r < Rows; ++r)
    for (size_t v = 0; v < Vectors; ++v) sums[r][v] = Isa::load(p.y + (row + r) * p.cols + col + v * Isa::width);
  const float* a = p.a + row * p.a_row_step;
  const float* b = p.b + col;
  for (size_t k = 0; k < p.depth; ++k, a += p.a_depth_step, b += p.cols) {
    V columns[Vectors];
    for (size_t v = 0; v < Vectors; ++v) columns[v] = Isa::load(b + v * Isa::width);
    for (size_t r = 0; r < Rows; ++r) {
      const V x = Isa::broadcast(a[r * p.a_row_step]);
      for (size_t v = 0; v < Vectors; ++v) sums[r][v] = Isa::multiply_add(x, columns[v], sums[r][v]);
    }
  }
  for (size_t r = 0; r < Rows; ++r)
    for (size_t v = 0; v < Vectors; ++v) Isa::store(p.y + (row + r) * p.cols + col + v * Isa::width, sums[r][v]);
}

// The columns past the last whole vector, fewer than one vector's width: the sums stay in
// a small local block while the depth is walked once.
template <class Isa, size_t Rows>
void tail_columns(const DenseProduct& p, size_t row, size_t col) {
  const size_t count = p.cols - col;
  float sums[Rows][Isa::width];
  for (size_t r = 0; r < Rows; ++r)
    for (size_t c = 0; c < count; ++c) sums[r][c] = p.y[(row + r) * p.cols + col + c];
  const float* a = p.a + row * p.a_row_step;
  const float* b = p.b + col;
  for (size_t k = 0; k < p.depth; ++k, a += p.a_depth_step, b += p.cols) {
    for (size_t r = 0; r < Rows; ++r) {
      const float x = a[r * p.a_row_step];
      for (size_t c = 0; c < count; ++c) sums[r][c] += x * b[c];
    }
  }
  for (size_t r = 0; r < Rows; ++r)
    for (size_t c = 0; c < count; ++c) p.y[(row + r) * p.cols + col + c] = sums[r][c];
}

template <class Isa, size_t Rows>
void tile_row(const DenseProduct& p, size_t row) {
  constexpr size_t wide = vectors_per_tile(Rows) * Isa::width;
  size_t col = 0;
  for (; col + wide <= p.cols; col += wide) tile<Isa, Rows, vectors_per_tile(Rows)>(p, row, col);
  for (; col + Isa::width <= p.cols; col += Isa::width) tile<Isa, Rows, 1>(p, row, col);
  if (col < p.cols) tail_columns<Isa, Rows>(p, row, col);
}

template <class Isa>
void blocked_product(const DenseProduct& p) {
  size_t row = 0;
  for (; row + 4 <= p.rows; row += 4) tile_row<Isa, 4>(p, row);
  switch (p.rows - row) {
    case 3:
      tile_row<Isa, 3>(p, row);
      break;
    case 2:
      tile_row<Isa, 2>(p, row);
      break;
    case 1:
      tile_row<Isa, 1>(p, row);
      break;
    default:
      break;
  }
}

}  // namespace
}  // namespace qb::onnx_exec
