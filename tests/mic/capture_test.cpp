// The pure parts of microphone choice and capture: sample conversion, mixing down, ids,
// labels and the list offered to the pages.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "mic/capture.h"
#include "mic/microphones.h"

namespace qb {
namespace {

using audio::HostKind;
using audio::InputBuffer;
using audio::SampleFormat;

// Compares whole results against literal values with no tolerance, so a change in rounding, order
// or wording shows up. The first tests follow a recording from raw device samples through
// conversion and averaging to one channel; the later ones follow a device from its host and name
// to an id, a label, a place in the offered list and finally the entry found again from a saved
// choice. The tests share no state and can run in any order. This helper takes the samples by
// value, so their memory outlives the buffer that points at it, and T must be the storage type
// that belongs to the format.
template <class T>
std::vector<float> convert(SampleFormat format, std::vector<T> samples) {
  return convert_samples(InputBuffer(format, samples.data(), samples.size()));
}

TEST(ConvertSamples, EachFormatMapsFullScaleToMinusOneUpToJustUnderOne) {
  // Each integer is divided by the size of its negative full scale: 32767 / 32768 stays just below
  // 1 while -32768 gives exactly -1.
  EXPECT_EQ(convert<int16_t>(SampleFormat::I16, {-32768, 0, 32767}),
            (std::vector<float>{-1.0f, 0.0f, 32767.0f / 32768.0f}));
  // Unsigned samples have their silence at 32768, so that is subtracted first: 0 becomes -32768
  // and then -1.
  EXPECT_EQ(convert<uint16_t>(SampleFormat::U16, {0, 32768, 65535}),
            (std::vector<float>{-1.0f, 0.0f, 32767.0f / 32768.0f}));
  // 24-bit samples travel sign-extended in 32-bit integers, so -1 is one step below silence and
  // not a large positive number.
  EXPECT_EQ(convert<int32_t>(SampleFormat::I24, {8388607, -8388608, -1}),
            (std::vector<float>{8388607.0f / 8388608.0f, -1.0f, -1.0f / 8388608.0f}));
  // The lowest value is written as -2147483647 - 1 because 2147483648 does not fit an int before
  // the minus applies. 1 << 30 is half of 2^31, hence 0.5.
  EXPECT_EQ(convert<int32_t>(SampleFormat::I32, {-2147483647 - 1, 1 << 30, 2147483647}),
            (std::vector<float>{-1.0f, 0.5f, 1.0f}));  // 2^31-1 rounds to 2^31 as a float
  EXPECT_EQ(convert<float>(SampleFormat::F32, {1.5f, -2.25f, 0.125f}),
            (std::vector<float>{1.5f, -2.25f, 0.125f}));  // never clamped
  // With no samples the pointer may be null and the count is 0; the result is an empty vector.
  EXPECT_TRUE(convert<int16_t>(SampleFormat::I16, {}).empty());
}

TEST(DownmixToMono, AveragesEachFrameOverTheFullChannelCount) {
  struct Case {
    std::vector<float> samples;
    size_t channels;
    std::vector<float> mono;
  };
  // In the first row (1+3)/2, (5+7)/2 and (9+11)/2 give 2, 6 and 10. With three channels the 4
  // left over is still divided by 3. A count of 0 is handled like mono, which avoids a division by
  // zero.
  const Case cases[] = {
      {{1, 3, 5, 7, 9, 11}, 2, {2, 6, 10}},
      {{1, 3, 5}, 2, {2, 2.5f}},            // a short last frame still divides by 2
      {{1, 2, 3, 4}, 3, {2, 4.0f / 3.0f}},  // three channels
      {{0.5f, -0.25f}, 1, {0.5f, -0.25f}},  // mono passes through
      {{0.5f}, 0, {0.5f}},
      {{}, 2, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(downmix_to_mono(c.samples, c.channels), c.mono) << c.channels << " channels";
  }
}

// 48000 × 0.02 is 960 and 44100 × 0.02 is 882. At 3000 Hz the product is only 60, so the lower
// bound of 64 applies.
TEST(PulseBufferFrames, TwentyMillisecondsAtLeast64) {
  EXPECT_EQ(pulse_buffer_frames(48000), 960u);
  EXPECT_EQ(pulse_buffer_frames(44100), 882u);
  EXPECT_EQ(pulse_buffer_frames(3000), 64u);
}

TEST(MicrophoneId, FormsLowerCaseHostAndSplitsAtTheFirstColon) {
  EXPECT_EQ(microphone_id(HostKind::Alsa, "hw:CARD=PCH,DEV=0"), "alsa:hw:CARD=PCH,DEV=0");
  EXPECT_EQ(microphone_id(HostKind::PulseAudio, "virt_mic"), "pulseaudio:virt_mic");
  // Without a name there is no id at all, not a bare "pulseaudio:"; the parser likewise refuses
  // "alsa:".
  EXPECT_EQ(microphone_id(HostKind::PulseAudio, ""), "");

  struct Case {
    const char* id;
    bool valid;
    HostKind host;
    const char* name;
  };
  // The host is matched in any letter case, and the name keeps its own colons because only the
  // first one separates. In the rows marked false the host and name are fillers.
  const Case cases[] = {
      {"pulseaudio:x", true, HostKind::PulseAudio, "x"},
      {"PULSEAUDIO:x", true, HostKind::PulseAudio, "x"},
      {"PulseAudio:x", true, HostKind::PulseAudio, "x"},
      {"alsa:hw:CARD=PCH,DEV=0", true, HostKind::Alsa, "hw:CARD=PCH,DEV=0"},
      {"ALSA:default", true, HostKind::Alsa, "default"},
      {"alsa:", false, HostKind::Alsa, ""},
      {"jack:x", false, HostKind::Alsa, ""},
      {"default", false, HostKind::Alsa, ""},
      {"", false, HostKind::Alsa, ""},
      {"puls\xC3\xA9:x", false, HostKind::Alsa, ""},
  };
  for (const Case& c : cases) {
    auto parsed = parse_microphone_id(c.id);
    // This must be an ASSERT: the lines below dereference the result, which is only allowed once
    // it is known to be present.
    ASSERT_EQ(parsed.has_value(), c.valid) << c.id;
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, c.host) << c.id;
    EXPECT_EQ(parsed->name, c.name) << c.id;
  }
}

// An ALSA description is cut at its first line break, including a carriage return before it, and
// an empty first line falls back to the device name. PulseAudio descriptions keep their line
// breaks. Some literals below are split after a hex escape, because a following b or c would be
// read as another hex digit.
TEST(DeviceLabel, AlsaFirstLineAndPulseDescriptionAsUtf8) {
  EXPECT_EQ(device_label(HostKind::Alsa, "hw:0", std::string("HDA Intel PCH, ALC892\nFront mic")),
            "HDA Intel PCH, ALC892");
  EXPECT_EQ(device_label(HostKind::Alsa, "hw:0", std::string("USB mic\r\nsecond")), "USB mic");
  EXPECT_EQ(device_label(HostKind::Alsa, "hw:0", std::string("")), "hw:0");
  EXPECT_EQ(device_label(HostKind::Alsa, "hw:0", std::string("\nsecond")), "hw:0");
  EXPECT_EQ(device_label(HostKind::Alsa, "default", std::nullopt), "default");

  EXPECT_EQ(device_label(HostKind::PulseAudio, "src", std::string("Built-in\nAudio")),
            "Built-in\nAudio");
  EXPECT_EQ(device_label(HostKind::PulseAudio, "src", std::nullopt), "src");
  // Invalid bytes: a lone continuation byte, a truncated sequence, an over-long form and a
  // surrogate each become one U+FFFD; valid characters stay.
  EXPECT_EQ(device_label(HostKind::PulseAudio, "src", std::string("a\x80" "b\xE2\x82" "c")),
            "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");
  // All five bytes are replaced one by one, since none of them starts a sequence that the next
  // byte could validly continue. The truncated E2 82 above was a valid beginning and so gave a
  // single replacement.
  EXPECT_EQ(device_label(HostKind::PulseAudio, "src", std::string("\xC0\xAF\xED\xA0\x80")),
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(device_label(HostKind::PulseAudio, "src", std::string("Mic \xE2\x82\xAC \xF0\x9F\x8E\xA4")),
            "Mic \xE2\x82\xAC \xF0\x9F\x8E\xA4");
  // The name used as a fallback goes through the same UTF-8 repair as a description.
  EXPECT_EQ(device_label(HostKind::PulseAudio, "src\xFF", std::nullopt), "src\xEF\xBF\xBD");
}

// The speaker entry goes because of its id's ending and the loop entry because of its label's
// beginning, so either sign is enough. An empty id is dropped too, and of two equal ids the first
// one's label stays.
TEST(MicrophoneList, LeavesOutMonitorsAndRepeatsAndPutsTheDefaultFirst) {
  std::vector<MicListItem> devices{
      {"pulseaudio:speaker.monitor", "Speaker monitor", false},
      {"pulseaudio:usb", "USB mic", false},
      {"pulseaudio:loop", "Monitor of Loop", false},
      {"", "No id", false},
      {"pulseaudio:builtin", "Built-in", false},
      {"pulseaudio:usb", "USB mic again", false},
      {"pulseaudio:monitorish", "Monitor without of", false},
  };
  // The default is passed with its flag false; the list function sets the flag and moves the entry
  // to the front.
  MicListItem builtin{"pulseaudio:builtin", "Built-in", false};
  EXPECT_EQ(microphone_list(devices, builtin),
            (std::vector<MicListItem>{{"pulseaudio:builtin", "Built-in", true},
                                      {"pulseaudio:usb", "USB mic", false},
                                      {"pulseaudio:monitorish", "Monitor without of", false}}));

  // A default device the walk did not yield is appended, and still comes first.
  EXPECT_EQ(microphone_list({{"alsa:hw:0", "Card", false}}, MicListItem{"alsa:default", "Default", false}),
            (std::vector<MicListItem>{{"alsa:default", "Default", true}, {"alsa:hw:0", "Card", false}}));
  EXPECT_EQ(microphone_list({{"alsa:hw:0", "Card", false}}, std::nullopt),
            (std::vector<MicListItem>{{"alsa:hw:0", "Card", false}}));
  EXPECT_TRUE(microphone_list({}, std::nullopt).empty());
}

TEST(MicListItem, IsSentToThePagesWithCamelCaseKeys) {
  std::vector<MicListItem> list{{"pulseaudio:a", "Desk mic", true}};
  // Both sides are compared as JSON values, so the order of the keys does not matter, but their
  // names and types do.
  EXPECT_EQ(nlohmann::json(list),
            nlohmann::json::parse(R"([{"id":"pulseaudio:a","label":"Desk mic","isDefault":true}])"));
}

TEST(FindMicrophone, ByIdThenByLabel) {
  std::vector<MicListItem> list{{"pulseaudio:a", "Desk mic", true},
                                {"pulseaudio:b", "Headset", false},
                                {"pulseaudio:c", "Headset", false}};
  // An exact id wins over an earlier entry with the same label: "b" is also a "Headset" and comes
  // first, yet "c" is found.
  EXPECT_EQ(find_microphone({"pulseaudio:c", "Headset"}, list)->id, "pulseaudio:c");
  // The id changed but the label stayed: the first device with that label.
  EXPECT_EQ(find_microphone({"pulseaudio:gone", "Headset"}, list)->id, "pulseaudio:b");
  EXPECT_FALSE(find_microphone({"pulseaudio:gone", ""}, list));
  EXPECT_FALSE(find_microphone({"pulseaudio:gone", "Other"}, list));
  EXPECT_FALSE(find_microphone({"PulseAudio:a", ""}, list));  // ids compare byte for byte
}

}  // namespace
}  // namespace qb
