/*
 * Converts between raw RGBA pixels and PNG bytes held in memory through libpng's simplified API,
 * where a failing call leaves its reason in png.message, copied here before the image is freed.
 */
#include "platform/clipboard/png.h"

#include <png.h>

#include <cstring>
#include <limits>
#include <string>

namespace qb::clipboard {

Expected<std::vector<uint8_t>> encode_png(const RgbaImage& image) {
  // Four bytes a pixel: a 2 x 3 picture must bring exactly 24.
  if (image.width == 0 || image.height == 0 ||
      image.bytes.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return fail("the picture's size does not match its pixels");
  }
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // This pass only measures, so that the buffer can be allocated; the real write then puts the
  // true length into size.
  if (!png_image_write_get_memory_size(png, size, 0, image.bytes.data(), 0, nullptr)) {
    std::string error = png.message;
    png_image_free(&png);
    return fail("PNG: " + error);
  }
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.bytes.data(), 0, nullptr)) {
    std::string error = png.message;
    png_image_free(&png);
    return fail("PNG: " + error);
  }
  out.resize(size);
  return out;
}

Expected<RgbaImage> decode_png(std::span<const uint8_t> data) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) {
    std::string error = png.message;
    png_image_free(&png);
    return fail("PNG: " + error);
  }
  png.format = PNG_FORMAT_RGBA;
  // Refuse pictures whose pixel buffer would not fit in memory sensibly (1 GiB).
  uint64_t bytes = static_cast<uint64_t>(png.width) * png.height * 4;
  // Width and height come from the data's header, so they are checked before anything is
  // allocated: 16384 x 16384 gives exactly 1 GiB and passes, one more row is refused.
  if (png.width == 0 || png.height == 0 || bytes > (1ull << 30)) {
    png_image_free(&png);
    return fail("PNG: unsupported picture size");
  }
  RgbaImage image{png.width, png.height, std::vector<uint8_t>(bytes)};
  if (!png_image_finish_read(&png, nullptr, image.bytes.data(), 0, nullptr)) {
    std::string error = png.message;
    png_image_free(&png);
    return fail("PNG: " + error);
  }
  return image;
}

}  // namespace qb::clipboard
