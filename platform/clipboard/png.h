#pragma once
// PNG encoding and decoding of RGBA pictures (straight alpha).
#include <cstdint>
#include <span>
#include <vector>

#include "base/expected.h"
#include "platform/clipboard/clipboard_layer.h"

namespace qb::clipboard {

Expected<std::vector<uint8_t>> encode_png(const RgbaImage& image);
Expected<RgbaImage> decode_png(std::span<const uint8_t> data);

}  // namespace qb::clipboard
