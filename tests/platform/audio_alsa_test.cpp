// The audio layer's ALSA host alone (no sound server): a file-fed microphone from a private
// ALSA configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "base/channel.h"
#include "platform/audio/audio.h"
#include "tests/support/alsa_config.h"
#include "tests/support/pulse_pipe.h"

namespace qb::audio {
namespace {

using namespace std::chrono_literals;

// One microphone serves the whole suite: it is made before the first test and deleted after the
// last. The static helpers give each test a host of its own and look the device up by name.
class AlsaHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { microphone_ = new qb::testing::AlsaFileMicrophone(); }
  static void TearDownTestSuite() { delete microphone_; }

  // Throws instead of asserting, because a gtest ASSERT cannot return from a function with a
  // result; gtest reports the exception as a failure of the calling test.
  static std::unique_ptr<Host> alsa_host() {
    auto host = open_host(HostKind::Alsa);
    if (!host) throw std::runtime_error(host.error());
    return std::move(*host);
  }
  // A listing that fails and a listing without "filemic" both give nullopt, so callers assert on
  // the result before they dereference it.
  static std::optional<Device> file_microphone(Host& host) {
    auto devices = host.input_devices();
    if (!devices) return std::nullopt;
    for (Device& device : *devices) {
      if (device.name() == "filemic") return device;
    }
    return std::nullopt;
  }

  static qb::testing::AlsaFileMicrophone* microphone_;
};
qb::testing::AlsaFileMicrophone* AlsaHostTest::microphone_ = nullptr;

TEST_F(AlsaHostTest, ListsConfiguredDevicesAndTheDefaultWithoutAServer) {
  // With no server to reach, opening the PulseAudio host has to fail; only then does the next
  // check show that default_host() settles on ALSA.
  EXPECT_FALSE(open_host(HostKind::PulseAudio));
  auto chosen = default_host();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->kind(), HostKind::Alsa);

  auto host = alsa_host();
  auto device = file_microphone(*host);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->description(), "File microphone");
  auto devices = host->input_devices();
  ASSERT_TRUE(devices);
  EXPECT_TRUE(std::none_of(devices->begin(), devices->end(),
                           [](const Device& d) { return d.name() == "null"; }));
  auto default_device = host->default_input_device();
  ASSERT_TRUE(default_device);
  EXPECT_EQ(default_device->name(), "default");
}

TEST_F(AlsaHostTest, RecordsTheFileExactly) {
  std::vector<float> samples(4000);
  // A ramp from -0.5 to about 0.476 in steps of 1/4096. Each value is exact in a float and differs
  // from the others, so a lost, repeated or rescaled sample breaks the equality below.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 4096.0f - 0.5f;
  microphone_->feed(qb::testing::bytes_of(samples));

  auto host = alsa_host();
  auto device = file_microphone(*host);
  ASSERT_TRUE(device);
  auto config = host->default_input_config(*device);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->sample_rate, 48000u);
  EXPECT_EQ(config->channels, 1u);
  EXPECT_EQ(config->format, SampleFormat::F32);

  auto [sender, deliveries] = make_channel<std::vector<float>>();
  auto stream = host->build_input_stream(
      *device, {config->channels, config->sample_rate, std::nullopt}, config->format,
      [sender = sender](const InputBuffer& buffer) {
        auto view = buffer.as<float>();
        sender.send({view.begin(), view.end()});
      },
      [](const std::string& error) { ADD_FAILURE() << error; });
  // Leaves the callback's copy as the remaining sender, so the channel closes once the stream lets
  // its callback go.
  sender.reset();
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->start());
  std::vector<float> got;
  // At 48000 Hz a 40 ms period is 1920 samples, so 4000 samples take three deliveries, 5760 in
  // all. The resize below cuts the 1760 that follow the fed ones.
  while (got.size() < samples.size()) {
    auto delivery = deliveries.recv_for(5s);
    ASSERT_TRUE(delivery.value);
    EXPECT_EQ(delivery.value->size(), 1920u) << "one delivery per 40 ms period";
    got.insert(got.end(), delivery.value->begin(), delivery.value->end());
  }
  got.resize(samples.size());
  EXPECT_EQ(got, samples);
  stream->reset();
  // Queued deliveries are taken out first, so that the next receive can see the closed state. It
  // waits 0 s: destroying the stream must already have released the callback.
  while (deliveries.try_recv()) {
  }
  EXPECT_TRUE(deliveries.recv_for(0s).closed);
}

TEST_F(AlsaHostTest, RefusesWhatTheDeviceCannotDo) {
  auto host = alsa_host();
  auto device = file_microphone(*host);
  ASSERT_TRUE(device);
  // The streams built here are temporaries, so the one that succeeds is gone again at the end of
  // its own check.
  auto build = [&](StreamConfig config, SampleFormat format) {
    return host->build_input_stream(*device, config, format, [](const InputBuffer&) {},
                                    [](const std::string&) {});
  };
  EXPECT_FALSE(build({0, 48000, std::nullopt}, SampleFormat::F32));
  EXPECT_FALSE(build({1, 48000, std::nullopt}, SampleFormat::U8));
  // Neither the rate, the channel count nor the format is the default of 48000 Hz, mono, F32; the
  // device must still accept them.
  EXPECT_TRUE(build({2, 44100, 441}, SampleFormat::I16));

  // The default PCM leads nowhere on a machine without a card or server.
  auto default_device = host->default_input_device();
  ASSERT_TRUE(default_device);
  EXPECT_FALSE(host->default_input_config(*default_device));
}

}  // namespace
}  // namespace qb::audio
