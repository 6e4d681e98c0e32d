#pragma once
// A TCP listener on 127.0.0.1 at a port of the system's choosing, its connections served
// side by side until one brings a whole first line, an answer with a send time limit, and
// the short connection that wakes a waiting listener.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  int descriptor() const { return socket_.get(); }

  // A connection waiting to be taken (non-blocking, closed on exec); none when none waits;
  // the system's error text when taking one fails. Connections lost before they were taken
  // are passed over.
  Expected<std::optional<Fd>> take_waiting() const;

 private:
  explicit LoopbackListener(Fd socket) : socket_(std::move(socket)) {}
  Fd socket_;
};

// A connection whose first line came in: the line without its line feed, or all the
// connection sent when it ended before one.
struct FirstLine {
  Fd connection;
  std::string line;
};

// The listener's connections, served side by side in one poll loop on the caller's thread,
// so a connection that stays silent or trickles its line never holds up another. Each has
// one deadline for its whole first line and a cap on its length; at most `max_open` are
// held, and the oldest gives way to a newcomer.
class LoopbackConnections {
 public:
  struct Limits {
    std::chrono::milliseconds first_line;
    size_t max_line;
    size_t max_open;
  };
  LoopbackConnections(const LoopbackListener& listener, Limits limits) : listener_(listener), limits_(limits) {}

  // The next connection whose first line is complete. None once the deadline passed, or as
  // soon as `still_wanted`, asked at each new connection, says no; the system's error text
  // when waiting fails. Connections past their deadline or their cap, or whose receiving
  // fails, are closed unanswered.
  Expected<std::optional<FirstLine>> next(Deadline deadline, const std::function<bool()>& still_wanted);

  // Sends a short answer (it fits the empty send buffer of a fresh connection, so nothing
  // waits), closes the sending side, and reads what the peer still sends until it closes or
  // a moment passed, while the other connections are served: closing with unread data would
  // reset the connection and could cut the answer short.
  void answer(Fd connection, std::string_view short_answer);

  // Ends the serving: every connection that has begun its first line is given the short
  // answer (its request cannot be carried out any more), the silent ones are closed, and
  // this returns once the answered peers closed or a moment passed.
  void answer_begun_and_close(std::string_view short_answer);

 private:
  struct Connection {
    Fd fd;
    Deadline deadline;
    std::string line;
    bool begun = false;
    bool answered = false;
    bool done = false;  // to be closed, or handed to the caller
  };
  enum class Progress { Waiting, LineComplete, Closed };

  Progress receive(Connection& connection) const;
  void send_answer(Connection& connection, std::string_view short_answer) const;
  // Holds one more connection, letting the oldest go at the cap.
  void hold(Connection connection);
  // Closes the connections that are done or past their deadline.
  void drop_finished();
  // Waits until a connection (or, with `with_listener`, the listener) is ready or the
  // deadline (or the earliest connection deadline) passed. The events of each connection in
  // order, the listener's last; the system's error text when polling fails.
  Expected<std::vector<short>> poll_until(Deadline deadline, bool with_listener) const;

  const LoopbackListener& listener_;
  Limits limits_;
  std::vector<Connection> open_;  // oldest first
};

// Sends the bytes (a peer that stops reading holds it for at most `limit`), then closes the
// connection gently, so the peer reads the whole answer. Failures are ignored.
void answer_and_close(Fd connection, std::string_view bytes, std::chrono::milliseconds limit);

// Connects to 127.0.0.1 at the port and closes at once; failures are ignored.
void knock(uint16_t port);

}  // namespace qb
