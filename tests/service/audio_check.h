#pragma once
// What the test service learns from the audio of one upload or stream: whether the
// WebM file parses, how many Opus packets it holds, whether they decode, and, when
// asked, the words a speech recogniser hears in it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qb::test_service {

struct AudioReport {
  uint64_t webm_bytes = 0;
  bool webm_ok = false;
  std::string webm_error;  // the parser's status or the codec's complaint
  uint64_t opus_tracks = 0;
  uint64_t opus_packets = 0;
  uint64_t decode_errors = 0;
  uint64_t decoded_samples = 0;  // 48 kHz mono
  std::optional<std::string> transcript;  // only when recognition was asked for
};

// Parses and decodes the file; with `recognise`, runs the recogniser on the decoded audio.
AudioReport check_audio(const std::vector<uint8_t>& webm, bool recognise);

// Loads a recogniser ahead of the first recording, so the first answer does not wait for
// the model on top of the recognition.
void load_recogniser();

}  // namespace qb::test_service
