#pragma once
// A TCP listener on 127.0.0.1 at a port of the system's choosing, and the few socket steps
// the sign-in needs: a wait for a connection with a deadline, a bounded first line, an
// answer with a send time limit, and the short connection that wakes a waiting listener.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/fd.h"

namespace qb {

using Deadline = std::chrono::steady_clock::time_point;

class LoopbackListener {
 public:
  // The system's error text when no listener can be made.
  static Expected<LoopbackListener> open();

  // The port the system chose; the system's error text when it cannot be read back.
  Expected<uint16_t> port() const;

  // The next connection; none once the deadline passed; the system's error text when the
  // wait itself fails. Interrupted waits and connections lost before they were taken are
  // waited through.
  Expected<std::optional<Fd>> accept_until(Deadline deadline) const;

 private:
  explicit LoopbackListener(Fd socket) : socket_(std::move(socket)) {}
  Fd socket_;
};

// The connection's first line, without its line feed, or all it sent when it ended before
// one. None when the deadline passes first, the line grows past `max_bytes`, or receiving fails.
std::optional<std::string> read_first_line(const Fd& connection, Deadline deadline, size_t max_bytes);

// Sends the bytes (a peer that stops reading holds it for at most `limit`), then closes the
// connection gently, so the peer reads the whole answer. Failures are ignored.
void answer_and_close(Fd connection, std::string_view bytes, std::chrono::milliseconds limit);

// Connects to 127.0.0.1 at the port and closes at once; failures are ignored.
void knock(uint16_t port);

}  // namespace qb
