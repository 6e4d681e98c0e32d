/*
 * Turns the bytes of a WebM file into a report by parsing it, decoding its Opus packets to 48 kHz
 * mono and, on request, recognising the speech. PacketCollector gathers packets while the parser
 * runs; check_audio() then decodes them in order and passes the samples through to_16k() to
 * recognise_speech(). Parsing and decoding state belongs to one call, while loaded recognisers are
 * shared through a locked pool. Calls from several threads can therefore run side by side.
 */
#include "audio_check.h"

#include <opus/opus.h>
#include <pocketsphinx.h>
#include <webm/buffer_reader.h>
#include <webm/callback.h>
#include <webm/webm_parser.h>

#include <mutex>
#include <vector>

namespace qb::test_service {
namespace {

constexpr int kRate = 48000;
constexpr int kMaxFrame = 5760;  // 120 ms at 48 kHz

// Collects the Opus packets of the file's audio track.
class PacketCollector : public webm::Callback {
 public:
  // Blocks are matched against the track number stored here, so the track entry has to arrive
  // before them. With several Opus tracks the last one wins, and check_audio() rejects the file by
  // the count.
  webm::Status OnTrackEntry(const webm::ElementMetadata&, const webm::TrackEntry& entry) override {
    if (entry.codec_id.value() == "A_OPUS") {
      ++opus_tracks;
      opus_track = entry.track_number.value();
    }
    return webm::Status(webm::Status::kOkCompleted);
  }
  // Remembers whether the frames that follow belong to the Opus track, since OnFrame() is not told
  // the track. kRead asks the parser to deliver those frames instead of skipping them.
  webm::Status OnSimpleBlockBegin(const webm::ElementMetadata&, const webm::SimpleBlock& block,
                                  webm::Action* action) override {
    in_audio_block = block.track_number == opus_track;
    *action = webm::Action::kRead;
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnBlockBegin(const webm::ElementMetadata&, const webm::Block& block,
                            webm::Action* action) override {
    in_audio_block = block.track_number == opus_track;
    *action = webm::Action::kRead;
    return webm::Status(webm::Status::kOkCompleted);
  }
  // A read may return fewer bytes than asked, so the loop goes on after kOkPartial and lowers
  // bytes_remaining by what arrived. Frames of other tracks are read too, to move the reader past
  // them, and then dropped.
  webm::Status OnFrame(const webm::FrameMetadata& frame, webm::Reader* reader,
                       std::uint64_t* bytes_remaining) override {
    std::vector<uint8_t> packet(frame.size);
    uint64_t done = 0;
    while (done < frame.size) {
      uint64_t got = 0;
      webm::Status status = reader->Read(frame.size - done, packet.data() + done, &got);
      done += got;
      *bytes_remaining -= got;
      if (!status.completed_ok() && status.code != webm::Status::kOkPartial) return status;
    }
    if (in_audio_block) packets.push_back(std::move(packet));
    return webm::Status(webm::Status::kOkCompleted);
  }

  uint64_t opus_tracks = 0;
  uint64_t opus_track = 0;
  bool in_audio_block = false;
  std::vector<std::vector<uint8_t>> packets;
};

// A recogniser with its model loaded (about a second on a quiet machine); null when the
// model cannot be read.
ps_decoder_t* new_recogniser() {
  const char* model = "/usr/share/pocketsphinx/model/en-us";
  std::string hmm = std::string(model) + "/en-us";
  std::string lm = std::string(model) + "/en-us.lm.bin";
  std::string dict = std::string(model) + "/cmudict-en-us.dict";
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(),
                                 "-dict", dict.c_str(), "-logfn", "/dev/null", nullptr);
  return config ? ps_init(config) : nullptr;
}

// The loaded recognisers not in use. Each recognition borrows one, so a stream and the
// upload made beside it are heard at the same time, neither waiting for the other.
class Recognisers {
 public:
  // The lock covers only the look into the pool. A missing recogniser is loaded after it is
  // released, so the slow load does not hold up other threads. The caller owns the result until
  // give_back(), and it may be null.
  ps_decoder_t* borrow() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        ps_decoder_t* decoder = idle_.back();
        idle_.pop_back();
        return decoder;
      }
    }
    return new_recogniser();
  }
  void give_back(ps_decoder_t* decoder) {
    if (!decoder) return;
    std::lock_guard lock(mutex_);
    idle_.push_back(decoder);
  }

 private:
  std::mutex mutex_;
  std::vector<ps_decoder_t*> idle_;
};

Recognisers& recognisers() {
  static Recognisers* pool = new Recognisers;  // lent out until the process ends
  return *pool;
}

// Returns an empty string both when no recogniser can be loaded and when nothing was heard. The
// audio is passed as one full utterance.
std::string recognise_speech(const std::vector<int16_t>& pcm16k) {
  ps_decoder_t* decoder = recognisers().borrow();
  if (!decoder) return {};
  ps_start_utt(decoder);
  ps_process_raw(decoder, pcm16k.data(), pcm16k.size(), FALSE, TRUE);
  ps_end_utt(decoder);
  int32 score = 0;
  const char* hyp = ps_get_hyp(decoder, &score);
  // The hypothesis text belongs to the decoder, so it is copied before give_back() lets another
  // thread start an utterance on it.
  std::string words = hyp ? hyp : "";
  recognisers().give_back(decoder);
  return words;
}

// 48 kHz to 16 kHz: a three-tap average as the low-pass, then every third sample.
std::vector<int16_t> to_16k(const std::vector<float>& pcm48k) {
  std::vector<int16_t> out;
  out.reserve(pcm48k.size() / 3);
  // One or two samples left at the end are dropped: 8 samples give 2 results, from indexes 0 to 2
  // and 3 to 5.
  for (size_t i = 0; i + 2 < pcm48k.size(); i += 3) {
    // Decoded floats can go beyond 1.0, and converting a float outside the int16_t range is
    // undefined, so the value is clipped first. An average of -1.5 scales to about -49150 and
    // becomes -32768.
    float v = (pcm48k[i] + pcm48k[i + 1] + pcm48k[i + 2]) / 3.0f * 32767.0f;
    if (v > 32767.0f) v = 32767.0f;
    if (v < -32768.0f) v = -32768.0f;
    out.push_back(static_cast<int16_t>(v));
  }
  return out;
}

}  // namespace

// A failed load gives null, which give_back() ignores; the pool stays empty and the next borrow()
// tries again.
void load_recogniser() { recognisers().give_back(new_recogniser()); }

AudioReport check_audio(const std::vector<uint8_t>& webm, bool recognise) {
  AudioReport report;
  report.webm_bytes = webm.size();
  PacketCollector collector;
  webm::BufferReader reader(webm);
  webm::WebmParser parser;
  webm::Status status = parser.Feed(&collector, &reader);
  report.opus_tracks = collector.opus_tracks;
  report.opus_packets = collector.packets.size();
  // A parser error takes precedence over a wrong track count. Neither ends the check: packets
  // collected up to that point are still decoded, so a recording that was cut off still yields
  // sample counts and words.
  if (!status.completed_ok()) {
    report.webm_error = "parser status " + std::to_string(status.code);
  } else if (collector.opus_tracks != 1) {
    report.webm_error = "expected one Opus track, found " + std::to_string(collector.opus_tracks);
  } else {
    report.webm_ok = true;
  }

  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(kRate, 1, &error);
  if (!decoder) {
    report.webm_ok = false;
    report.webm_error = "opus decoder: " + std::string(opus_strerror(error));
    return report;
  }
  std::vector<float> pcm;
  std::vector<float> frame(kMaxFrame);
  // One decoder takes all packets in order because Opus carries state from one packet to the next.
  for (const auto& packet : collector.packets) {
    int n = opus_decode_float(decoder, packet.data(), static_cast<opus_int32>(packet.size()),
                              frame.data(), kMaxFrame, 0);
    // A packet that fails is counted and adds no samples, so the audio after it moves earlier. On
    // success n is the sample count, such as 960 for a 20 ms packet, and just that part of the
    // frame buffer is valid.
    if (n < 0) {
      ++report.decode_errors;
      continue;
    }
    pcm.insert(pcm.end(), frame.begin(), frame.begin() + n);
  }
  opus_decoder_destroy(decoder);
  report.decoded_samples = pcm.size();
  // Asking for recognition sets the transcript even if it is empty, which keeps "nothing heard"
  // apart from "not asked".
  if (recognise) report.transcript = recognise_speech(to_16k(pcm));
  return report;
}

}  // namespace qb::test_service
