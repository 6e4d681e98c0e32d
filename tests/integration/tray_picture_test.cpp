#include "integration/tray_picture.h"

#include <array>
#include <cstdint>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

namespace qb {
namespace {

using Pixel = std::array<uint8_t, 4>;

Pixel at(const RgbaImage& image, uint32_t x, uint32_t y) {
  const uint8_t* p = &image.bytes[(static_cast<size_t>(y) * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

void put(RgbaImage& image, uint32_t x, uint32_t y, Pixel pixel) {
  uint8_t* p = &image.bytes[(static_cast<size_t>(y) * image.width + x) * 4];
  for (size_t i = 0; i < 4; ++i) p[i] = pixel[i];
}

RgbaImage filled(uint32_t size, Pixel pixel) {
  RgbaImage image{size, size, std::vector<uint8_t>(size_t{size} * size * 4)};
  for (uint32_t y = 0; y < size; ++y) {
    for (uint32_t x = 0; x < size; ++x) put(image, x, y, pixel);
  }
  return image;
}

constexpr Pixel kWhite{255, 255, 255, 255};

// With a 256 glyph the dot has radius 42.24 and its ring 12.8: centre (200.96, 200.96).
// Pixel centres sit at x + 0.5, so along column 200 the distance is about y's offset.
TEST(TrayPicture, DotAndRingOnAnOpaqueGlyph) {
  struct Case {
    uint32_t x, y;
    Pixel expected;
    const char* what;
  };
  const Case cases[] = {
      {200, 200, {0xD8, 0x55, 0x4E, 255}, "the centre: the dot colour, opaque"},
      {200, 160, {0xD8, 0x55, 0x4E, 255}, "d = 40.46, inside the dot"},
      // d = 42.4625: f = 43.24 - d = 0.7775 of the colour over a pixel the ring cleared.
      {200, 158, {225, 123, 117, 198}, "the dot's soft edge"},
      {200, 150, {255, 255, 255, 0}, "d = 50.46, inside the ring: transparent"},
      {200, 144, kWhite, "d = 56.46, past r + g + 1 = 56.04: untouched"},
      // d = 55.4619: alpha (1 - (56.04 - d)) * 255 = 107.6.
      {200, 145, {255, 255, 255, 108}, "the ring's outer edge fades over one pixel"},
      {200, 100, kWhite, "far from the dot: the glyph as it was"},
      {200, 255, {255, 255, 255, 0}, "the bottom edge below the dot lies in the ring"},
      {255, 200, {255, 255, 255, 0}, "so does the right edge beside it"},
      {255, 255, kWhite, "the corner, 77 from the centre, does not"},
  };
  RgbaImage picture = tray_picture(filled(256, kWhite), DictationState::Recording, false, true);
  ASSERT_EQ(picture.width, 256u);
  ASSERT_EQ(picture.height, 256u);
  for (const Case& c : cases) EXPECT_EQ(at(picture, c.x, c.y), c.expected) << c.what;
}

TEST(TrayPicture, EachStateHasItsDotColourAndIdleNone) {
  struct Case {
    DictationState state;
    Pixel centre;
  };
  const Case cases[] = {
      {DictationState::Recording, {0xD8, 0x55, 0x4E, 255}},
      {DictationState::Sending, {0xE3, 0xC8, 0x4A, 255}},
      {DictationState::Done, {0x5F, 0xBF, 0x83, 255}},
      {DictationState::Idle, kWhite},
  };
  for (const Case& c : cases) {
    RgbaImage picture = tray_picture(filled(256, kWhite), c.state, false, true);
    EXPECT_EQ(at(picture, 200, 200), c.centre) << state_word(c.state);
    // On a transparent glyph the dot still shows, opaque.
    RgbaImage clear = tray_picture(filled(256, {0, 0, 0, 0}), c.state, false, true);
    if (c.state != DictationState::Idle) {
      EXPECT_EQ(at(clear, 200, 200), c.centre) << state_word(c.state);
    }
  }
}

TEST(TrayPicture, IdleOnGnomeIsTheGlyphUnchanged) {
  RgbaImage glyph = tray_glyph();
  EXPECT_EQ(tray_picture(glyph, DictationState::Idle, false, true), glyph);
}

TEST(TrayPicture, LightPanelDrawsEveryGlyphPixelDarkButKeepsTheDot) {
  RgbaImage glyph = filled(256, {255, 255, 255, 77});
  RgbaImage idle = tray_picture(glyph, DictationState::Idle, true, true);
  for (auto [x, y] : {std::pair{0u, 0u}, {200u, 200u}, {128u, 40u}, {255u, 255u}}) {
    EXPECT_EQ(at(idle, x, y), (Pixel{0x23, 0x26, 0x29, 77})) << x << "," << y;
  }
  RgbaImage sending = tray_picture(glyph, DictationState::Sending, true, true);
  EXPECT_EQ(at(sending, 200, 200), (Pixel{0xE3, 0xC8, 0x4A, 255}));
  // The dot's soft edge (d <= r + 1) keeps its blend; the ring beyond it goes dark.
  EXPECT_NE(at(sending, 200, 158)[0], 0x23);
  EXPECT_EQ(at(sending, 200, 150), (Pixel{0x23, 0x26, 0x29, 0}));
}

TEST(TrayPicture, ElsewhereShrunkWithAlphaWeightsOntoAPaddedCanvas) {
  RgbaImage glyph = filled(256, {0, 0, 0, 0});
  // Output pixel (0, 0): one opaque source pixel of four.
  put(glyph, 0, 0, {200, 100, 50, 255});
  // Output pixel (1, 0): red at full alpha and blue at a third, so red weighs three times.
  put(glyph, 2, 0, {255, 0, 0, 255});
  put(glyph, 3, 1, {0, 0, 255, 85});
  // Output pixel (127, 127): the last block.
  put(glyph, 254, 254, {10, 20, 30, 255});
  put(glyph, 255, 255, {10, 20, 30, 255});

  RgbaImage picture = tray_picture(glyph, DictationState::Idle, false, false);
  ASSERT_EQ(picture.width, 158u);
  ASSERT_EQ(picture.height, 158u);
  EXPECT_EQ(at(picture, 15, 15), (Pixel{200, 100, 50, 64}));   // alpha 255 / 4 = 63.75
  EXPECT_EQ(at(picture, 16, 15), (Pixel{191, 0, 64, 85}));     // 65025 / 340, 21675 / 340
  EXPECT_EQ(at(picture, 142, 142), (Pixel{10, 20, 30, 128}));  // 510 / 4 = 127.5 rounds up
  for (uint32_t i = 0; i < 158; ++i) {
    for (uint32_t edge : {0u, 14u, 143u, 157u}) {
      EXPECT_EQ(at(picture, i, edge)[3], 0) << i << "," << edge;
      EXPECT_EQ(at(picture, edge, i)[3], 0) << edge << "," << i;
    }
  }
}

TEST(TrayPicture, TheDotSitsInTheShrunkGlyphsCorner) {
  RgbaImage picture = tray_picture(filled(256, kWhite), DictationState::Recording, false, false);
  // Source block (200..201, 200..201) is all dot: output (100, 100) at canvas (115, 115).
  EXPECT_EQ(at(picture, 115, 115), (Pixel{0xD8, 0x55, 0x4E, 255}));
  EXPECT_EQ(at(picture, 15 + 50, 15 + 50), kWhite);
}

TEST(TrayPicture, GnomeIsANameOfTheDesktopNotAPartOfOne) {
  struct Case {
    const char* desktop;
    uint32_t size;
  };
  const Case cases[] = {{"ubuntu:GNOME", 256}, {"gnome", 256}, {"GNOME-Classic", 158}, {"KDE", 158}, {nullptr, 158}};
  test::ScopedEnv portal_free("XDG_SESSION_TYPE", "x11");
  for (const Case& c : cases) {
    test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", c.desktop);
    // KDE and the others read no panel of ours here: the configuration folders are empty.
    test::ScopedEnv config("XDG_CONFIG_HOME", "/nonexistent");
    test::ScopedEnv dirs("XDG_CONFIG_DIRS", "/nonexistent");
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    EXPECT_EQ(tray_icon_image(DictationState::Idle).width, c.size) << (c.desktop ? c.desktop : "unset");
  }
}

TEST(TrayGlyph, AMicrophoneInTheGlyphColourOnTransparency) {
  RgbaImage glyph = tray_glyph();
  ASSERT_EQ(glyph.width, 256u);
  EXPECT_EQ(at(glyph, 0, 0)[3], 0);
  EXPECT_EQ(at(glyph, 128, 80)[3], 0) << "the capsule is an outline";
  EXPECT_EQ(at(glyph, 98, 80), (Pixel{236, 237, 242, 255})) << "its left stroke";
  EXPECT_EQ(at(glyph, 128, 215), (Pixel{236, 237, 242, 255})) << "the stand";
  EXPECT_EQ(at(glyph, 128, 240)[3], 0) << "below the stand";
}

}  // namespace
}  // namespace qb
