#pragma once
// The hash behind the embedded asset table's perfect lookup. Shared by the build-time
// generator, which chooses the seeds, and the run-time lookup, which must agree with it.
#include <cstdint>
#include <string_view>

namespace qb::assets {

constexpr uint64_t asset_hash(uint64_t seed, std::string_view key) {
  uint64_t h = 0xcbf29ce484222325ull ^ (seed * 0x9e3779b97f4a7c15ull);
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

// First level: which bucket (and so which seed) a key belongs to.
constexpr uint64_t asset_bucket(std::string_view key, uint64_t buckets) { return asset_hash(0, key) % buckets; }

// Second level: the key's slot under its bucket's seed.
constexpr uint64_t asset_slot(std::string_view key, uint32_t seed, uint64_t slots) {
  return asset_hash(uint64_t{seed} + 1, key) % slots;
}

}  // namespace qb::assets
