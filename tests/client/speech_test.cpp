// A whole dictation checked for real: synthesised speech in a WebM file with one Opus
// track goes to qb-test-service by the full upload and by the stream (at real timings);
// the service parses the file, decodes it and recognises the words it answers with.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/upload.h"
#include "tests/service/test_service.h"

namespace qb {
namespace {

using testing::TestService;

// Placed between single quotes in a shell command below, so it must not contain an apostrophe.
// Words are compared exactly, hence the lower case and the lack of punctuation.
const std::string kSentence = "hello world this is a test";

// The share of the expected words found in order in the heard text.
double word_score(const std::string& expected, const std::string& heard) {
  std::istringstream want(expected);
  std::istringstream got(heard);
  std::vector<std::string> heard_words{std::istream_iterator<std::string>(got), {}};
  size_t at = 0;
  size_t found = 0;
  size_t total = 0;
  for (std::string word; want >> word;) {
    ++total;
    // The search resumes after the last match, and a word that is not found leaves the position
    // alone. For "hello world this is a test" heard as "hello word this is test", four of six
    // words match, giving 0.67.
    for (size_t i = at; i < heard_words.size(); ++i) {
      if (heard_words[i] == word) {
        ++found;
        at = i + 1;
        break;
      }
    }
  }
  // With no expected words the score is 0, which avoids a division by zero.
  return total ? static_cast<double>(found) / static_cast<double>(total) : 0.0;
}

class Speech : public ::testing::Test {
 protected:
  // Runs once for the suite, as synthesis and encoding are slow; the tests share the resulting
  // bytes. It needs flite and ffmpeg on the path.
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/qb-speech-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    const std::string wav = folder_ + "/speech.wav";
    const std::string webm = folder_ + "/speech.webm";
    ASSERT_EQ(std::system(("flite -voice slt -t '" + kSentence + "' -o '" + wav + "'").c_str()), 0);
    ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -i '" + wav +
                           "' -ar 48000 -ac 1 -c:a libopus -b:a 32k -frame_duration 20 '" + webm +
                           "'")
                              .c_str()),
              0);
    std::ifstream in(webm, std::ios::binary);
    webm_.assign(std::istreambuf_iterator<char>(in), {});
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

  ApiClient client() const {
    return ApiClient{service.base(), "0.1.67", "dev-1", "en", std::nullopt, "Linux"};
  }

  static void expect_clean_audio(const nlohmann::json& audio) {
    EXPECT_TRUE(audio["webm_ok"].get<bool>()) << audio.dump();
    EXPECT_EQ(audio["opus_tracks"], 1);
    // At 20 ms a packet, more than 50 packets means over a second of sound got through.
    EXPECT_GT(audio["opus_packets"].get<int>(), 50);
    EXPECT_EQ(audio["decode_errors"], 0);
  }

  static inline std::string folder_;
  static inline std::string webm_;
  TestService service{TestService::Options{.recognise = true}};
};

TEST_F(Speech, FullUploadIsHeard) {
  ASSERT_FALSE(webm_.empty());
  TranscriptionResult result = upload_audio(client(), webm_, std::nullopt, "k", std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error().display();
  // With six words this asks for at least five: 5/6 is 0.83, while 4/6 is 0.67.
  EXPECT_GE(word_score(kSentence, result->transcript.text), 0.8)
      << result->transcript.text;
  expect_clean_audio(service.log()["requests"][0]["audio"]);
}

TEST_F(Speech, StreamAtRealTimingsIsHeard) {
  StreamHandle handle = StreamHandle::start(client(), std::nullopt);
  // The final piece may be shorter than 1000 bytes, since substr stops at the end of the data.
  for (size_t at = 0; at < webm_.size(); at += 1000) {
    std::string_view part = std::string_view(webm_).substr(at, 1000);
    handle.send_chunk(std::vector<uint8_t>(part.begin(), part.end()));
  }
  // The handle is moved away here, so every chunk has to be sent before this call.
  StreamResult result = finish_stream(std::move(handle), "k");
  ASSERT_TRUE(result.ok()) << result.error();
  TranscriptionResult transcript = parse_transcript_answer(result->status, result->body);
  ASSERT_TRUE(transcript.ok()) << transcript.error().display();
  EXPECT_GE(word_score(kSentence, transcript->transcript.text), 0.8)
      << transcript->transcript.text;
  nlohmann::json stream = service.log()["streams"][0];
  // Equal sizes show that no chunk was lost or sent twice.
  EXPECT_EQ(stream["audio"]["webm_bytes"], webm_.size());
  expect_clean_audio(stream["audio"]);
}

TEST_F(Speech, BrokenFileIsNotHeard) {
  std::string truncated = webm_.substr(0, webm_.size() / 3);
  // The XOR changes every byte, headers included, so the service cannot parse even the beginning
  // of the file.
  for (char& c : truncated) c = static_cast<char>(c ^ 0x5A);
  TranscriptionResult result = upload_audio(client(), truncated, std::nullopt, "k", std::nullopt);
  // The request itself still succeeds; only the transcript and the logged audio check reveal the
  // damage. The limit of 0.34 allows two chance matches out of six.
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_LE(word_score(kSentence, result->transcript.text), 0.34);
  EXPECT_FALSE(service.log()["requests"][0]["audio"]["webm_ok"].get<bool>());
}

}  // namespace
}  // namespace qb
