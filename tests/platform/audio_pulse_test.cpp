// The audio layer against the session's PulseAudio server: listing, default configurations,
// exact samples from pipe sources, a source that goes away, and configurations it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "base/channel.h"
#include "platform/audio/audio.h"
#include "tests/support/pulse_pipe.h"

namespace qb::audio {
namespace {

using namespace std::chrono_literals;
using qb::testing::bytes_of;
using qb::testing::PipeSource;

// Throws on failure, as a function with a result cannot use ASSERT; gtest turns the exception into
// a failed test.
std::unique_ptr<Host> pulse_host() {
  auto host = open_host(HostKind::PulseAudio);
  if (!host) throw std::runtime_error(host.error());
  return std::move(*host);
}

// Returns a copy of the device, since the list it was found in dies here. A failed listing looks
// the same as a missing name: both give nullopt.
std::optional<Device> find_device(Host& host, const std::string& name) {
  auto devices = host.input_devices();
  if (!devices) return std::nullopt;
  for (Device& device : *devices) {
    if (device.name() == name) return device;
  }
  return std::nullopt;
}

// Every delivered sample as a double (exact for 16-, 24- and 32-bit integers and floats).
std::vector<double> values_of(const InputBuffer& buffer) {
  std::vector<double> out;
  auto append = [&](auto view) { out.insert(out.end(), view.begin(), view.end()); };
  // I24 shares the 32-bit branch because its samples arrive as sign-extended 32-bit words. A
  // format outside these cases fails the test and yields an empty vector.
  switch (buffer.format()) {
    case SampleFormat::I16: append(buffer.as<int16_t>()); break;
    case SampleFormat::I24:
    case SampleFormat::I32: append(buffer.as<int32_t>()); break;
    case SampleFormat::F32: append(buffer.as<float>()); break;
    default: ADD_FAILURE() << "unexpected format " << format_name(buffer.format());
  }
  return out;
}

TEST(PulseHost, ListsSourcesAndTheServerDefault) {
  auto host = pulse_host();
  EXPECT_EQ(host->kind(), HostKind::PulseAudio);
  auto default_device = host->default_input_device();
  ASSERT_TRUE(default_device);
  EXPECT_EQ(default_device->name(), "virt_mic");
  EXPECT_EQ(default_device->host(), HostKind::PulseAudio);
  EXPECT_TRUE(default_device->description());

  auto devices = host->input_devices();
  ASSERT_TRUE(devices) << devices.error();
  std::vector<std::string> names;
  for (const Device& device : *devices) names.push_back(device.name());
  // Monitors of sinks must be listed as inputs beside the microphone. Other sources may be present
  // too, so the names are searched for and the list is not compared whole.
  for (const char* expected : {"virt_mic", "virt_mic_sink.monitor", "virt_speaker.monitor"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }

  auto config = host->default_input_config(*default_device);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->sample_rate, 48000u);
  EXPECT_EQ(config->channels, 1u);
  EXPECT_EQ(config->format, SampleFormat::I16);

  auto chosen = default_host();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->kind(), HostKind::PulseAudio);
}

// One round trip: `bytes` go into a pipe source of the given PulseAudio format, and `expected`
// must come out, interleaved, in the sample format the layer reports for it.
struct ExactCase {
  const char* pulse_format;
  const char* channel_map;
  unsigned channels;
  SampleFormat format;
  std::vector<unsigned char> bytes;
  std::vector<double> expected;
};

// The bytes are copied into a vector of their own, because `values` is a by-value argument and
// ends with the call.
template <class T>
std::vector<unsigned char> raw(std::vector<T> values) {
  auto view = bytes_of(values);
  return {view.begin(), view.end()};
}

TEST(PulseHost, DeliversExactSamplesOfEachFormat) {
  // In the 24-bit cases bit 23 carries the sign: 0x7F800000 keeps 0x800000, which is -8388608, and
  // the packed bytes FE FF FF make 0xFFFFFE, which is -2. The s32le minimum is written as
  // -2147483647 - 1 because 2147483648 does not fit an int.
  const ExactCase cases[] = {
      {"s16le", "", 2, SampleFormat::I16, raw<int16_t>({-32768, 32767, 1, -1, 0, 12345}),
       {-32768, 32767, 1, -1, 0, 12345}},
      // The top byte is noise: only the low 24 bits count, sign-extended.
      {"s24-32le", "", 3, SampleFormat::I24,
       raw<uint32_t>({0xAB000001u, 0x00FFFFFFu, 0x7F800000u, 0x007FFFFFu, 0xFF000000u, 0x12345678u}),
       {1, -1, -8388608, 8388607, 0, 0x345678}},
      {"s24le", "", 1, SampleFormat::I24, {0x01, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0xFE, 0xFF, 0xFF},
       {-8388607, 8388607, -2}},
      {"s32le", "", 1, SampleFormat::I32, raw<int32_t>({-2147483647 - 1, 2147483647, 7}),
       {-2147483648.0, 2147483647, 7}},
      {"float32le", "", 2, SampleFormat::F32, raw<float>({0.5f, -1.5f, 0.25f, 2.0f}),
       {0.5, -1.5, 0.25, 2.0}},
      // mu-law arrives decoded to 16 bits.
      {"ulaw", "", 1, SampleFormat::I16, {0xFF, 0x80, 0x00}, {0, 32124, -32124}},
      // Channels without positions come through as they are, never remixed.
      {"s16le", "channel_map=aux0,aux1,aux2,aux3", 4, SampleFormat::I16,
       raw<int16_t>({100, 200, 300, 400, -1, -2, -3, -4}), {100, 200, 300, 400, -1, -2, -3, -4}},
  };
  auto host = pulse_host();
  int index = 0;
  for (const ExactCase& c : cases) {
    SCOPED_TRACE(std::string(c.pulse_format) + " " + c.channel_map);
    // The running index gives each case its own source name. The pipe is declared before the
    // stream and so destroyed after it: the source does not vanish under a running recording,
    // which would reach the error callback and fail the test.
    PipeSource pipe("exact" + std::to_string(index++), c.pulse_format, 16000, c.channels,
                    c.channel_map);
    auto device = find_device(*host, pipe.name());
    ASSERT_TRUE(device);
    auto config = host->default_input_config(*device);
    ASSERT_TRUE(config) << config.error();
    // The reported configuration has to be the source's own. It is passed on unchanged to the
    // stream, so that no resampling or remixing can alter the samples compared below.
    EXPECT_EQ(config->format, c.format);
    EXPECT_EQ(config->channels, c.channels);
    EXPECT_EQ(config->sample_rate, 16000u);

    auto [sender, deliveries] = make_channel<std::vector<double>>();
    auto stream = host->build_input_stream(
        *device, {config->channels, config->sample_rate, 64}, config->format,
        [sender = sender](const InputBuffer& buffer) { sender.send(values_of(buffer)); },
        [](const std::string& error) { ADD_FAILURE() << error; });
    sender.reset();
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->start());
    // Written after start(), because what a source produces while nobody records is lost to a
    // later recorder.
    pipe.write(c.bytes);

    std::vector<double> got;
    // The samples may come in several deliveries, so they are gathered until enough are there. The
    // comparison covers the gathered vector whole: silence in front or surplus samples in the last
    // delivery fail it as well.
    while (got.size() < c.expected.size()) {
      auto delivery = deliveries.recv_for(5s);
      ASSERT_TRUE(delivery.value) << "got only " << got.size() << " samples";
      got.insert(got.end(), delivery.value->begin(), delivery.value->end());
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(PulseHost, ASourceThatGoesAwayEndsDeliveryAndReleasesTheCallbacks) {
  auto host = pulse_host();
  PipeSource pipe("vanishing", "s16le", 8000, 1);
  auto device = find_device(*host, pipe.name());
  ASSERT_TRUE(device);
  // Two channels watch the two callbacks. Each callback holds a copy of its sender, and the test
  // drops its own copies below, so a channel that closes proves that its callback was destroyed.
  auto [sender, deliveries] = make_channel<size_t>();
  auto [error_sender, errors] = make_channel<std::string>();
  auto stream = host->build_input_stream(
      *device, {1, 8000, 64}, SampleFormat::I16,
      [sender = sender](const InputBuffer& buffer) { sender.send(buffer.samples()); },
      [error_sender = error_sender](const std::string& error) { error_sender.send(error); });
  sender.reset();
  error_sender.reset();
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->start());
  // One delivery must arrive before the source is unloaded; this shows that the stream was
  // recording and did not merely fail to start.
  pipe.write(bytes_of(std::vector<int16_t>(64, 100)));
  ASSERT_TRUE(deliveries.recv_for(5s).value);

  pipe.unload();
  auto error = errors.recv_for(5s);
  ASSERT_TRUE(error.value);
  EXPECT_NE(error.value->find("record stream ended"), std::string::npos) << *error.value;
  // Both callbacks were let go: their channels close while the stream object still exists.
  while (deliveries.recv_for(5s).value) {
  }
  // The loop above also ends when 5 s pass without a delivery; this check tells a closed channel
  // from such a timeout.
  EXPECT_TRUE(deliveries.recv_for(0s).closed);
  // The single error was taken above, so a second report would turn up here in place of the close.
  EXPECT_TRUE(errors.recv_for(5s).closed);
  // The stream is destroyed only now, so its destructor cannot be what closed the channels.
  stream->reset();
}

TEST(PulseHost, RefusesConfigurationsItCannotRecord) {
  auto host = pulse_host();
  PipeSource pipe("bytes", "u8", 8000, 1);
  auto device = find_device(*host, pipe.name());
  ASSERT_TRUE(device);
  auto config = host->default_input_config(*device);
  ASSERT_TRUE(config) << config.error();
  // The default configuration names the source's own format even where no stream can be built with
  // it: U8 is reported here and refused below.
  EXPECT_EQ(config->format, SampleFormat::U8);

  auto build = [&](StreamConfig stream_config, SampleFormat format) {
    return host->build_input_stream(*device, stream_config, format,
                                    [](const InputBuffer&) {}, [](const std::string&) {});
  };
  EXPECT_FALSE(build({0, 8000, std::nullopt}, SampleFormat::I16));
  EXPECT_FALSE(build({1, 0, std::nullopt}, SampleFormat::I16));
  EXPECT_FALSE(build({1, 8000, std::nullopt}, SampleFormat::U8));
  // U16 counts as a stream format in the audio layer, but PulseAudio has no unsigned 16-bit
  // format, so this host has to refuse it.
  EXPECT_FALSE(build({1, 8000, std::nullopt}, SampleFormat::U16));
  EXPECT_TRUE(build({1, 8000, std::nullopt}, SampleFormat::I16));  // PulseAudio converts
}

}  // namespace
}  // namespace qb::audio
