// The executor's operators on small hand-built models, against direct
// computations of the operator definitions, and its load and run errors.
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/onnx/onnx_model.h"

namespace qb {
namespace {

using Floats = std::vector<float>;

// Builds a one-graph ONNX model.
class GraphBuilder {
 public:
  // Returns the builder so that calls can be chained. The order of input() calls is the order in
  // which shapes and data are later passed to load and run.
  GraphBuilder& input(const std::string& name, const TensorShape& shape) {
    describe(graph_.add_input(), name, shape);
    return *this;
  }
  GraphBuilder& output(const std::string& name, const TensorShape& shape) {
    describe(graph_.add_output(), name, shape);
    return *this;
  }
  // An empty shape makes a scalar, which still takes one value, as in floats("v", {}, {9}). The
  // number of values is not checked against the shape.
  GraphBuilder& floats(const std::string& name, const TensorShape& shape, const Floats& values) {
    auto* t = tensor(name, shape, onnx::TensorProto::FLOAT);
    for (float v : values) t->add_float_data(v);
    return *this;
  }
  // A one-dimensional INT64 initializer, the form in which ONNX operators take pads, split sizes
  // and target shapes.
  GraphBuilder& ints(const std::string& name, const std::vector<int64_t>& values) {
    auto* t = tensor(name, {static_cast<int64_t>(values.size())}, onnx::TensorProto::INT64);
    for (int64_t v : values) t->add_int64_data(v);
    return *this;
  }
  // Returns the node, not the builder, so that attributes can be set on it; a chain of builder
  // calls ends here. Nodes are kept in call order, and ONNX wants a node after those whose results
  // it uses.
  onnx::NodeProto& node(const std::string& op, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs) {
    auto* n = graph_.add_node();
    n->set_op_type(op);
    for (const auto& i : inputs) n->add_input(i);
    for (const auto& o : outputs) n->add_output(o);
    return *n;
  }
  // Copies the graph into the model, so the builder stays intact. The operator set version is a
  // parameter so that a test can ask for one the loader refuses.
  std::string bytes(int64_t opset = 18) {
    onnx::ModelProto model;
    model.set_ir_version(8);
    auto* op = model.add_opset_import();
    op->set_domain("");
    op->set_version(opset);
    graph_.set_name("test");
    *model.mutable_graph() = graph_;
    return model.SerializeAsString();
  }

 private:
  static void describe(onnx::ValueInfoProto* v, const std::string& name, const TensorShape& shape) {
    v->set_name(name);
    auto* t = v->mutable_type()->mutable_tensor_type();
    // Graph inputs and outputs are declared as floats; integers enter a model through ints() as
    // initializers.
    t->set_elem_type(onnx::TensorProto::FLOAT);
    // Taken before the loop so that a scalar also gets a shape, one with no dimensions; without it
    // the rank would count as unknown.
    auto* s = t->mutable_shape();
    for (int64_t d : shape) s->add_dim()->set_dim_value(d);
  }
  // Leaves the tensor without data. The caller fills the field that fits the type: float_data for
  // FLOAT, int64_data for INT64.
  onnx::TensorProto* tensor(const std::string& name, const TensorShape& shape, int type) {
    auto* t = graph_.add_initializer();
    t->set_name(name);
    t->set_data_type(type);
    for (int64_t d : shape) t->add_dims(d);
    return t;
  }
  onnx::GraphProto graph_;
};

// The type has to be set beside the values, because it tells a reader which field of the attribute
// holds them. The same goes for the three setters below.
void set_ints(onnx::NodeProto& n, const std::string& name, const std::vector<int64_t>& values) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INTS);
  for (int64_t v : values) a->add_ints(v);
}
void set_int(onnx::NodeProto& n, const std::string& name, int64_t value) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(value);
}
void set_float(onnx::NodeProto& n, const std::string& name, float value) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::FLOAT);
  a->set_f(value);
}
void set_text(onnx::NodeProto& n, const std::string& name, const std::string& value) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::STRING);
  a->set_s(value);
}

// The span only views `bytes`. Some callers pass a temporary string and run the model after it is
// gone, so a loaded model must not point into these bytes.
Expected<std::shared_ptr<const OnnxModel>> load(const std::string& bytes, const std::vector<TensorShape>& inputs) {
  return OnnxModel::load({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}, inputs);
}

// Loads the model and runs it once; fails the test on any error.
std::vector<Floats> run_model(const std::string& bytes, const std::vector<TensorShape>& shapes,
                              const std::vector<Floats>& inputs) {
  // A load error is reported here and gives no outputs, which is why callers assert the number of
  // outputs before they index them.
  const auto model = load(bytes, shapes);
  if (!model) {
    ADD_FAILURE() << model.error();
    return {};
  }
  std::vector<Floats> outputs;
  // The buffers are sized from the shapes the loaded model reports, so a wrong output shape shows
  // up as a wrong element count in the caller's comparison.
  for (size_t i = 0; i < (*model)->output_count(); ++i) outputs.emplace_back(element_count((*model)->output_shape(i)));
  // The spans point into `inputs` and `outputs`; neither may be resized between here and the end
  // of the run.
  std::vector<std::span<const float>> in(inputs.begin(), inputs.end());
  std::vector<std::span<float>> out(outputs.begin(), outputs.end());
  OnnxSession session(*model);
  Outcome ran = session.run(in, out);
  EXPECT_TRUE(ran) << ran.error();
  return outputs;
}

// Distinct, sign-mixed values.
Floats values(size_t count, float seed) {
  // The values follow from the seed alone, so a failure repeats. Tensors of one test take
  // different seeds, so that mixing them up changes the result.
  Floats v(count);
  for (size_t i = 0; i < count; ++i) v[i] = std::sin(seed + 1.7f * static_cast<float>(i)) * (1.0f + 0.1f * seed);
  return v;
}

// The element at a flat position worked out in the signed numbers that shapes use.
float element(const Floats& v, int64_t position) { return v[static_cast<size_t>(position)]; }

void expect_near(const Floats& got, const Floats& want, const std::string& label) {
  // The sizes must match first, because the loop indexes both vectors by one counter. The
  // tolerance is 1e-5 up to a magnitude of 1 and grows with the value above it: 1e-3 for an
  // expected 100.
  ASSERT_EQ(got.size(), want.size()) << label;
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], 1e-5f * std::max(1.0f, std::abs(want[i]))) << label << ", element " << i;
}

// The fields stand in the order of the rows below. Padding may differ at the two ends, and `bias`
// decides whether the node gets a third input.
struct ConvCase {
  int64_t batch, channels, length, out_channels, kernel, stride, dilation, pad_begin, pad_end;
  bool bias;
};

TEST(OnnxOps, Conv1dWithPadsStridesDilations) {
  const ConvCase cases[] = {
      {1, 2, 9, 3, 3, 1, 1, 1, 1, true},  {1, 2, 10, 3, 3, 2, 1, 1, 1, true}, {1, 1, 12, 2, 3, 1, 2, 2, 0, false},
      {2, 3, 7, 4, 2, 3, 2, 0, 3, true},  {1, 4, 16, 5, 16, 8, 1, 0, 0, false}, {2, 1, 5, 1, 1, 1, 1, 0, 0, true},
  };
  for (const ConvCase& c : cases) {
    // The usual output length, rounded down. The second case has length 10, pads 1 and 1, kernel
    // 3, stride 2 and dilation 1: (10 + 2 - 2 - 1) / 2 + 1 = 5.
    const int64_t out_length = (c.length + c.pad_begin + c.pad_end - c.dilation * (c.kernel - 1) - 1) / c.stride + 1;
    const Floats x = values(static_cast<size_t>(c.batch * c.channels * c.length), 0.3f);
    const Floats w = values(static_cast<size_t>(c.out_channels * c.channels * c.kernel), 1.1f);
    const Floats b = values(static_cast<size_t>(c.out_channels), 2.9f);
    GraphBuilder g;
    g.input("x", {c.batch, c.channels, c.length}).floats("w", {c.out_channels, c.channels, c.kernel}, w);
    if (c.bias) g.floats("b", {c.out_channels}, b);
    // Without a bias the node has two inputs, which tests the optional input as absent.
    auto& n = g.node("Conv", c.bias ? std::vector<std::string>{"x", "w", "b"} : std::vector<std::string>{"x", "w"}, {"y"});
    set_ints(n, "pads", {c.pad_begin, c.pad_end});
    set_ints(n, "strides", {c.stride});
    set_ints(n, "dilations", {c.dilation});
    set_ints(n, "kernel_shape", {c.kernel});
    g.output("y", {c.batch, c.out_channels, out_length});

    Floats want;
    // The nesting follows the flat layout of the output: batch, then output channel, then
    // position. The results can therefore be appended in order.
    for (int64_t bn = 0; bn < c.batch; ++bn)
      for (int64_t m = 0; m < c.out_channels; ++m)
        for (int64_t l = 0; l < out_length; ++l) {
          // Summed in double, so that rounding in the reference stays far below the tolerance.
          double sum = c.bias ? element(b, m) : 0.0;
          for (int64_t ch = 0; ch < c.channels; ++ch)
            for (int64_t k = 0; k < c.kernel; ++k) {
              // The position in the unpadded input. Positions outside it are padding and add zero,
              // so they are skipped: in the fourth case l = 2 and k = 1 give 2 * 3 + 1 * 2 - 0 =
              // 8, beyond length 7.
              const int64_t at = l * c.stride + k * c.dilation - c.pad_begin;
              if (at >= 0 && at < c.length)
                sum += double(element(w, (m * c.channels + ch) * c.kernel + k)) *
                       element(x, (bn * c.channels + ch) * c.length + at);
            }
          want.push_back(static_cast<float>(sum));
        }
    const auto got = run_model(g.bytes(), {{c.batch, c.channels, c.length}}, {x});
    ASSERT_EQ(got.size(), 1u);
    expect_near(got[0], want, "conv case with length " + std::to_string(c.length));
  }
}

// The product is m by n, with k as the inner size. A missing c_shape leaves C out, while an empty
// one makes C a scalar; b_is_input chooses between B as run-time data and B as an initializer.
struct GemmCase {
  int64_t m, k, n;
  bool trans_a, trans_b;
  float alpha, beta;
  std::optional<TensorShape> c_shape;
  bool b_is_input;
};

TEST(OnnxOps, GemmWithAlphaBetaAndTransposes) {
  const GemmCase cases[] = {
      {1, 128, 512, false, true, 1.0f, 1.0f, TensorShape{512}, false},
      {3, 4, 5, false, false, 0.5f, 2.0f, TensorShape{3, 5}, false},
      {3, 4, 5, true, false, 1.0f, -1.0f, TensorShape{3, 1}, false},
      {2, 6, 3, true, true, 2.0f, 0.25f, TensorShape{}, false},
      {2, 6, 3, false, true, 1.5f, 1.0f, std::nullopt, true},
      {4, 3, 2, false, false, 1.0f, 1.0f, TensorShape{1, 2}, true},
  };
  for (const GemmCase& c : cases) {
    // A transposed operand is stored with its dimensions swapped, so that it fits once transposed:
    // the third case has m = 3 and k = 4, and A is stored as [4, 3].
    const TensorShape a_shape = c.trans_a ? TensorShape{c.k, c.m} : TensorShape{c.m, c.k};
    const TensorShape b_shape = c.trans_b ? TensorShape{c.n, c.k} : TensorShape{c.k, c.n};
    const Floats a = values(static_cast<size_t>(c.m * c.k), 0.7f);
    const Floats b = values(static_cast<size_t>(c.k * c.n), 1.9f);
    const Floats cv = c.c_shape ? values(element_count(*c.c_shape), 3.1f) : Floats{};
    GraphBuilder g;
    g.input("a", a_shape);
    std::vector<TensorShape> shapes{a_shape};
    std::vector<Floats> inputs{a};
    // `shapes` and `inputs` have to grow together and in the order of the input() calls, since
    // they are matched by position.
    if (c.b_is_input) {
      g.input("b", b_shape);
      shapes.push_back(b_shape);
      inputs.push_back(b);
    } else {
      g.floats("b", b_shape, b);
    }
    if (c.c_shape) g.floats("c", *c.c_shape, cv);
    auto& node = g.node("Gemm", c.c_shape ? std::vector<std::string>{"a", "b", "c"} : std::vector<std::string>{"a", "b"}, {"y"});
    set_int(node, "transA", c.trans_a);
    set_int(node, "transB", c.trans_b);
    set_float(node, "alpha", c.alpha);
    set_float(node, "beta", c.beta);
    g.output("y", {c.m, c.n});

    Floats want;
    for (int64_t i = 0; i < c.m; ++i)
      for (int64_t j = 0; j < c.n; ++j) {
        double sum = 0;
        // Row i and column k of A lie at i * k-size + k as stored, or at k * m + i when A is
        // transposed; B is indexed in the same way with n.
        for (int64_t k = 0; k < c.k; ++k)
          sum += double(element(a, c.trans_a ? k * c.m + i : i * c.k + k)) *
                 element(b, c.trans_b ? j * c.k + k : k * c.n + j);
        double bias = 0;
        // C is broadcast to m by n, and a dimension of size 1 or a missing one keeps index 0.
        // Shape {512} has rows = 1 and cols = 512, so column j reads element j; shape {3, 1} reads
        // element i for row i.
        if (c.c_shape) {
          const TensorShape& s = *c.c_shape;
          const int64_t rows = s.size() == 2 ? s[0] : 1;
          const int64_t cols = s.empty() ? 1 : s.back();
          bias = element(cv, (rows == 1 ? 0 : i) * cols + (cols == 1 ? 0 : j));
        }
        // Alpha scales the product alone and beta scales C alone; the cases use unequal values so
        // that a swap is noticed.
        want.push_back(static_cast<float>(c.alpha * sum + c.beta * bias));
      }
    const auto got = run_model(g.bytes(), shapes, inputs);
    ASSERT_EQ(got.size(), 1u);
    expect_near(got[0], want, "gemm " + std::to_string(c.m) + "x" + std::to_string(c.n));
  }
}

TEST(OnnxOps, PadModes) {
  const Floats x{1, 2, 3, 4, 5, 6};  // [2,3]
  // ONNX lists the pads of all axes at the start first, then those at the end. {0, 2, 0, 1} puts
  // two columns before and one after, and reflection does not repeat the edge: 1 2 3 becomes 3 2 1
  // 2 3 2.
  struct Case {
    const char* mode;
    std::vector<int64_t> pads;
    TensorShape out;
    Floats want;
  } cases[] = {
      {"reflect", {0, 2, 0, 1}, {2, 6}, {3, 2, 1, 2, 3, 2, 6, 5, 4, 5, 6, 5}},
      {"reflect", {1, 0, 0, 0}, {3, 3}, {4, 5, 6, 1, 2, 3, 4, 5, 6}},
      {"edge", {0, 1, 1, 2}, {3, 6}, {1, 1, 2, 3, 3, 3, 4, 4, 5, 6, 6, 6, 4, 4, 5, 6, 6, 6}},
      {"constant", {1, 1, 0, 0}, {3, 4}, {9, 9, 9, 9, 9, 1, 2, 3, 9, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    GraphBuilder g;
    // The fill value 9 is passed in every mode, but may appear in the output of "constant" alone.
    g.input("x", {2, 3}).ints("pads", c.pads).floats("v", {}, {9});
    set_text(g.node("Pad", {"x", "pads", "v"}, {"y"}), "mode", c.mode);
    g.output("y", c.out);
    const auto got = run_model(g.bytes(), {{2, 3}}, {x});
    ASSERT_EQ(got.size(), 1u);
    // Padding only copies values, so the comparison is exact.
    EXPECT_EQ(got[0], c.want) << c.mode;
  }
}

TEST(OnnxOps, SplitBySizesAndEvenly) {
  const Floats x{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};  // [2,5]
  {
    GraphBuilder g;
    g.input("x", {2, 5}).ints("sizes", {2, 3});
    // Axis -1 is the last one, of length 5. Row 0 1 2 3 4 is cut into 0 1 and 2 3 4, so both
    // outputs gather pieces from two separate rows.
    set_int(g.node("Split", {"x", "sizes"}, {"a", "b"}), "axis", -1);
    g.output("a", {2, 2}).output("b", {2, 3});
    EXPECT_EQ(run_model(g.bytes(), {{2, 5}}, {x}), (std::vector<Floats>{{0, 1, 5, 6}, {2, 3, 4, 7, 8, 9}}));
  }
  {
    GraphBuilder g;
    g.input("x", {2, 5});
    // With no sizes given, the axis is divided evenly among the outputs the node names: two rows,
    // one for each.
    set_int(g.node("Split", {"x"}, {"a", "b"}), "axis", 0);
    g.output("a", {1, 5}).output("b", {1, 5});
    EXPECT_EQ(run_model(g.bytes(), {{2, 5}}, {x}), (std::vector<Floats>{{0, 1, 2, 3, 4}, {5, 6, 7, 8, 9}}));
  }
}

TEST(OnnxOps, AddAndMulBroadcast) {
  struct Case {
    const char* op;
    TensorShape a, b, out;
  } cases[] = {
      {"Add", {2, 3}, {3}, {2, 3}},       {"Mul", {2, 3}, {2, 1}, {2, 3}},
      {"Add", {2, 1, 3}, {4, 1}, {2, 4, 3}}, {"Mul", {4}, {4}, {4}}, {"Add", {}, {2, 2}, {2, 2}},
  };
  for (const Case& c : cases) {
    const Floats a = values(element_count(c.a), 0.2f);
    const Floats b = values(element_count(c.b), 5.2f);
    GraphBuilder g;
    g.input("a", c.a).floats("b", c.b, b);
    g.node(c.op, {"a", "b"}, {"y"});
    g.output("y", c.out);
    // Index each input by the output's coordinates, dimensions aligned at the end.
    auto at = [&](const TensorShape& shape, size_t flat) {
      // Walks the dimensions from the last to the first, where `step` is the distance between
      // neighbours in the input. A scalar skips the loop and reads index 0.
      size_t index = 0, step = 1;
      for (size_t d = 0; d < shape.size(); ++d) {
        // For output {2, 4, 3}, flat position 17 has the coordinates (1, 1, 2). Input {4, 1} adds
        // nothing for its last dimension of size 1, and 17 / 3 % 4 = 1 for the other, so it reads
        // element 1.
        const size_t od = c.out.size() - 1 - d;
        size_t coord = flat;
        for (size_t e = c.out.size() - 1; e > od; --e) coord /= static_cast<size_t>(c.out[e]);
        coord %= static_cast<size_t>(c.out[od]);
        const size_t sd = shape.size() - 1 - d;
        index += (shape[sd] == 1 ? 0 : coord) * step;
        step *= static_cast<size_t>(shape[sd]);
      }
      return index;
    };
    Floats want;
    for (size_t i = 0; i < element_count(c.out); ++i) {
      const float u = a[at(c.a, i)], v = b[at(c.b, i)];
      want.push_back(std::string(c.op) == "Add" ? u + v : u * v);
    }
    const auto got = run_model(g.bytes(), {c.a}, {a});
    ASSERT_EQ(got.size(), 1u);
    // One float addition or multiplication makes each element on both sides, so equality is exact.
    EXPECT_EQ(got[0], want) << c.op;
  }
}

TEST(OnnxOps, UnaryOperatorsAndReshape) {
  const Floats x{-3.0f, -0.5f, 0.0f, 0.25f, 2.0f, 9.0f};
  struct Case {
    const char* op;
    std::function<float(float)> f;
  } cases[] = {
      {"Relu", [](float v) { return v > 0 ? v : 0.0f; }},
      {"Sigmoid", [](float v) { return 1.0f / (1.0f + std::exp(-v)); }},
      {"Tanh", [](float v) { return std::tanh(v); }},
      {"Sqrt", [](float v) { return std::abs(v); }},
  };
  for (const Case& c : cases) {
    GraphBuilder g;
    // In the Reshape target, 0 copies the input's dimension, 2, and -1 is worked out from the
    // rest: 6 / (2 * 1) = 3, which gives [2, 3, 1].
    g.input("x", {2, 3}).ints("shape", {0, -1, 1});
    // Sqrt runs on x · x, so its input is never negative.
    if (std::string(c.op) == "Sqrt") {
      // The root of the square is the absolute value, which is why the reference for Sqrt in the
      // table is std::abs.
      g.node("Mul", {"x", "x"}, {"sq"});
      g.node("Sqrt", {"sq"}, {"r"});
    } else {
      g.node(c.op, {"x"}, {"r"});
    }
    g.node("Reshape", {"r", "shape"}, {"y"});
    g.output("y", {2, 3, 1});
    Floats want;
    for (float v : x) want.push_back(c.f(v));
    const auto got = run_model(g.bytes(), {{2, 3}}, {x});
    ASSERT_EQ(got.size(), 1u);
    expect_near(got[0], want, c.op);
  }
}

TEST(OnnxOps, RefusesWhatItCannotRun) {
  // The model is a function, so it is built when its turn comes. `error_part` is a piece of the
  // message that has to name the cause, so a refusal for another reason fails the test.
  struct Case {
    const char* name;
    std::function<std::string()> model;
    std::vector<TensorShape> inputs;
    const char* error_part;
  } cases[] = {
      {"not a model", [] { return std::string("\x08\x07\x12\xff\xff", 5); }, {{1}}, "not an ONNX model"},
      {"unknown operator",
       [] {
         GraphBuilder g;
         g.input("x", {4}).node("Softmax", {"x"}, {"y"});
         return g.output("y", {4}).bytes();
       },
       {{4}}, "Softmax"},
      {"convolution weights given at run time",
       [] {
         GraphBuilder g;
         // The weights are a graph input here and not an initializer; the shapes themselves would
         // fit a convolution.
         g.input("x", {1, 1, 4}).input("w", {1, 1, 2});
         g.node("Conv", {"x", "w"}, {"y"});
         return g.output("y", {1, 1, 3}).bytes();
       },
       {{1, 1, 4}, {1, 1, 2}}, "must be an initializer"},
      {"two-dimensional convolution",
       [] {
         GraphBuilder g;
         g.input("x", {1, 1, 3, 3}).floats("w", {1, 1, 1, 1}, {1});
         g.node("Conv", {"x", "w"}, {"y"});
         return g.output("y", {1, 1, 3, 3}).bytes();
       },
       {{1, 1, 3, 3}}, "1-D"},
      {"grouped convolution",
       [] {
         GraphBuilder g;
         // With two groups over two channels each filter sees one channel, hence the middle
         // dimension of 1 in the weights.
         g.input("x", {1, 2, 4}).floats("w", {2, 1, 1}, {1, 1});
         set_int(g.node("Conv", {"x", "w"}, {"y"}), "group", 2);
         return g.output("y", {1, 2, 4}).bytes();
       },
       {{1, 2, 4}}, "grouped"},
      {"reflect pad as long as the axis",
       [] {
         GraphBuilder g;
         // Reflection leaves out the edge element, so an axis of length 3 can supply at most 2
         // values in front; 3 is the smallest pad that has to be refused.
         g.input("x", {3}).ints("pads", {3, 0});
         set_text(g.node("Pad", {"x", "pads"}, {"y"}), "mode", "reflect");
         return g.output("y", {6}).bytes();
       },
       {{3}}, "reflect"},
      {"wrong number of input shapes",
       [] {
         GraphBuilder g;
         g.input("x", {4}).node("Relu", {"x"}, {"y"});
         return g.output("y", {4}).bytes();
       },
       {{4}, {4}}, "inputs"},
      {"operator set too old",
       [] {
         GraphBuilder g;
         g.input("x", {4}).node("Relu", {"x"}, {"y"});
         return g.output("y", {4}).bytes(12);
       },
       {{4}}, "operator set 12"},
  };
  for (const Case& c : cases) {
    // Nothing is run: these errors have to come from loading, before a session exists.
    const auto model = load(c.model(), c.inputs);
    ASSERT_FALSE(model) << c.name;
    EXPECT_FALSE(model.error().empty()) << c.name;
    EXPECT_NE(model.error().find(c.error_part), std::string::npos) << c.name << ": " << model.error();
  }
}

std::string relu_model() {
  GraphBuilder g;
  g.input("x", {4}).node("Relu", {"x"}, {"y"});
  return g.output("y", {4}).bytes();
}

TEST(OnnxOps, RunRefusesInputsOfTheWrongSize) {
  const auto model = load(relu_model(), {{4}});
  ASSERT_TRUE(model) << model.error();
  OnnxSession session(*model);
  Floats short_input{1, 2, 3};
  // The sevens mark the buffer as untouched. Relu of the input could not produce them, so they
  // show that a refused run writes no output.
  Floats out{7, 7, 7, 7};
  const std::span<const float> in[] = {short_input};
  const std::span<float> outs[] = {out};
  Outcome ran = session.run(in, outs);
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().find("input 0 holds 3 values"), std::string::npos) << ran.error();
  EXPECT_EQ(out, (Floats{7, 7, 7, 7}));

  // A session may be made without a model; its run has to report an error and not crash.
  OnnxSession without_model(nullptr);
  EXPECT_FALSE(without_model.run(in, outs));
}

TEST(OnnxOps, SessionsShareOneModelAcrossThreads) {
  const auto model = load(relu_model(), {{4}});
  ASSERT_TRUE(model) << model.error();
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<Floats> results(4, Floats(4));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t)
    threads.emplace_back([&, t] {
      // The threads share the const model, but each has its own session, so run() is never called
      // on one session from two threads.
      OnnxSession session(*model);
      const Floats x{-1.0f, float(t), -2.0f, 3.0f};
      for (int i = 0; i < 1000; ++i) {
        const std::span<const float> in[] = {x};
        const std::span<float> out[] = {results[t]};
        // A failed run just ends the thread; the results are checked on the test's own thread
        // after the joins.
        if (!session.run(in, out)) return;
      }
    });
  for (auto& t : threads) t.join();
  // Slot t must hold Relu of {-1, t, -2, 3}, that is {0, t, 0, 3}. The second value differs
  // between threads, so output that strayed into another slot is noticed.
  for (size_t t = 0; t < results.size(); ++t) EXPECT_EQ(results[t], (Floats{0.0f, float(t), 0.0f, 3.0f}));
}

}  // namespace
}  // namespace qb
