/*
 * Serves many loopback connections on one thread with non-blocking sockets and poll.
 * LoopbackListener takes connections, and LoopbackConnections keeps them in open_: next reads them
 * until one has a first line, and answer puts a connection back to be drained after its reply. A
 * connection ends when done is set or its deadline passes, and drop_finished then removes it. The
 * listener must outlive the LoopbackConnections object, which holds only a reference to it.
 */
#include "account/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace qb {
namespace {

using Clock = std::chrono::steady_clock;

// How long an answered connection is read for what its peer still sends.
constexpr std::chrono::milliseconds kLingerAfterAnswer{1000};

std::string system_error(int error) { return std::strerror(error); }

sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Milliseconds left until the deadline, for poll: 0 once it passed.
int millis_left(Deadline deadline) {
  // The cap means that a poll can end before the deadline, so callers loop and ask again: 90
  // seconds left gives 60000, a deadline already passed gives 0.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
}

// Waits until the descriptor has `events` or the deadline passed; false on the deadline.
// A failed poll counts as ready, so the caller's own call reports the error.
bool wait_for(int fd, short events, Deadline deadline) {
  while (true) {
    pollfd entry{fd, events, 0};
    const int left = millis_left(deadline);
    const int ready = poll(&entry, 1, left);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;
    // A poll without events is not yet the deadline, because its wait may have been cut at the
    // cap; only one that started with nothing left ends the loop.
    if (ready == 0 && left == 0) return false;
  }
}

}  // namespace

Expected<LoopbackListener> LoopbackListener::open() {
  Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return fail(system_error(errno));
  sockaddr_in address = loopback_address(0);
  if (bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(socket.get(), SOMAXCONN) != 0) {
    return fail(system_error(errno));
  }
  return LoopbackListener(std::move(socket));
}

Expected<uint16_t> LoopbackListener::port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(system_error(errno));
  }
  return ntohs(address.sin_port);
}

Expected<std::optional<Fd>> LoopbackListener::take_waiting() const {
  while (true) {
    // The listening socket is non-blocking, so an empty queue shows as EAGAIN instead of a wait;
    // next relies on this to take connections until none is left.
    const int connection = accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection >= 0) return std::optional<Fd>(Fd(connection));
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Fd>();
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return fail(system_error(errno));
  }
}

Expected<std::optional<FirstLine>> LoopbackConnections::next(Deadline deadline,
                                                             const std::function<bool()>& still_wanted) {
  while (Clock::now() < deadline) {
    // Dropping comes before polling so that the events match open_ by index; open_ must not change
    // until the loop below has used them.
    drop_finished();
    Expected<std::vector<short>> ready = poll_until(deadline, true);
    if (!ready) return fail(ready.error());
    for (size_t i = 0; i < open_.size(); ++i) {
      // Ready connections behind the one returned lose nothing: their bytes stay in the socket,
      // and the poll of the following call reports them again.
      if ((*ready)[i] == 0 || receive(open_[i]) != Progress::LineComplete) continue;
      FirstLine first{std::move(open_[i].fd), std::move(open_[i].line)};
      open_[i].done = true;
      return std::optional<FirstLine>(std::move(first));
    }
    if (ready->back() == 0) continue;
    while (true) {
      Expected<std::optional<Fd>> taken = listener_.take_waiting();
      if (!taken) return fail(taken.error());
      if (!*taken) break;
      // A knock arrives here as an ordinary connection. The port claim is changed before the knock
      // is sent, so this check sees the change and ends the wait.
      if (!still_wanted()) return std::optional<FirstLine>();
      hold(Connection{std::move(**taken), Clock::now() + limits_.first_line});
    }
  }
  return std::optional<FirstLine>();
}

void LoopbackConnections::answer(Fd connection, std::string_view short_answer) {
  // send_answer replaces this deadline with the linger time once the whole answer is sent;
  // otherwise it marks the connection done and it is not held.
  Connection answered{std::move(connection), Clock::now()};
  send_answer(answered, short_answer);
  if (!answered.done) hold(std::move(answered));
}

void LoopbackConnections::answer_begun_and_close(std::string_view short_answer) {
  for (Connection& connection : open_) {
    if (connection.answered) continue;
    if (connection.begun) {
      send_answer(connection, short_answer);
    } else {
      connection.done = true;
    }
  }
  drop_finished();
  while (!open_.empty()) {
    // Deadline::max() sets no limit of its own. The loop still ends, because the connections left
    // here were answered and poll_until wakes at the earliest of their linger deadlines.
    Expected<std::vector<short>> ready = poll_until(Deadline::max(), false);
    if (!ready) break;
    for (size_t i = 0; i < open_.size(); ++i) {
      if ((*ready)[i] != 0) receive(open_[i]);
    }
    drop_finished();
  }
  open_.clear();
}

LoopbackConnections::Progress LoopbackConnections::receive(Connection& connection) const {
  std::array<char, 8192> piece;
  const ssize_t got = recv(connection.fd.get(), piece.data(), piece.size(), MSG_DONTWAIT);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return Progress::Waiting;
  if (got < 0 || (got == 0 && connection.answered)) {
    connection.done = true;
    return Progress::Closed;
  }
  // An answered connection's further bytes are dropped.
  if (connection.answered) return Progress::Waiting;
  // The peer ended its sending without a line feed, so what came so far counts as the line, even
  // when it is empty.
  if (got == 0) return Progress::LineComplete;
  connection.begun = true;
  const std::string_view received(piece.data(), static_cast<size_t>(got));
  const size_t feed = received.find('\n');
  // Without a line feed the position is npos and the whole piece is appended; bytes after a line
  // feed are dropped. "GET / HTTP/1.1\r\nHost" adds "GET / HTTP/1.1\r", carriage return included.
  connection.line.append(received.substr(0, feed));
  // The cap applies even when the line feed came in this piece: with a max_line of 8192, a line of
  // 8192 bytes passes and one of 8193 closes the connection.
  if (connection.line.size() > limits_.max_line) {
    connection.done = true;
    return Progress::Closed;
  }
  return feed == std::string_view::npos ? Progress::Waiting : Progress::LineComplete;
}

void LoopbackConnections::send_answer(Connection& connection, std::string_view short_answer) const {
  const ssize_t sent =
      send(connection.fd.get(), short_answer.data(), short_answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // A partly sent answer is given up like a failed one, since the rest is not kept for a later
  // try.
  if (sent != static_cast<ssize_t>(short_answer.size())) {
    connection.done = true;
    return;
  }
  shutdown(connection.fd.get(), SHUT_WR);
  connection.answered = true;
  connection.deadline = Clock::now() + kLingerAfterAnswer;
}

void LoopbackConnections::hold(Connection connection) {
  if (open_.size() >= limits_.max_open) open_.erase(open_.begin());
  open_.push_back(std::move(connection));
}

void LoopbackConnections::drop_finished() {
  const Deadline now = Clock::now();
  std::erase_if(open_, [now](const Connection& connection) { return connection.done || connection.deadline <= now; });
}

Expected<std::vector<short>> LoopbackConnections::poll_until(Deadline deadline, bool with_listener) const {
  std::vector<pollfd> entries;
  entries.reserve(open_.size() + 1);
  for (const Connection& connection : open_) {
    entries.push_back(pollfd{connection.fd.get(), POLLIN, 0});
    deadline = std::min(deadline, connection.deadline);
  }
  if (with_listener) entries.push_back(pollfd{listener_.descriptor(), POLLIN, 0});
  while (true) {
    const int ready = poll(entries.data(), entries.size(), millis_left(deadline));
    if (ready >= 0) break;
    if (errno != EINTR) return fail(system_error(errno));
  }
  std::vector<short> events;
  events.reserve(entries.size());
  for (const pollfd& entry : entries) events.push_back(entry.revents);
  return events;
}

void answer_and_close(Fd connection, std::string_view bytes, std::chrono::milliseconds limit) {
  const Deadline deadline = Clock::now() + limit;
  while (!bytes.empty()) {
    if (!wait_for(connection.get(), POLLOUT, deadline)) return;
    const ssize_t sent = send(connection.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  // What the browser still sends after its first line is read and dropped: closing with
  // unread data would reset the connection and could cut the answer short.
  shutdown(connection.get(), SHUT_WR);
  std::array<char, 8192> rest;
  while (wait_for(connection.get(), POLLIN, std::min(deadline, Clock::now() + std::chrono::milliseconds(200))) &&
         recv(connection.get(), rest.data(), rest.size(), MSG_DONTWAIT) > 0) {
  }
}

void knock(uint16_t port) {
  Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return;
  sockaddr_in address = loopback_address(port);
  // A non-blocking connect can report EINPROGRESS; the socket becomes writable when the attempt
  // ends, and the wait for that is at most one second.
  if (connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EINPROGRESS) {
    wait_for(socket.get(), POLLOUT, Clock::now() + std::chrono::seconds(1));
  }
}

}  // namespace qb
