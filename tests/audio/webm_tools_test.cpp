// Files from our WebM writer, read by the real tools: mkvmerge, ffprobe, ffmpeg.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "audio/webm.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

// status is what pclose() returns, with 0 for a command that ended well. It stays −1 if the
// command could not be started.
struct Output {
  std::string out;
  std::string err;
  int status = -1;
};

// Gives each test a new folder for its files and for the tools' error output, and removes it
// afterwards.
class WebmTools : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qb-webm-XXXXXX").string();
    // mkdtemp() writes the name it chose over the X's, so `pattern` holds the real path only after
    // this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs a shell command; standard error goes through a file in the test's folder.
  Output run(const std::string& command) {
    const fs::path err_file = dir_ / "stderr";
    Output result;
    // popen() hands over standard output alone. Sending errors to a file keeps warnings out of the
    // JSON and the decoded audio; the quotes are for spaces in the path.
    FILE* pipe = popen((command + " 2>'" + err_file.string() + "'").c_str(), "r");
    if (!pipe) return result;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
    // pclose() waits for the command to end, so the error file is complete when it is read next.
    result.status = pclose(pipe);
    std::ifstream err(err_file, std::ios::binary);
    result.err.assign(std::istreambuf_iterator<char>(err), {});
    return result;
  }

  fs::path dir_;
};

// Tones with a moving envelope and a little noise, like a voice in a room.
std::vector<float> test_signal(size_t n) {
  std::vector<float> out(n);
  uint32_t noise = 12345;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    // The fixed start value and the wrap-around of 32-bit unsigned arithmetic give the same noise
    // on each run.
    noise = noise * 1664525u + 1013904223u;
    const double envelope = 0.6 + 0.4 * std::sin(2.0 * M_PI * 1.7 * t);
    // The upper 24 bits of the noise are scaled to the range from −1 to just under 1. At its
    // loudest the signal stays within 0.45 + 0.01 = 0.46, so it does not clip.
    out[i] = static_cast<float>(envelope * (0.3 * std::sin(2.0 * M_PI * 220.0 * t) +
                                            0.15 * std::sin(2.0 * M_PI * 660.0 * t)) +
                                0.01 * (static_cast<double>(noise >> 8) / 8388608.0 - 1.0));
  }
  return out;
}

// The finished file, with the two numbers from which the decoded length is worked out.
struct Written {
  std::vector<uint8_t> file;
  size_t packets = 0;
  uint16_t pre_skip = 0;
};

// Encodes the samples in 20 ms frames, writing a cluster every 25 packets,
// an early one after each frame index in `pauses`, and the rest at the end.
Written encode(const std::vector<float>& samples, const std::vector<size_t>& pauses) {
  auto created = WebmEncoder::create();
  if (!created) throw std::runtime_error(created.error());
  // These names refer into `created`, so encoding changes the encoder held there.
  auto& [encoder, header] = *created;
  Written written;
  written.file = header;
  const std::string_view magic = "OpusHead";
  const auto head = std::search(header.begin(), header.end(), magic.begin(), magic.end());
  // A search without a match returns the end, a distance of 0, so this covers a missing OpusHead
  // as well as one cut off before its pre-skip.
  if (header.end() - head < 12) throw std::runtime_error("no OpusHead");
  // The pre-skip is at bytes 10 and 11, low byte first: 38 01 gives 0x38 + 0x100 = 312.
  written.pre_skip = static_cast<uint16_t>(head[10] | head[11] << 8);
  auto append_cluster = [&] {
    auto cluster = encoder.write_cluster();
    written.file.insert(written.file.end(), cluster.begin(), cluster.end());
  };
  for (size_t at = 0, frame = 0; at < samples.size(); at += FRAME_SAMPLES, ++frame) {
    const size_t n = std::min(FRAME_SAMPLES, samples.size() - at);
    if (Outcome encoded = encoder.encode_frame(std::span(samples).subspan(at, n)); !encoded)
      throw std::runtime_error(encoded.error());
    ++written.packets;
    const bool pause = std::find(pauses.begin(), pauses.end(), frame) != pauses.end();
    // A pause that falls on a full cluster still writes only one. With pauses at 100 and 101, the
    // frames up to 99 fill four clusters and the next two get a cluster each.
    if (encoder.queued_packets() == FRAMES_PER_CLUSTER || pause) append_cluster();
  }
  // When the last frame has just completed a cluster, the queue is empty and there is nothing to
  // add.
  if (encoder.queued_packets() > 0) append_cluster();
  return written;
}

std::vector<int16_t> as_samples(const std::string& pcm) {
  std::vector<int16_t> out(pcm.size() / 2);
  // The decoder writes little-endian samples and the bytes are copied as they are, so this expects
  // a little-endian machine.
  std::memcpy(out.data(), pcm.data(), out.size() * 2);
  return out;
}

TEST_F(WebmTools, ToolsReadEveryFileShape) {
  const struct {
    const char* name;
    double seconds;
    std::vector<size_t> pauses;
  } cases[] = {
      {"a few seconds", 3.0, {}},
      {"an early cluster", 2.5, {36}},
      {"many clusters", 40.0, {100, 101, 530, 1333}},
      {"a short last frame", 1.013, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto samples = test_signal(static_cast<size_t>(c.seconds * 48000));
    const Written written = encode(samples, c.pauses);
    ASSERT_EQ(written.pre_skip, 312);
    const fs::path file = dir_ / "dictation.webm";
    // The stream is a temporary and closes at the end of this statement, so the whole file is on
    // disk before the first tool opens it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(written.file.data()),
               static_cast<std::streamsize>(written.file.size()));

    const Output info = run("mkvmerge -J '" + file.string() + "'");
    ASSERT_EQ(info.status, 0) << info.out << info.err;
    const auto json = nlohmann::json::parse(info.out);
    EXPECT_EQ(json["container"]["recognized"], true);
    EXPECT_EQ(json["container"]["supported"], true);
    EXPECT_EQ(json["container"]["type"], "Matroska");
    EXPECT_EQ(json["warnings"], nlohmann::json::array());
    EXPECT_EQ(json["errors"], nlohmann::json::array());
    ASSERT_EQ(json["tracks"].size(), 1u);
    const auto& track = json["tracks"][0];
    EXPECT_EQ(track["type"], "audio");
    EXPECT_EQ(track["properties"]["codec_id"], "A_OPUS");
    EXPECT_EQ(track["properties"]["audio_sampling_frequency"], 48000);
    EXPECT_EQ(track["properties"]["audio_channels"], 1);

    const Output probe =
        run("ffprobe -v warning -of json -count_packets -show_streams '" + file.string() + "'");
    ASSERT_EQ(probe.status, 0);
    // At this log level ffprobe prints warnings and errors only, so a single complaint about the
    // file fails the test.
    EXPECT_EQ(probe.err, "");
    const auto streams = nlohmann::json::parse(probe.out)["streams"];
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0]["codec_name"], "opus");
    EXPECT_EQ(streams[0]["sample_rate"], "48000");
    EXPECT_EQ(streams[0]["channels"], 1);
    // ffprobe gives this count as text in its JSON, hence the conversion.
    EXPECT_EQ(streams[0]["nb_read_packets"], std::to_string(written.packets));

    // -nostdin keeps ffmpeg from reading the input of the test program.
    const Output decoded = run("ffmpeg -v warning -nostdin -i '" + file.string() + "' -f s16le -");
    ASSERT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.err, "");
    const auto pcm = as_samples(decoded.out);
    // The decoder drops the pre-skip at the front but keeps the zeros that fill a short last
    // frame. Three seconds are 150 packets: 144,000 − 312 = 143,688 samples.
    ASSERT_EQ(pcm.size(), written.packets * FRAME_SAMPLES - written.pre_skip);

    // The decoded audio lines up with what was encoded: pre-skip and order are right.
    double dot = 0.0, energy_in = 0.0, energy_out = 0.0;
    for (size_t i = 0; i < samples.size() && i < pcm.size(); ++i) {
      const double out = pcm[i] / 32768.0;
      dot += out * samples[i];
      energy_in += static_cast<double>(samples[i]) * samples[i];
      energy_out += out * out;
    }
    // Dividing by both energies takes out the loudness, so 1 would mean the same shape. Opus is
    // lossy, so it will not be exactly 1, while sound shifted against the input would bring the
    // value down.
    EXPECT_GT(dot / std::sqrt(energy_in * energy_out), 0.9);
  }
}

}  // namespace
}  // namespace qb
