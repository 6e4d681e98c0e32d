#pragma once
// An unbounded multi-producer channel. The channel closes for the receiver when
// every sender is gone, and for the senders when the receiver is gone.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qb {

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  size_t senders = 1;
  bool receiver_alive = true;
  std::function<void()> on_send;  // the receiver's, called with the lock held
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Sender(const Sender& other) : core_(other.core_) { attach(); }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone (the value is dropped) or this sender is empty.
  bool send(T value) const {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return false;
      core_->items.push_back(std::move(value));
      if (core_->on_send) core_->on_send();
    }
    core_->ready.notify_one();
    return true;
  }

  explicit operator bool() const { return core_ != nullptr; }

  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      if (--core_->senders == 0 && core_->on_send) core_->on_send();
    }
    core_->ready.notify_all();
    core_.reset();
  }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    core_ = std::move(other.core_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks for the next value; none once the channel is empty and every sender is gone.
  std::optional<T> recv() {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
    return take(lock);
  }

  // The next value if one arrives before the deadline. `closed` tells why none came.
  struct Timed {
    std::optional<T> value;
    bool closed = false;
  };
  template <class Clock, class Duration>
  Timed recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait_until(lock, deadline,
                            [&] { return !core_->items.empty() || core_->senders == 0; });
    Timed result;
    result.value = take(lock);
    result.closed = !result.value && core_->senders == 0;
    return result;
  }
  template <class Rep, class Period>
  Timed recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(core_->mutex);
    return take(lock);
  }

  // For a receiver that also waits on something else: `hook` runs after every value sent
  // and when the last sender goes, with the channel's lock held, so it must be short and
  // must not use the channel. An empty hook ends the calls.
  void on_send(std::function<void()> hook) {
    std::lock_guard lock(core_->mutex);
    core_->on_send = std::move(hook);
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (core_->items.empty()) return std::nullopt;
    std::optional<T> value(std::move(core_->items.front()));
    core_->items.pop_front();
    return value;
  }
  void close() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->receiver_alive = false;
    core_->items.clear();
    core_->on_send = nullptr;
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace qb
