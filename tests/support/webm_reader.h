#pragma once
// A small, strict reader of the clusters our WebM writer produces, so tests
// can check their structure without trusting the writer's own helpers.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace qb::test {

struct Block {
  int track = 0;
  int16_t relative_ms = 0;
  uint8_t flags = 0;
  std::vector<uint8_t> packet;
};

struct Cluster {
  uint64_t timecode = 0;
  std::vector<Block> blocks;
};

class EbmlCursor {
 public:
  explicit EbmlCursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool done() const { return at_ == bytes_.size(); }

  // An element ID with its length marker kept, as IDs are written.
  uint32_t id() {
    const int length = leading_length(4);
    uint32_t value = 0;
    for (int i = 0; i < length; ++i) value = value << 8 | next();
    return value;
  }
  // A size with its length marker removed.
  uint64_t size() {
    const int length = leading_length(8);
    uint64_t value = next() & (0xFFu >> length);
    for (int i = 1; i < length; ++i) value = value << 8 | next();
    return value;
  }
  std::span<const uint8_t> take(uint64_t n) {
    if (n > bytes_.size() - at_) throw std::runtime_error("element runs past its parent");
    auto out = bytes_.subspan(at_, n);
    at_ += n;
    return out;
  }

 private:
  int leading_length(int max) {
    if (done()) throw std::runtime_error("truncated");
    const uint8_t first = bytes_[at_];
    for (int n = 1; n <= max; ++n) {
      if (first & (0x80 >> (n - 1))) return n;
    }
    throw std::runtime_error("bad variable-length integer");
  }
  uint8_t next() { return take(1)[0]; }
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

inline uint64_t read_uint(std::span<const uint8_t> data) {
  uint64_t value = 0;
  for (uint8_t b : data) value = value << 8 | b;
  return value;
}

// Reads a run of Cluster elements; throws on anything else.
inline std::vector<Cluster> read_clusters(std::span<const uint8_t> bytes) {
  std::vector<Cluster> clusters;
  EbmlCursor file(bytes);
  while (!file.done()) {
    if (file.id() != 0x1F43B675) throw std::runtime_error("not a cluster");
    EbmlCursor body(file.take(file.size()));
    if (body.id() != 0xE7) throw std::runtime_error("cluster does not start with its timecode");
    Cluster cluster;
    cluster.timecode = read_uint(body.take(body.size()));
    while (!body.done()) {
      if (body.id() != 0xA3) throw std::runtime_error("not a simple block");
      auto data = body.take(body.size());
      if (data.size() < 4) throw std::runtime_error("short simple block");
      Block block;
      block.track = data[0] & 0x7F;
      block.relative_ms = static_cast<int16_t>(data[1] << 8 | data[2]);
      block.flags = data[3];
      block.packet.assign(data.begin() + 4, data.end());
      cluster.blocks.push_back(std::move(block));
    }
    clusters.push_back(std::move(cluster));
  }
  return clusters;
}

}  // namespace qb::test
