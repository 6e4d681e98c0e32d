// The microphone status the pages show, the list they choose from, and the wave they draw,
// pinned as the JSON text that reaches them (the shell writes answers and events with dump).
#include "mic/mic_info.h"

#include <gtest/gtest.h>

#include <limits>

#include "mic/mic_events.h"

namespace qb {
namespace {

const MicListItem kLaptop{"pulseaudio:laptop", "Laptop", true};
const MicListItem kHeadset{"pulseaudio:headset", "Headset", false};
const MicListItem kUnnamed{"alsa:hw:2", "", false};

TEST(ShownMicrophone, TheChoiceWhenListedElseTheDefault) {
  const std::vector<MicListItem> devices = {kHeadset, kLaptop, kUnnamed};
  struct Case {
    std::vector<MicListItem> devices;
    std::optional<MicChoice> chosen;
    std::optional<MicListItem> shown;
  } cases[] = {
      {devices, MicChoice{kHeadset.id, "old label"}, kHeadset},
      {devices, MicChoice{"pulseaudio:renamed", "Headset"}, kHeadset},  // found by its label
      {devices, MicChoice{"pulseaudio:gone", "Gone"}, kLaptop},        // no longer listed
      {devices, std::nullopt, kLaptop},
      {{kHeadset, kUnnamed}, std::nullopt, std::nullopt},  // no default, none chosen
      {{}, MicChoice{kHeadset.id, "Headset"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(shown_microphone(c.devices, c.chosen), c.shown);
}

TEST(MicInfo, TheAnswerAsThePagesReadIt) {
  struct Case {
    MicListItem shown;
    InputLevel level;
    std::optional<std::string> silent;
    const char* json;
  } cases[] = {
      {kLaptop, {0.4f, true}, std::nullopt,
       R"({"found":true,"muted":true,"name":"Laptop","problem":null,"volume":40.0})"},
      {kLaptop, {1.5f, false}, std::nullopt,
       R"({"found":true,"muted":false,"name":"Laptop","problem":null,"volume":150.0})"},
      {kLaptop, {0.125f, false}, std::nullopt,  // 12.5 rounds away from zero
       R"({"found":true,"muted":false,"name":"Laptop","problem":null,"volume":13.0})"},
      {kUnnamed, {}, std::nullopt,
       R"({"found":true,"muted":null,"name":"Default microphone","problem":null,"volume":null})"},
      {kLaptop, {std::numeric_limits<float>::infinity(), std::nullopt}, std::nullopt,
       R"({"found":true,"muted":null,"name":"Laptop","problem":null,"volume":null})"},
      // The problem names the microphone that was silent, not the one shown.
      {kLaptop, {0.0f, true}, "USB Mic",
       R"({"found":true,"muted":true,"name":"Laptop","problem":{"kind":"Silent","text":"No sound came from USB Mic. Turn it on in your sound settings.","title":"Your microphone is muted"},"volume":0.0})"},
      {kLaptop, {0.5f, std::nullopt}, "",
       R"({"found":true,"muted":null,"name":"Laptop","problem":{"kind":"Silent","text":"No sound came from your microphone. Check that it is plugged in and not switched off, or choose another microphone in your system's sound settings.","title":"No sound from your microphone"},"volume":50.0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(mic_info(c.shown, c.level, c.silent).dump(), c.json);
}

TEST(Wave, TheNewestSamplesMappedToBytes) {
  std::vector<float> samples(2048, -2.0f);  // older samples are not shown
  for (size_t i = 1024; i < 2048; ++i) samples[i] = static_cast<float>(i - 1024) / 512.0f - 1.0f;
  samples[1024 + 32 * 3] = std::numeric_limits<float>::quiet_NaN();
  samples[1024 + 32 * 4] = 5.0f;
  const Wave wave = wave_of(samples);
  EXPECT_EQ(wave[0], 1);      // -1.0 × 127 + 128
  EXPECT_EQ(wave[1], 8);      // (-1 + 1/16) × 127 + 128 = 8.94, truncated
  EXPECT_EQ(wave[3], 0);      // not a number
  EXPECT_EQ(wave[4], 255);    // beyond full scale
  EXPECT_EQ(wave[16], 128);   // 0.0
  EXPECT_EQ(wave[31], 247);   // (-1 + 31/16) × 127 + 128 = 247.06
  EXPECT_EQ(wave_json(Wave{}).dump(), "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]");
}

}  // namespace
}  // namespace qb
