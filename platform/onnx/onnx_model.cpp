/*
 * Turns the bytes of an ONNX model and a set of fixed input shapes into a plan: steps that read
 * and write one float arena and one array of constants. OnnxModel::load parses and checks the
 * model, writes the given shapes into its graph and runs ONNX's shape inference. Planner then
 * takes initializers, inputs and nodes in that order, and a node may read only what is already
 * defined. Last, the plan's shapes are compared with the inferred ones. Refusals travel as
 * exceptions up to catch_failure in load.
 */
#include "platform/onnx/onnx_model.h"

#include <onnx/checker.h>
#include <onnx/onnx_pb.h>
#include <onnx/shape_inference/implementation.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "platform/onnx/onnx_plan.h"

namespace qb {
namespace {

using onnx_exec::BinaryOp;
using onnx_exec::decimal;
using onnx_exec::Broadcast;
using onnx_exec::Plan;
using onnx_exec::Ref;
using onnx_exec::UnaryOp;

// Operator forms read here are the same from operator set 13 to 18.
constexpr int64_t kFirstOpset = 13;
constexpr int64_t kLastOpset = 18;
// Bounds every tensor, so a hostile shape cannot ask for absurd memory.
constexpr size_t kMaxElements = size_t{1} << 26;

// Thrown for a model that cannot be planned. The message is built where the problem is found,
// usually starting with the tensor or node concerned, so the planning methods need no error
// returns.
struct PlanError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string shape_text(const TensorShape& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ",";
    text += decimal(shape[i]);
  }
  return text + "]";
}

// Multiplies the dimensions, dividing the limit before each multiplication so that the product
// cannot overflow. For [1000,70000] the second step compares 1000 with 2^26 / 70000 = 958 and
// throws. An empty shape counts as 1, a scalar; once a zero dimension has made the count 0, later
// sizes cannot exceed the limit, though negative ones are still refused.
size_t checked_count(const TensorShape& shape, const std::string& name) {
  size_t count = 1;
  for (int64_t dim : shape) {
    if (dim < 0) throw PlanError(name + ": negative dimension in " + shape_text(shape));
    if (dim > 0 && count > kMaxElements / static_cast<size_t>(dim))
      throw PlanError(name + ": tensor too large " + shape_text(shape));
    count *= static_cast<size_t>(dim);
  }
  return count;
}

// Normalises a possibly negative axis of a tensor of `rank` dimensions.
size_t axis_index(int64_t axis, size_t rank, const std::string& node) {
  const int64_t r = static_cast<int64_t>(rank);
  // For rank 3 the accepted axes are -3 to 2, and -1 becomes 2. Rank 0 admits no axis.
  if (axis < -r || axis >= r) throw PlanError(node + ": axis " + decimal(axis) + " out of range");
  return static_cast<size_t>(axis < 0 ? axis + r : axis);
}

// Looks up a node's attributes by name, with a fallback for absent ones. It keeps pointers into
// the node, so the node must outlive it; the strings and lists it returns are copies.
class Attributes {
 public:
  explicit Attributes(const onnx::NodeProto& node) {
    for (const auto& a : node.attribute()) by_name_[a.name()] = &a;
  }
  int64_t integer(const std::string& name, int64_t fallback) const {
    const auto* a = find(name);
    return a ? a->i() : fallback;
  }
  float real(const std::string& name, float fallback) const {
    const auto* a = find(name);
    return a ? a->f() : fallback;
  }
  std::string text(const std::string& name, const std::string& fallback) const {
    const auto* a = find(name);
    return a ? a->s() : fallback;
  }
  // Absence is reported apart from an empty list, so add_conv can skip the kernel_shape check when
  // the attribute is missing but still refuse an empty one.
  std::optional<std::vector<int64_t>> integers(const std::string& name) const {
    const auto* a = find(name);
    if (!a) return std::nullopt;
    return std::vector<int64_t>(a->ints().begin(), a->ints().end());
  }

 private:
  const onnx::AttributeProto* find(const std::string& name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
  }
  std::unordered_map<std::string, const onnx::AttributeProto*> by_name_;
};

// How errors name a node: its name, else its first output.
std::string node_label(const onnx::NodeProto& node) {
  if (!node.name().empty()) return node.name();
  return node.output_size() > 0 ? node.output(0) : std::string();
}

// Walks the graph once, giving every float tensor a shape and a place and
// turning every node into steps.
class Planner {
 public:
  // Needs one shape per graph input, which fix_input_shapes has checked by the time load calls
  // this. The plan is moved out at the end, but the table of values stays behind so that shape_of
  // can still answer. Use a new Planner for each graph, since names and the arena size are not
  // reset.
  std::unique_ptr<Plan> plan(const onnx::GraphProto& graph, std::span<const TensorShape> input_shapes) {
    plan_ = std::make_unique<Plan>();
    for (const auto& init : graph.initializer()) add_initializer(init);
    for (int i = 0; i < graph.input_size(); ++i) {
      const std::string& name = graph.input(i).name();
      const TensorShape& shape = input_shapes[static_cast<size_t>(i)];
      const size_t offset = allocate(checked_count(shape, name));
      // Initializers are already defined here, so a graph input that repeats an initializer's name
      // is refused as defined twice.
      define(name, shape, Ref{false, offset});
      plan_->input_shapes.push_back(shape);
      plan_->inputs.push_back(offset);
    }
    for (const auto& node : graph.node()) add_node(node);
    for (const auto& output : graph.output()) {
      plan_->output_shapes.push_back(find(output.name()).shape);
      // An output can be an initializer that no step reads; place then copies it into the
      // constants. That is why outputs are recorded as a Ref, while inputs are plain arena
      // offsets.
      plan_->outputs.push_back(place(output.name()));
    }
    plan_->arena_size = arena_size_;
    return std::move(plan_);
  }

  // The shape this plan gives a float tensor, if it has one.
  const TensorShape* shape_of(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : &it->second.shape;
  }

 private:
  struct Value {
    TensorShape shape;
    // An offset into the constants if `constant` is set, otherwise into the arena. For an
    // initializer it means nothing until place has run.
    Ref ref;
    // A float initializer's data. It takes a place among the constants only when a step
    // reads it as it is; weights that are laid out anew keep just their new layout.
    std::optional<std::vector<float>> initializer;
  };

  // Offsets only grow and nothing is given back, so two non-empty allocations never overlap. A
  // count of 17 moves the end of the arena by 32 floats; a count of 0 does not move it, and the
  // next tensor gets the same offset.
  size_t allocate(size_t count) {
    const size_t offset = arena_size_;
    arena_size_ += (count + 15) / 16 * 16;  // 64-byte steps keep every tensor's start aligned
    return offset;
  }

  // Returns an offset rather than a pointer because a later insert may move the whole array. For
  // the same reason `data` must not point into the constants themselves.
  size_t add_constant(const float* data, size_t count) {
    const size_t offset = plan_->constants.size();
    plan_->constants.insert(plan_->constants.end(), data, data + count);
    return offset;
  }

  // Float and int64 tensors share one set of names, so both tables are searched before a name is
  // accepted.
  void define(const std::string& name, TensorShape shape, Ref ref,
              std::optional<std::vector<float>> initializer = std::nullopt) {
    if (name.empty()) throw PlanError("a tensor has no name");
    if (values_.count(name) || ints_.count(name)) throw PlanError(name + ": defined twice");
    values_.emplace(name, Value{std::move(shape), ref, std::move(initializer)});
  }

  // Allocates the output tensor `name` in the arena.
  size_t define_output(const std::string& name, const TensorShape& shape) {
    const size_t offset = allocate(checked_count(shape, name));
    define(name, shape, Ref{false, offset});
    return offset;
  }

  // The reference stays valid while more tensors are defined, because an unordered_map does not
  // move its elements when it grows. add_split depends on this: it reads the input's shape between
  // defining its outputs.
  const Value& find(const std::string& name) const {
    auto it = values_.find(name);
    if (it != values_.end()) return it->second;
    if (ints_.count(name)) throw PlanError(name + ": an int64 tensor where a float tensor is needed");
    throw PlanError(name + ": used before it is defined");
  }

  // Where a step reads the tensor; places an initializer among the constants on first use.
  Ref place(const std::string& name) {
    // Called for its error message, which names the tensor; at() alone would throw a general one.
    find(name);
    Value& v = values_.at(name);
    // Once the Ref points at the constants this is skipped, so several steps reading one
    // initializer share a single copy.
    if (v.initializer && !v.ref.constant) v.ref = Ref{true, add_constant(v.initializer->data(), v.initializer->size())};
    return v.ref;
  }

  // Pads, target shapes and split sizes decide output shapes, so they must be known while
  // planning. Values that another node computes are refused here.
  const std::vector<int64_t>& constant_ints(const std::string& name, const std::string& node) const {
    auto it = ints_.find(name);
    if (it == ints_.end()) throw PlanError(node + ": " + name + " must be an int64 initializer");
    return it->second;
  }

  // `what` names the tensor's role in the message. A reshaped initializer does not pass either,
  // because add_reshape defines its output without the data.
  const std::vector<float>& initializer_data(const Value& v, const std::string& node, const std::string& what) const {
    if (!v.initializer) throw PlanError(node + ": " + what + " must be an initializer");
    return *v.initializer;
  }

  void add_initializer(const onnx::TensorProto& t) {
    if (t.data_location() == onnx::TensorProto::EXTERNAL)
      throw PlanError(t.name() + ": external tensor data is not supported");
    TensorShape shape(t.dims().begin(), t.dims().end());
    const size_t count = checked_count(shape, t.name());
    const std::string& raw = t.raw_data();
    const bool has_raw = t.has_raw_data();
    if (t.data_type() == onnx::TensorProto::FLOAT) {
      std::vector<float> data(count);
      // The values come either as raw bytes or as a typed list. Checking the size of whichever is
      // present first means the copy below fills the vector exactly.
      if (has_raw ? raw.size() != count * sizeof(float) : static_cast<size_t>(t.float_data_size()) != count)
        throw PlanError(t.name() + ": data does not match its shape");
      if (has_raw)
        std::memcpy(data.data(), raw.data(), raw.size());
      else
        std::copy(t.float_data().begin(), t.float_data().end(), data.begin());
      define(t.name(), std::move(shape), Ref{}, std::move(data));
    } else if (t.data_type() == onnx::TensorProto::INT64) {
      std::vector<int64_t> data(count);
      if (has_raw ? raw.size() != count * sizeof(int64_t) : static_cast<size_t>(t.int64_data_size()) != count)
        throw PlanError(t.name() + ": data does not match its shape");
      if (has_raw)
        std::memcpy(data.data(), raw.data(), raw.size());
      else
        std::copy(t.int64_data().begin(), t.int64_data().end(), data.begin());
      // Int64 tensors do not go through define, so the test for a repeated name is made here. Only
      // the values are kept, in order; their shape is dropped after the count has been checked.
      if (values_.count(t.name()) || ints_.count(t.name())) throw PlanError(t.name() + ": defined twice");
      ints_.emplace(t.name(), std::move(data));
    } else {
      throw PlanError(t.name() + ": only float and int64 initializers are supported");
    }
  }

  // Runs first in the add_ methods, before they index the node's inputs and outputs. A negative
  // `outputs` accepts any number, which Split needs.
  static void expect_arity(const onnx::NodeProto& node, const std::string& name, int min_in, int max_in,
                           int outputs) {
    if (node.input_size() < min_in || node.input_size() > max_in)
      throw PlanError(name + ": unexpected number of inputs");
    if (outputs >= 0 && node.output_size() != outputs) throw PlanError(name + ": unexpected number of outputs");
  }

  // An optional input is absent when missing or named "".
  static bool present(const onnx::NodeProto& node, int i) { return node.input_size() > i && !node.input(i).empty(); }

  // `name` serves messages only: a Conv node called c1 is reported as "Conv c1". The add_ methods
  // check their node, define its outputs and append a step, except that Reshape adds no step.
  void add_node(const onnx::NodeProto& node) {
    const std::string& op = node.op_type();
    const std::string name = op + " " + node_label(node);
    if (!node.domain().empty() && node.domain() != "ai.onnx") throw PlanError(name + ": unknown domain " + node.domain());
    if (op == "Relu") return add_unary(node, name, UnaryOp::relu);
    if (op == "Sigmoid") return add_unary(node, name, UnaryOp::sigmoid);
    if (op == "Tanh") return add_unary(node, name, UnaryOp::tanh);
    if (op == "Sqrt") return add_unary(node, name, UnaryOp::sqrt);
    if (op == "Add") return add_binary(node, name, BinaryOp::add);
    if (op == "Mul") return add_binary(node, name, BinaryOp::mul);
    if (op == "Conv") return add_conv(node, name);
    if (op == "Gemm") return add_gemm(node, name);
    if (op == "Pad") return add_pad(node, name);
    if (op == "Reshape") return add_reshape(node, name);
    if (op == "Split") return add_split(node, name);
    throw PlanError("operator " + op + " is not supported");
  }

  void add_unary(const onnx::NodeProto& node, const std::string& name, UnaryOp op) {
    expect_arity(node, name, 1, 1, 1);
    const TensorShape shape = find(node.input(0)).shape;
    const Ref x = place(node.input(0));
    // The output gets arena room of its own, even where the input could have been overwritten. The
    // unary kernel declares its two arrays __restrict, so they must not overlap.
    const size_t y = define_output(node.output(0), shape);
    plan_->steps.push_back(onnx_exec::UnaryStep{op, x, y, checked_count(shape, name)});
  }

  void add_binary(const onnx::NodeProto& node, const std::string& name, BinaryOp op) {
    expect_arity(node, name, 2, 2, 1);
    const Value& a = find(node.input(0));
    const Value& b = find(node.input(1));
    const size_t rank = std::max(a.shape.size(), b.shape.size());
    if (rank > onnx_exec::kMaxRank) throw PlanError(name + ": too many dimensions");
    Broadcast s;
    s.rank = rank;
    TensorShape out(rank);
    size_t a_step = 1;
    size_t b_step = 1;
    // Shapes are aligned at their last dimension, and missing leading ones count as 1. For a [2,3]
    // and b [3], the last dimension gets steps 1 and 1; the first gets 3 for a and 0 for b, so b's
    // row is read twice.
    for (size_t d = rank; d-- > 0;) {
      const size_t from_end = rank - 1 - d;
      const int64_t da = from_end < a.shape.size() ? a.shape[a.shape.size() - 1 - from_end] : 1;
      const int64_t db = from_end < b.shape.size() ? b.shape[b.shape.size() - 1 - from_end] : 1;
      if (da != db && da != 1 && db != 1)
        throw PlanError(name + ": shapes " + shape_text(a.shape) + " and " + shape_text(b.shape) + " do not broadcast");
      // Takes the other side's size when one side is 1, not the larger of the two, so 1 against 0
      // gives an empty dimension.
      out[d] = da == 1 ? db : da;
      s.dims[d] = static_cast<size_t>(out[d]);
      s.a_step[d] = da == 1 ? 0 : a_step;
      s.b_step[d] = db == 1 ? 0 : b_step;
      a_step *= static_cast<size_t>(da);
      b_step *= static_cast<size_t>(db);
    }
    s.count = checked_count(out, name);
    // Lets the kernel use its plain loop. Shapes [1,3] and [3] do not count as the same and take
    // the stepping loop, with equal results.
    s.same_shape = a.shape == out && b.shape == out;
    const Ref a_ref = place(node.input(0));
    const Ref b_ref = place(node.input(1));
    const size_t y = define_output(node.output(0), out);
    plan_->steps.push_back(onnx_exec::BinaryStep{op, a_ref, b_ref, y, s});
  }

  void add_conv(const onnx::NodeProto& node, const std::string& name) {
    expect_arity(node, name, 2, 3, 1);
    const Attributes attr(node);
    const Value& x = find(node.input(0));
    const Value& w = find(node.input(1));
    if (x.shape.size() != 3 || w.shape.size() != 3) throw PlanError(name + ": only 1-D convolutions are supported");
    const std::string auto_pad = attr.text("auto_pad", "NOTSET");
    if (auto_pad != "NOTSET") throw PlanError(name + ": auto_pad " + auto_pad + " is not supported");
    if (attr.integer("group", 1) != 1) throw PlanError(name + ": grouped convolutions are not supported");
    const auto kernel_shape = attr.integers("kernel_shape");
    // The weights already fix the kernel's length, so the attribute is optional and can only
    // confirm it.
    if (kernel_shape && *kernel_shape != std::vector<int64_t>{w.shape[2]})
      throw PlanError(name + ": kernel_shape does not match the weights");
    const auto strides = attr.integers("strides").value_or(std::vector<int64_t>{1});
    const auto dilations = attr.integers("dilations").value_or(std::vector<int64_t>{1});
    const auto pads = attr.integers("pads").value_or(std::vector<int64_t>{0, 0});
    if (strides.size() != 1 || dilations.size() != 1 || pads.size() != 2 || strides[0] < 1 || dilations[0] < 1 ||
        pads[0] < 0 || pads[1] < 0)
      throw PlanError(name + ": bad strides, dilations or pads");
    if (w.shape[1] != x.shape[1]) throw PlanError(name + ": weights do not match the input channels");
    // reach is the stretch of input one output covers, and span is how far the kernel can slide.
    // Kernel 3 with dilation 2 reaches 5; length 10 with pads 1 and 1 leaves span 7, and stride 2
    // then gives 7 / 2 + 1 = 4 outputs.
    const int64_t reach = dilations[0] * (w.shape[2] - 1) + 1;
    const int64_t span = x.shape[2] + pads[0] + pads[1] - reach;
    // A negative span has to be stopped before the division by the stride: -1 / 2 rounds to 0 in
    // C++ and would give one output.
    if (w.shape[2] < 1 || span < 0) throw PlanError(name + ": kernel longer than the padded input");

    onnx_exec::ConvDims d;
    d.batch = static_cast<size_t>(x.shape[0]);
    d.channels = static_cast<size_t>(x.shape[1]);
    d.length = static_cast<size_t>(x.shape[2]);
    d.out_channels = static_cast<size_t>(w.shape[0]);
    d.kernel = static_cast<size_t>(w.shape[2]);
    d.out_length = static_cast<size_t>(span / strides[0] + 1);
    d.stride = static_cast<size_t>(strides[0]);
    d.dilation = static_cast<size_t>(dilations[0]);
    d.pad_begin = static_cast<size_t>(pads[0]);

    std::vector<float> laid_out(checked_count(w.shape, name));
    // The weights are rearranged once, while planning, so they must be an initializer. A tensor
    // computed by another node is refused.
    onnx_exec::layout_conv_weights(d, initializer_data(w, name, "the weights").data(), laid_out.data());
    onnx_exec::ConvStep step{};
    step.x = place(node.input(0));
    step.weights = add_constant(laid_out.data(), laid_out.size());
    step.has_bias = present(node, 2);
    if (step.has_bias) {
      const Value& b = find(node.input(2));
      if (b.shape != TensorShape{w.shape[0]}) throw PlanError(name + ": bias does not match the output channels");
      initializer_data(b, name, "the bias");
      // Only the offset is stored, because the line above makes sure that the bias is an
      // initializer and so lies among the constants.
      step.bias = place(node.input(2)).offset;
    }
    step.dims = d;
    // Scratch room for conv1d, sized for one batch entry because each entry overwrites the last.
    // With 2 channels, kernel 3 and 4 output positions, columns takes 24 floats.
    step.columns = allocate(checked_count({x.shape[1] * w.shape[2], static_cast<int64_t>(d.out_length)}, name));
    step.sums = allocate(checked_count({w.shape[0], static_cast<int64_t>(d.out_length)}, name));
    step.y = define_output(node.output(0), {x.shape[0], w.shape[0], static_cast<int64_t>(d.out_length)});
    plan_->steps.push_back(step);
  }

  void add_gemm(const onnx::NodeProto& node, const std::string& name) {
    expect_arity(node, name, 2, 3, 1);
    const Attributes attr(node);
    const Value& a = find(node.input(0));
    const Value& b = find(node.input(1));
    if (a.shape.size() != 2 || b.shape.size() != 2) throw PlanError(name + ": A and B must be matrices");
    const bool ta = attr.integer("transA", 0) != 0;
    const bool tb = attr.integer("transB", 0) != 0;
    const int64_t m = ta ? a.shape[1] : a.shape[0];
    const int64_t k = ta ? a.shape[0] : a.shape[1];
    const int64_t kb = tb ? b.shape[1] : b.shape[0];
    const int64_t n = tb ? b.shape[0] : b.shape[1];
    if (k != kb) throw PlanError(name + ": inner dimensions differ");

    onnx_exec::GemmStep step{};
    step.a = place(node.input(0));
    step.dims = {static_cast<size_t>(m), static_cast<size_t>(n), static_cast<size_t>(k), ta,
                 attr.real("alpha", 1.0f), attr.real("beta", 1.0f), 0, 0};
    // The dense product reads B as [K][N]. A B stored that way is used where it lies; a transposed
    // one is stored [N][K] and needs a rearranged copy, made below either now or at run time.
    if (!tb) {
      step.b = place(node.input(1));
    } else if (b.initializer) {
      std::vector<float> laid_out(b.initializer->size());
      onnx_exec::transpose(b.initializer->data(), static_cast<size_t>(n), static_cast<size_t>(k), laid_out.data());
      step.b = Ref{true, add_constant(laid_out.data(), laid_out.size())};
    } else {
      // The values do not exist yet, so the step carries both places: b_source is where B will be
      // and b is arena room for its transposed copy.
      step.transpose_b_at_run = true;
      step.b_source = place(node.input(1));
      step.b = Ref{false, allocate(checked_count(b.shape, name))};
    }
    step.has_c = present(node, 2);
    if (step.has_c) {
      const Value& c = find(node.input(2));
      // C broadcasts one way, to [M][N].
      const TensorShape& cs = c.shape;
      if (cs.size() > 2) throw PlanError(name + ": C has too many dimensions");
      const int64_t rows = cs.size() == 2 ? cs[0] : 1;
      const int64_t cols = cs.empty() ? 1 : cs.back();
      if ((rows != 1 && rows != m) || (cols != 1 && cols != n)) throw PlanError(name + ": C does not broadcast to [M,N]");
      step.c = place(node.input(2));
      // A step of 0 repeats the same value. With M = 2 and N = 3, a C of shape [3] gets row step 0
      // and column step 1, [2,1] gets 1 and 0, [2,3] gets 3 and 1, and a scalar gets 0 and 0.
      step.dims.c_col_step = cols == 1 ? 0 : 1;
      step.dims.c_row_step = rows == 1 ? 0 : static_cast<size_t>(cols);
    }
    step.y = define_output(node.output(0), {m, n});
    plan_->steps.push_back(step);
  }

  void add_pad(const onnx::NodeProto& node, const std::string& name) {
    // At most three inputs are taken, so the `axes` input that operator set 18 allows is refused
    // and pads must cover every dimension.
    expect_arity(node, name, 2, 3, 1);
    const Attributes attr(node);
    const Value& x = find(node.input(0));
    const std::vector<int64_t>& pads = constant_ints(node.input(1), name);
    const size_t rank = x.shape.size();
    if (pads.size() != 2 * rank) throw PlanError(name + ": pads do not match the rank");
    float fill = 0.0f;
    if (present(node, 2)) {
      const Value& v = find(node.input(2));
      // Any shape holding exactly one element will do, and the check guarantees that front() has
      // something to read.
      if (checked_count(v.shape, name) != 1) throw PlanError(name + ": constant_value must be one value");
      fill = initializer_data(v, name, "constant_value").front();
    }
    const std::string mode = attr.text("mode", "constant");
    if (mode != "constant" && mode != "reflect" && mode != "edge") throw PlanError(name + ": mode " + mode + " is not supported");
    TensorShape out(rank);
    for (size_t d = 0; d < rank; ++d) {
      const int64_t before = pads[d];
      const int64_t after = pads[d + rank];
      if (before < 0 || after < 0) throw PlanError(name + ": negative pads are not supported");
      // Reflection does not repeat the border element, so an axis of length 3 can give at most 2
      // per side. The last test lets an empty axis through when it has no pads.
      if (mode == "reflect" && (before >= x.shape[d] || after >= x.shape[d]) && (before || after))
        throw PlanError(name + ": reflect pads must be shorter than the axis");
      if (mode == "edge" && x.shape[d] == 0 && (before || after)) throw PlanError(name + ": edge pads of an empty axis");
      out[d] = x.shape[d] + before + after;
    }
    const size_t count = checked_count(out, name);
    if (checked_count(x.shape, name) > static_cast<size_t>(INT32_MAX)) throw PlanError(name + ": input too large");

    // For each output element, the input element it copies (-1: the fill value).
    std::vector<int32_t> index(count);
    std::vector<int64_t> at(rank, 0);
    // Walks the output in storage order, with `at` as its coordinates, and builds the matching
    // input position one dimension at a time. All the padding logic is settled here, which leaves
    // only table lookups for the run.
    for (size_t i = 0; i < count; ++i) {
      int64_t source = 0;
      bool fills = false;
      for (size_t d = 0; d < rank; ++d) {
        const int64_t len = x.shape[d];
        int64_t p = at[d] - pads[d];
        if (p < 0 || p >= len) {
          // On an axis of length 4, edge mode turns -1 into 0 and 5 into 3, while reflect turns -1
          // into 1 and 4 into 2 · 3 - 4 = 2.
          if (mode == "constant") fills = true;
          else if (mode == "edge") p = std::clamp<int64_t>(p, 0, len - 1);
          else p = p < 0 ? -p : 2 * (len - 1) - p;
        }
        source = source * len + p;
      }
      // In constant mode a coordinate outside the input leaves `source` without meaning, so the
      // flag decides.
      index[i] = fills ? -1 : static_cast<int32_t>(source);
      for (size_t d = rank; d-- > 0;) {
        if (++at[d] < out[d]) break;
        at[d] = 0;
      }
    }
    const Ref source = place(node.input(0));
    const size_t y = define_output(node.output(0), out);
    plan_->steps.push_back(onnx_exec::GatherStep{source, y, std::move(index), fill});
  }

  // Adds no step: the output becomes another name for the input's data. The shape must be an int64
  // initializer, and a 0 in it copies the input's dimension unless allowzero is set.
  void add_reshape(const onnx::NodeProto& node, const std::string& name) {
    expect_arity(node, name, 2, 2, 1);
    const Value& x = find(node.input(0));
    const std::vector<int64_t>& target = constant_ints(node.input(1), name);
    const bool allow_zero = Attributes(node).integer("allowzero", 0) != 0;
    TensorShape out(target.begin(), target.end());
    std::optional<size_t> inferred;
    for (size_t d = 0; d < out.size(); ++d) {
      if (out[d] == -1) {
        if (inferred) throw PlanError(name + ": more than one -1 in the shape");
        inferred = d;
      } else if (out[d] == 0 && !allow_zero) {
        if (d >= x.shape.size()) throw PlanError(name + ": 0 refers to a missing dimension");
        out[d] = x.shape[d];
      } else if (out[d] < 0) {
        throw PlanError(name + ": bad shape " + shape_text(target));
      }
    }
    const size_t count = checked_count(x.shape, name);
    if (inferred) {
      // The unknown dimension stands as 1 while the others are multiplied, since checked_count
      // refuses -1. Reshaping [2,3,4] to [0,-1] gives 24 elements, a rest of 2 and so [2,12]. A
      // rest of 0 is refused because no single size would follow from it.
      out[*inferred] = 1;
      const size_t rest = checked_count(out, name);
      if (rest == 0 || count % rest != 0) throw PlanError(name + ": cannot infer the -1 dimension");
      out[*inferred] = static_cast<int64_t>(count / rest);
    }
    if (checked_count(out, name) != count)
      throw PlanError(name + ": cannot reshape " + shape_text(x.shape) + " to " + shape_text(target));
    // Same elements in the same order: the output shares the input's place.
    define(node.output(0), out, place(node.input(0)));
  }

  void add_split(const onnx::NodeProto& node, const std::string& name) {
    expect_arity(node, name, 1, 2, -1);
    const Value& x = find(node.input(0));
    const size_t axis = axis_index(Attributes(node).integer("axis", 0), x.shape.size(), name);
    const size_t parts = static_cast<size_t>(node.output_size());
    if (parts == 0) throw PlanError(name + ": no outputs");
    const int64_t length = x.shape[axis];
    std::vector<int64_t> sizes;
    if (present(node, 1)) {
      sizes = constant_ints(node.input(1), name);
      if (sizes.size() != parts) throw PlanError(name + ": split sizes do not match the outputs");
    } else {
      // Rounds up, so the last part takes what is left: length 10 in 4 parts gives 3, 3, 3 and 1.
      const int64_t each = (length + static_cast<int64_t>(parts) - 1) / static_cast<int64_t>(parts);
      for (size_t i = 0; i < parts; ++i) sizes.push_back(std::min(each, length - each * static_cast<int64_t>(i)));
    }
    int64_t total = 0;
    for (int64_t s : sizes) {
      if (s < 0) throw PlanError(name + ": negative split size");
      total += s;
    }
    if (total != length) throw PlanError(name + ": split sizes do not add up to the axis");

    // The input is seen as `outer` rows, each holding the parts side by side. Splitting [2,6,4] on
    // axis 1 into 2 and 4 gives 2 rows of 24 floats, with parts of 8 and 16 floats per row.
    size_t outer = 1;
    size_t inner = 1;
    for (size_t d = 0; d < axis; ++d) outer *= static_cast<size_t>(x.shape[d]);
    for (size_t d = axis + 1; d < x.shape.size(); ++d) inner *= static_cast<size_t>(x.shape[d]);
    onnx_exec::SplitStep step{place(node.input(0)), outer, static_cast<size_t>(length) * inner, {}, {}};
    for (size_t i = 0; i < parts; ++i) {
      TensorShape shape = x.shape;
      shape[axis] = sizes[i];
      step.part_sizes.push_back(static_cast<size_t>(sizes[i]) * inner);
      step.ys.push_back(define_output(node.output(static_cast<int>(i)), shape));
    }
    plan_->steps.push_back(std::move(step));
  }

  std::unique_ptr<Plan> plan_;
  // Counted in floats, not bytes.
  size_t arena_size_ = 0;
  std::unordered_map<std::string, Value> values_;
  // Needed only while planning; the values shape the steps but are not copied into the plan.
  std::unordered_map<std::string, std::vector<int64_t>> ints_;
};

// The empty domain and "ai.onnx" both name the default operator set; the first matching import
// decides.
int64_t default_opset(const onnx::ModelProto& model) {
  for (const auto& op : model.opset_import())
    if (op.domain().empty() || op.domain() == "ai.onnx") return op.version();
  throw PlanError("the model imports no default operator set");
}

void fix_input_shapes(onnx::GraphProto& graph, std::span<const TensorShape> shapes) {
  if (static_cast<size_t>(graph.input_size()) != shapes.size())
    throw PlanError("the model takes " + decimal(graph.input_size()) + " inputs, expected " +
                    decimal(shapes.size()));
  for (int i = 0; i < graph.input_size(); ++i) {
    auto* tensor = graph.mutable_input(i)->mutable_type()->mutable_tensor_type();
    if (tensor->elem_type() != onnx::TensorProto::FLOAT)
      throw PlanError(graph.input(i).name() + ": only float inputs are supported");
    auto* shape = tensor->mutable_shape();
    // Replaces whatever the model declared, symbolic dimensions included, so this must run before
    // shape inference for that to work with real numbers. A declared size that differs from the
    // given one is not reported.
    shape->clear_dim();
    for (int64_t dim : shapes[static_cast<size_t>(i)]) shape->add_dim()->set_dim_value(dim);
  }
}

// Checks a shape that ONNX's inference found, where fully known, against the plan's.
void compare_shape(const onnx::ValueInfoProto& info, const Planner& planner) {
  const TensorShape* planned = planner.shape_of(info.name());
  // Tensors without a planned float shape, such as int64 ones, and entries without an inferred
  // shape have nothing to compare.
  if (!planned || !info.type().tensor_type().has_shape()) return;
  TensorShape inferred;
  for (const auto& dim : info.type().tensor_type().shape().dim()) {
    if (!dim.has_dim_value()) return;
    inferred.push_back(dim.dim_value());
  }
  if (inferred != *planned)
    throw PlanError(info.name() + ": planned shape " + shape_text(*planned) + " but ONNX infers " +
                    shape_text(inferred));
}

}  // namespace

// Unlike checked_count this tests nothing, so the dimensions must be non-negative and their
// product must fit in size_t. An empty shape gives 1.
size_t element_count(const TensorShape& shape) {
  size_t count = 1;
  for (int64_t dim : shape) count *= static_cast<size_t>(dim);
  return count;
}

Expected<std::shared_ptr<const OnnxModel>> OnnxModel::load(std::span<const unsigned char> bytes,
                                                           std::span<const TensorShape> input_shapes) {
  // libonnx's checks and our planner report what they refuse by throwing.
  return catch_failure([&] {
    onnx::ModelProto model;
    // ParseFromArray takes its length as an int, so larger buffers are turned away before the cast
    // could change their size.
    if (bytes.size() > static_cast<size_t>(INT_MAX) ||
        !model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
      throw PlanError("not an ONNX model");
    onnx::checker::check_model(model);
    const int64_t opset = default_opset(model);
    if (opset < kFirstOpset || opset > kLastOpset)
      throw PlanError("operator set " + decimal(opset) + " is not supported");
    fix_input_shapes(*model.mutable_graph(), input_shapes);
    // The options ask for type checking and strict mode, which makes inference errors throw, and
    // leave data propagation off.
    onnx::shape_inference::InferShapes(model, onnx::OpSchemaRegistry::Instance(),
                                       onnx::ShapeInferenceOptions(true, 1, false));
    Planner planner;
    auto plan = planner.plan(model.graph(), input_shapes);
    // A second opinion on the planner's shape arithmetic: intermediate tensors are listed in
    // value_info and the graph's results separately, so both lists are checked.
    for (const auto& info : model.graph().value_info()) compare_shape(info, planner);
    for (const auto& info : model.graph().output()) compare_shape(info, planner);
    return std::shared_ptr<const OnnxModel>(new OnnxModel(std::move(plan)));
  });
}

OnnxModel::OnnxModel(std::unique_ptr<const onnx_exec::Plan> plan) : plan_(std::move(plan)) {}
OnnxModel::~OnnxModel() = default;

size_t OnnxModel::input_count() const { return plan_->input_shapes.size(); }
size_t OnnxModel::output_count() const { return plan_->output_shapes.size(); }
// at() throws std::out_of_range for a position past the end. The returned reference lives as long
// as the model.
const TensorShape& OnnxModel::input_shape(size_t position) const { return plan_->input_shapes.at(position); }
const TensorShape& OnnxModel::output_shape(size_t position) const { return plan_->output_shapes.at(position); }

}  // namespace qb
