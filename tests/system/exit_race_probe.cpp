// A program that ends while its jobs stream over wss: `exit_race_probe BASE STREAMS LIMIT_MS`
// starts STREAMS jobs, each a whole stream to BASE (an https address), and at once ends
// through end_process, which waits LIMIT_MS for them. Each stream that ends writes one line,
// "stream: ok" or "stream: " and its error, to standard output.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/process_end.h"
#include "base/thread.h"
#include "client/upload.h"

namespace {

void stream_once(const qb::ApiClient& client) {
  qb::StreamHandle handle = qb::StreamHandle::start(client, std::nullopt);
  handle.send_chunk(std::vector<uint8_t>(100, 1));
  qb::StreamResult result = qb::finish_stream(std::move(handle), "probe");
  std::printf("stream: %s\n", result.ok() ? "ok" : result.error().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: exit_race_probe BASE STREAMS LIMIT_MS\n");
    return 2;
  }
  const qb::ApiClient client{argv[1], "0.1.67", "probe", "en", std::nullopt, "Linux"};
  const int streams = std::atoi(argv[2]);
  for (int i = 0; i < streams; ++i) {
    if (!qb::spawn_thread("probe stream", [client] { stream_once(client); })) return 3;
  }
  qb::end_process(0, std::chrono::milliseconds(std::atoi(argv[3])));
}
