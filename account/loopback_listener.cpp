#include "account/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace qb {
namespace {

using Clock = std::chrono::steady_clock;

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
    if (ready == 0 && left == 0) return false;
  }
}

}  // namespace

Expected<LoopbackListener> LoopbackListener::open() {
  Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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

Expected<std::optional<Fd>> LoopbackListener::accept_until(Deadline deadline) const {
  while (true) {
    if (!wait_for(socket_.get(), POLLIN, deadline)) return std::optional<Fd>();
    const int connection = accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) return std::optional<Fd>(Fd(connection));
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
    return fail(system_error(errno));
  }
}

std::optional<std::string> read_first_line(const Fd& connection, Deadline deadline, size_t max_bytes) {
  std::string line;
  std::array<char, 8192> piece;
  while (true) {
    if (!wait_for(connection.get(), POLLIN, deadline)) return std::nullopt;
    const ssize_t got = recv(connection.get(), piece.data(), piece.size(), MSG_DONTWAIT);
    if (got == 0) return line;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    std::string_view received(piece.data(), static_cast<size_t>(got));
    const size_t feed = received.find('\n');
    line.append(received.substr(0, feed));
    if (line.size() > max_bytes) return std::nullopt;
    if (feed != std::string_view::npos) return line;
  }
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
  if (connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EINPROGRESS) {
    wait_for(socket.get(), POLLOUT, Clock::now() + std::chrono::seconds(1));
  }
}

}  // namespace qb
