#include "integration/tray_picture.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "app/desktop_session.h"
#include "integration/panel_appearance.h"

namespace qb {

namespace {

struct Rgb {
  float r, g, b;
};

constexpr uint32_t kGlyphSize = 256;
constexpr Rgb kGlyphColour{236, 237, 242};
constexpr Rgb kDarkGlyphColour{0x23, 0x26, 0x29};
// Dot radius and the ring that cuts it out of the glyph, as parts of the glyph's width.
constexpr float kDotRadius = 0.165f;
constexpr float kRingWidth = 0.05f;
constexpr uint32_t kShrunkSize = 128;
constexpr uint32_t kCanvasSize = 158;
constexpr uint32_t kCanvasOffset = 15;

std::optional<Rgb> dot_colour(DictationState state) {
  switch (state) {
    case DictationState::Recording: return Rgb{0xD8, 0x55, 0x4E};
    case DictationState::Sending: return Rgb{0xE3, 0xC8, 0x4A};
    case DictationState::Done: return Rgb{0x5F, 0xBF, 0x83};
    case DictationState::Idle: break;
  }
  return std::nullopt;
}

// A channel value as stored: the nearest integer, halves away from zero, within 0 to 255.
uint8_t channel(float value) { return static_cast<uint8_t>(std::clamp(std::round(value), 0.0f, 255.0f)); }

struct DotGeometry {
  float radius, ring, cx, cy;

  DotGeometry(uint32_t width, uint32_t height)
      : radius(kDotRadius * static_cast<float>(width)), ring(kRingWidth * static_cast<float>(width)),
        cx(static_cast<float>(width) - radius - ring), cy(static_cast<float>(height) - radius - ring) {}

  // From the centre of pixel (x, y) to the dot's centre.
  float distance(uint32_t x, uint32_t y) const {
    return std::hypot(static_cast<float>(x) + 0.5f - cx, static_cast<float>(y) + 0.5f - cy);
  }
};

void draw_dot(RgbaImage& image, Rgb colour) {
  const DotGeometry dot(image.width, image.height);
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      uint8_t* p = &image.bytes[(static_cast<size_t>(y) * image.width + x) * 4];
      const float d = dot.distance(x, y);
      if (d <= dot.radius + dot.ring + 1) {
        float f = std::clamp(dot.radius + dot.ring + 1 - d, 0.0f, 1.0f);
        p[3] = channel((1 - f) * p[3]);
      }
      if (d <= dot.radius + 1) {
        float f = std::clamp(dot.radius + 1 - d, 0.0f, 1.0f);
        p[0] = channel(colour.r * f + p[0] * (1 - f));
        p[1] = channel(colour.g * f + p[1] * (1 - f));
        p[2] = channel(colour.b * f + p[2] * (1 - f));
        p[3] = channel((f + (1 - f) * p[3] / 255.0f) * 255.0f);
      }
    }
  }
}

// Every pixel in the dark colour, alpha kept, except those of the dot when there is one.
void darken(RgbaImage& image, bool keep_dot) {
  const DotGeometry dot(image.width, image.height);
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      if (keep_dot && dot.distance(x, y) <= dot.radius + 1) continue;
      uint8_t* p = &image.bytes[(static_cast<size_t>(y) * image.width + x) * 4];
      p[0] = channel(kDarkGlyphColour.r);
      p[1] = channel(kDarkGlyphColour.g);
      p[2] = channel(kDarkGlyphColour.b);
    }
  }
}

// An alpha-weighted box filter down to 128 x 128, so transparent pixels darken no edge,
// then the result centred on the padded canvas.
RgbaImage shrink_onto_canvas(const RgbaImage& image) {
  const uint32_t k = std::max<uint32_t>(1, image.width / kShrunkSize);
  RgbaImage canvas{kCanvasSize, kCanvasSize, std::vector<uint8_t>(size_t{kCanvasSize} * kCanvasSize * 4, 0)};
  for (uint32_t Y = 0; Y < kShrunkSize; ++Y) {
    for (uint32_t X = 0; X < kShrunkSize; ++X) {
      float a = 0, sr = 0, sg = 0, sb = 0;
      for (uint32_t y = Y * k; y < std::min(Y * k + k, image.height); ++y) {
        for (uint32_t x = X * k; x < std::min(X * k + k, image.width); ++x) {
          const uint8_t* p = &image.bytes[(static_cast<size_t>(y) * image.width + x) * 4];
          const float alpha = p[3];
          a += alpha;
          sr += p[0] * alpha;
          sg += p[1] * alpha;
          sb += p[2] * alpha;
        }
      }
      if (a <= 0) continue;
      uint8_t* out = &canvas.bytes[((static_cast<size_t>(Y) + kCanvasOffset) * kCanvasSize + X + kCanvasOffset) * 4];
      out[0] = channel(sr / a);
      out[1] = channel(sg / a);
      out[2] = channel(sb / a);
      out[3] = channel(a / static_cast<float>(k * k));
    }
  }
  return canvas;
}

}  // namespace

RgbaImage tray_glyph() {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, static_cast<int>(kGlyphSize), static_cast<int>(kGlyphSize));
  cairo_t* cr = cairo_create(surface);
  // The capsule: an outline 23 wide whose outer edge spans x 93-162, y 13-150.
  const double stroke = 23, left = 93 + stroke / 2, right = 162 - stroke / 2;
  const double top = 13 + stroke / 2, bottom = 150 - stroke / 2, round = (right - left) / 2;
  cairo_set_line_width(cr, stroke);
  cairo_arc(cr, left + round, top + round, round, M_PI, 2 * M_PI);
  cairo_arc(cr, left + round, bottom - round, round, 0, M_PI);
  cairo_close_path(cr);
  cairo_stroke(cr);
  // The cradle: a U 24 wide, open at the top from y 116, its outer edge from x 48 to 207 and
  // down to y 192.
  const double cradle = 24, centre_x = (48.0 + 207.0) / 2, radius = (207.0 - 48.0 - cradle) / 2;
  cairo_set_line_width(cr, cradle);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo_arc(cr, centre_x, 192 - cradle / 2 - radius, radius, 0, M_PI);
  cairo_stroke(cr);
  cairo_move_to(cr, centre_x - radius, 116);
  cairo_line_to(cr, centre_x - radius, 192 - cradle / 2 - radius);
  cairo_move_to(cr, centre_x + radius, 116);
  cairo_line_to(cr, centre_x + radius, 192 - cradle / 2 - radius);
  cairo_stroke(cr);
  // The stand, 24 wide, from the cradle down to y 231.
  cairo_rectangle(cr, 116, 192 - cradle, 24, 231 - (192 - cradle));
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);

  RgbaImage glyph{kGlyphSize, kGlyphSize, std::vector<uint8_t>(size_t{kGlyphSize} * kGlyphSize * 4, 0)};
  const unsigned char* alpha = cairo_image_surface_get_data(surface);
  const auto row = static_cast<size_t>(cairo_image_surface_get_stride(surface));
  for (uint32_t y = 0; y < kGlyphSize; ++y) {
    for (uint32_t x = 0; x < kGlyphSize; ++x) {
      uint8_t* p = &glyph.bytes[(static_cast<size_t>(y) * kGlyphSize + x) * 4];
      p[0] = channel(kGlyphColour.r);
      p[1] = channel(kGlyphColour.g);
      p[2] = channel(kGlyphColour.b);
      p[3] = alpha[static_cast<size_t>(y) * row + x];
    }
  }
  cairo_surface_destroy(surface);
  return glyph;
}

RgbaImage tray_picture(RgbaImage glyph, DictationState state, bool light_panel, bool gnome) {
  std::optional<Rgb> dot = dot_colour(state);
  if (dot && glyph.width > 0 && glyph.height > 0) draw_dot(glyph, *dot);
  if (light_panel) darken(glyph, dot.has_value());
  return gnome ? glyph : shrink_onto_canvas(glyph);
}

RgbaImage tray_icon_image(DictationState state) {
  const bool light = detect_light_panel();
  LIGHT_PANEL.exchange(light);
  return tray_picture(tray_glyph(), state, light, session_names_desktop("GNOME"));
}

}  // namespace qb
