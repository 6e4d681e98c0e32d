// The client's own cost at the end of a stream, against the local test service:
//   end:    from handing the last WebM piece plus end to the end message on the wire
//   answer: from the result frame leaving the service to the transcript in our hands
// Both clocks are the system's monotonic clock, shared by the two processes.
#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "client/upload.h"
#include "tests/service/test_service.h"

namespace {

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double median(std::vector<int64_t> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? static_cast<double>(values[n / 2])
               : (static_cast<double>(values[n / 2 - 1]) + static_cast<double>(values[n / 2])) / 2.0;
}

}  // namespace

int main() {
  qb::testing::TestService service;
  const qb::ApiClient client{service.base(), "0.1.67", "bench", "en", std::nullopt, "Linux"};
  constexpr int kRuns = 60;
  std::vector<int64_t> end_costs;
  std::vector<int64_t> answer_costs;
  for (int run = 0; run < kRuns; ++run) {
    service.reset();
    qb::StreamHandle handle = qb::StreamHandle::start(client, std::nullopt);
    qb::SharedProgress progress = handle.progress();
    for (int i = 0; i < 20; ++i) handle.send_chunk(std::vector<uint8_t>(2000, static_cast<uint8_t>(i)));
    // A stream in its steady state: connected, replayed and acknowledged.
    while (!progress->with([](qb::StreamProgress& p) { return p.live && p.acked == 40000; })) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int64_t handed_at = now_us();
    handle.send_chunk(std::vector<uint8_t>(1500, 0xAB));
    qb::StreamResult result = qb::finish_stream(std::move(handle), "bench-key");
    qb::TranscriptionResult transcript =
        result.ok() ? qb::parse_transcript_answer(result->status, result->body)
                    : qb::TranscriptionResult(qb::ApiError::network(result.error()));
    const int64_t returned_at = now_us();
    if (!transcript.ok()) {
      std::fprintf(stderr, "run %d failed: %s\n", run, transcript.error().display().c_str());
      return 1;
    }
    nlohmann::json stream = service.log()["streams"][0];
    int64_t end_seen = 0;
    for (const auto& frame : stream["frames"]) {
      if (frame.contains("text") && frame["text"].get<std::string>().find("\"type\":\"end\"") !=
                                        std::string::npos) {
        end_seen = frame["at_us"];
      }
    }
    int64_t result_sent = 0;
    for (const auto& sent : stream["sent"]) {
      if (sent["text"].get<std::string>().find("\"type\":\"result\"") != std::string::npos) {
        result_sent = sent["at_us"];
      }
    }
    end_costs.push_back(end_seen - handed_at);
    answer_costs.push_back(returned_at - result_sent);
  }
  std::printf("stream end: last piece + end handed -> end message on the wire: median %.0f us\n",
              median(end_costs));
  std::printf("stream answer: result frame sent -> transcript returned: median %.0f us\n",
              median(answer_costs));
  std::printf("(%d runs against qb-test-service on loopback)\n", kRuns);
  return 0;
}
