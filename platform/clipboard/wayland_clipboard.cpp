/*
 * Keeps both selections over one Wayland connection that a thread of its own serves. Calls from
 * outside become tasks: on_loop queues one, wakes the loop through an eventfd and waits for the
 * result, so once started the offers and sources are touched by that thread alone. Writing
 * publishes a source whose bytes on_send later hands to each reader on a separate thread, noting
 * complete deliveries in a log. Reading takes our own bytes directly, or gets a pipe from the loop
 * and drains it on the calling thread within the deadline.
 */
#include "platform/clipboard/wayland_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/thread.h"
#include "platform/clipboard/hand_over_log.h"
#include "platform/clipboard/png.h"
#include "wlr-data-control-unstable-v1-client.h"

namespace qb::clipboard {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

// Best first: a read takes the first of these that the owner offers, and a text write offers them
// all with the same bytes.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT",
                                      "STRING"};
constexpr char kPng[] = "image/png";
constexpr char kNoAnswer[] = "the clipboard owner did not answer in time";

// Writes the whole buffer to a reader, then closes the descriptor and notes the hand-over
// when there is a log. Runs on a thread of its own so that a slow reader never holds the
// event loop.
void send_all(int fd, Bytes data, std::shared_ptr<HandOverLog> hand_overs) {
  // Taken before the thread starts, because the log sorts readers by when they asked, not by when
  // they were served.
  auto asked_at = HandOverLog::Clock::now();
  spawn_thread("clipboard send", [fd, data, hand_overs, asked_at] {
    // The write loop needs a blocking descriptor: on a full non-blocking pipe write fails with
    // EAGAIN, which would end the loop with the data cut short.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    size_t done = 0;
    while (done < data->size()) {
      ssize_t n = ::write(fd, data->data() + done, data->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    // A reader that stopped early is not counted; empty data counts, as 0 of 0 bytes are done. The
    // shared pointer keeps the log alive if the layer is destroyed while this thread still writes.
    if (hand_overs && done == data->size()) hand_overs->add(asked_at);
  });
}

class WaylandClipboard final : public ClipboardLayer {
 public:
  ~WaylandClipboard() override;
  Outcome start();

  Expected<std::string> read_text(Selection selection, Deadline deadline) override;
  Expected<RgbaImage> read_image(Selection selection, Deadline deadline) override;
  Outcome write_text(Selection selection, std::string_view text, bool hide_from_history) override;
  Outcome write_image(Selection selection, const RgbaImage& image) override;
  Outcome clear(Selection selection) override;
  bool holds_own_write(Selection selection) override;
  size_t hand_overs_asked(HandOverLog::Clock::time_point from, HandOverLog::Clock::time_point until) override {
    return hand_overs_->count_asked(from, until);
  }
  bool wait_for_hand_overs(HandOverLog::Clock::time_point since, size_t count, Deadline deadline) override {
    return hand_overs_->wait_for(since, count, deadline);
  }

 private:
  // What we serve on one selection.
  struct Source {
    // Null when we hold nothing on the selection, which is what holds_own_write and start_read
    // test.
    zwlr_data_control_source_v1* source = nullptr;
    std::vector<std::pair<std::string, Bytes>> formats;
  };
  // What one offer (another client's, or our own offered back) carries.
  struct Offer {
    std::vector<std::string> types;
  };
  // A read: the bytes at once (our own data), a pipe to read until its end, or a failure.
  struct Pending {
    std::optional<std::vector<uint8_t>> bytes;
    int fd = -1;
    std::string error;
  };

  template <class R>
  R on_loop(std::function<R()> task);
  void loop();
  Outcome set(Selection selection, std::vector<std::pair<std::string, Bytes>> formats);
  void drop_source(int index);
  void forget_offer(zwlr_data_control_offer_v1* offer);
  Pending start_read(Selection selection, const std::vector<std::string>& wanted);
  Expected<std::vector<uint8_t>> read(Selection selection, const std::vector<std::string>& wanted,
                                      Deadline deadline);

  // Protocol callbacks; `data` is the layer.
 public:
  static void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                        uint32_t version);
  static void on_global_remove(void*, wl_registry*, uint32_t) {}
  static void on_data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer);
  static void on_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer);
  static void on_primary(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer);
  static void on_finished(void* data, zwlr_data_control_device_v1*);
  static void on_offer_type(void* data, zwlr_data_control_offer_v1* offer, const char* type);
  static void on_send(void* data, zwlr_data_control_source_v1* source, const char* type, int32_t fd);
  static void on_cancelled(void* data, zwlr_data_control_source_v1* source);

 private:

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_data_control_manager_v1* manager_ = nullptr;
  zwlr_data_control_device_v1* device_ = nullptr;
  // 1 or 2 once the manager is bound; the primary selection needs 2.
  uint32_t manager_version_ = 0;
  // An eventfd that makes poll in loop return when a task is queued or the layer is stopping.
  int wake_fd_ = -1;
  Thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;

  // Event-loop state.
  Source sources_[2];
  // Offers announced and not yet replaced, with the types named for each so far.
  std::map<zwlr_data_control_offer_v1*, Offer> offers_;
  // Slot 0 is the clipboard, slot 1 the primary selection; null means nothing is selected there.
  // selection_index has to agree with this, since start_read picks the slot by it.
  zwlr_data_control_offer_v1* current_[2] = {nullptr, nullptr};
  // Shared with the threads that send our data.
  std::shared_ptr<HandOverLog> hand_overs_ = std::make_shared<HandOverLog>();
};

const wl_registry_listener kRegistryListener = {WaylandClipboard::on_global, WaylandClipboard::on_global_remove};
// Filled by position in the protocol's event order, so finished comes before the primary
// selection.
const zwlr_data_control_device_v1_listener kDeviceListener = {
    WaylandClipboard::on_data_offer, WaylandClipboard::on_selection, WaylandClipboard::on_finished,
    WaylandClipboard::on_primary};
const zwlr_data_control_offer_v1_listener kOfferListener = {WaylandClipboard::on_offer_type};
const zwlr_data_control_source_v1_listener kSourceListener = {WaylandClipboard::on_send,
                                                              WaylandClipboard::on_cancelled};

void WaylandClipboard::on_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                                 uint32_t version) {
  auto* self = static_cast<WaylandClipboard*>(data);
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat_) {
    self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
    // Never bind above 2, the newest version handled here: an offer of 1 gives 1, an offer of 3
    // gives 2.
    self->manager_version_ = std::min(version, 2u);
    self->manager_ = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, self->manager_version_));
  }
}

void WaylandClipboard::on_data_offer(void* data, zwlr_data_control_device_v1*,
                                     zwlr_data_control_offer_v1* offer) {
  auto* self = static_cast<WaylandClipboard*>(data);
  // The compositor announces an offer, then its types, then which selection it belongs to, so the
  // entry and its listener must exist before the types arrive.
  self->offers_[offer] = Offer{};
  zwlr_data_control_offer_v1_add_listener(offer, &kOfferListener, self);
}

void WaylandClipboard::on_offer_type(void* data, zwlr_data_control_offer_v1* offer, const char* type) {
  auto* self = static_cast<WaylandClipboard*>(data);
  self->offers_[offer].types.emplace_back(type);
}

// Destroys a replaced offer unless either slot still points to it. Callers must have put the new
// offer into the slot first, or the old one would still look current and stay.
void WaylandClipboard::forget_offer(zwlr_data_control_offer_v1* offer) {
  if (!offer || offer == current_[0] || offer == current_[1]) return;
  offers_.erase(offer);
  zwlr_data_control_offer_v1_destroy(offer);
}

void WaylandClipboard::on_selection(void* data, zwlr_data_control_device_v1*,
                                    zwlr_data_control_offer_v1* offer) {
  auto* self = static_cast<WaylandClipboard*>(data);
  zwlr_data_control_offer_v1* old = std::exchange(self->current_[0], offer);
  if (old != offer) self->forget_offer(old);
}

void WaylandClipboard::on_primary(void* data, zwlr_data_control_device_v1*,
                                  zwlr_data_control_offer_v1* offer) {
  auto* self = static_cast<WaylandClipboard*>(data);
  zwlr_data_control_offer_v1* old = std::exchange(self->current_[1], offer);
  if (old != offer) self->forget_offer(old);
}

void WaylandClipboard::on_finished(void* data, zwlr_data_control_device_v1*) {
  auto* self = static_cast<WaylandClipboard*>(data);
  // No further calls may go through the device; set looks for the null and fails.
  zwlr_data_control_device_v1_destroy(self->device_);
  self->device_ = nullptr;
}

// An unknown source or type falls through to the close, which gives the reader an empty result.
void WaylandClipboard::on_send(void* data, zwlr_data_control_source_v1* source, const char* type, int32_t fd) {
  auto* self = static_cast<WaylandClipboard*>(data);
  for (const Source& own : self->sources_) {
    if (own.source != source) continue;
    for (const auto& [format, bytes] : own.formats) {
      if (format == type) {
        // The history hint is served without the log, as fetching it does not mean the reader took
        // the contents.
        send_all(fd, bytes, format == kHistoryHintFormat ? nullptr : self->hand_overs_);
        return;
      }
    }
  }
  ::close(fd);
}

// The source no longer serves a selection, for instance because another client took it: the slot
// is emptied so that reads go back to the offers, and the source, still ours to destroy, is freed.
void WaylandClipboard::on_cancelled(void* data, zwlr_data_control_source_v1* source) {
  auto* self = static_cast<WaylandClipboard*>(data);
  for (int i = 0; i < 2; ++i) {
    if (self->sources_[i].source == source) {
      self->sources_[i].source = nullptr;
      self->sources_[i].formats.clear();
    }
  }
  zwlr_data_control_source_v1_destroy(source);
}

Outcome WaylandClipboard::start() {
  display_ = wl_display_connect(nullptr);
  if (!display_) return fail("cannot connect to the Wayland display");
  registry_ = wl_display_get_registry(display_);
  wl_registry_add_listener(registry_, &kRegistryListener, this);
  // After this round trip the globals have been announced, so a missing manager or seat is final.
  wl_display_roundtrip(display_);
  if (!manager_) return fail("the compositor offers no clipboard-manager protocol");
  if (!seat_) return fail("the compositor offers no seat");
  device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
  zwlr_data_control_device_v1_add_listener(device_, &kDeviceListener, this);
  // Brings in the selections that exist already, so that a read straight after start finds them.
  wl_display_roundtrip(display_);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
  thread_ = Thread("clipboard", [this] { loop(); });
  if (!thread_.started()) return fail("cannot start the clipboard thread");
  return {};
}

WaylandClipboard::~WaylandClipboard() {
  if (thread_.started()) {
    // The flag is set before the wake, so the woken loop sees it; the connection goes only after
    // the join, because the loop uses it to the end.
    stopping_ = true;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  tasks_.clear();
  if (display_) wl_display_disconnect(display_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// The task may capture the caller's locals by reference, since the caller blocks here until it has
// run. Never call this from the loop thread: it would wait for itself.
template <class R>
R WaylandClipboard::on_loop(std::function<R()> task) {
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  {
    std::lock_guard lock(tasks_mutex_);
    tasks_.push_back([promise, task = std::move(task)] { promise->set_value(task()); });
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  return future.get();
}

// Each round runs queued tasks, sends what they wrote, then sleeps until the compositor or the
// eventfd has something. A successful wl_display_prepare_read must be followed by either a read or
// a cancel, which is why each way on from poll does one of them.
void WaylandClipboard::loop() {
  int fd = wl_display_get_fd(display_);
  while (!stopping_) {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(tasks_mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
    while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
    wl_display_flush(display_);
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) {
      wl_display_cancel_read(display_);
      break;
    }
    if (fds[0].revents & POLLIN) {
      // This only queues the events; the dispatch at the end of the round calls the callbacks.
      if (wl_display_read_events(display_) < 0) break;
    } else {
      wl_display_cancel_read(display_);
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) break;
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      // Resets the counter; left above zero it would make poll return at once for ever.
      [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
    }
    if (wl_display_dispatch_pending(display_) < 0) break;
  }
}

// Replaces what we offer on a selection; an empty list leaves the source null, which clears the
// selection whoever owns it.
Outcome WaylandClipboard::set(Selection selection, std::vector<std::pair<std::string, Bytes>> formats) {
  return on_loop<Outcome>([&]() -> Outcome {
    if (!device_) return fail("the compositor ended the clipboard device");
    if (selection == Selection::Primary && manager_version_ < 2) {
      return fail("the compositor offers no primary selection");
    }
    int index = selection_index(selection);
    drop_source(index);
    zwlr_data_control_source_v1* source = nullptr;
    if (!formats.empty()) {
      source = zwlr_data_control_manager_v1_create_data_source(manager_);
      zwlr_data_control_source_v1_add_listener(source, &kSourceListener, this);
      for (const auto& format : formats) zwlr_data_control_source_v1_offer(source, format.first.c_str());
      // Stored before the selection is set, because a reader's request may already be handled in
      // the round trip below.
      sources_[index] = Source{source, std::move(formats)};
    }
    if (selection == Selection::Clipboard) {
      zwlr_data_control_device_v1_set_selection(device_, source);
    } else {
      zwlr_data_control_device_v1_set_primary_selection(device_, source);
    }
    wl_display_roundtrip(display_);
    return {};
  });
}

void WaylandClipboard::drop_source(int index) {
  if (sources_[index].source) zwlr_data_control_source_v1_destroy(sources_[index].source);
  sources_[index] = Source{};
}

WaylandClipboard::Pending WaylandClipboard::start_read(Selection selection,
                                                       const std::vector<std::string>& wanted) {
  return on_loop<Pending>([&]() -> Pending {
    wl_display_roundtrip(display_);
    int index = selection_index(selection);
    // Our own data is answered without a trip through the compositor.
    if (sources_[index].source) {
      for (const std::string& type : wanted) {
        for (const auto& [format, bytes] : sources_[index].formats) {
          if (format == type) return Pending{*bytes, -1, ""};
        }
      }
      return Pending{std::nullopt, -1, "the clipboard does not offer this format"};
    }
    zwlr_data_control_offer_v1* offer = current_[index];
    if (!offer) return Pending{std::nullopt, -1, "the clipboard is empty"};
    const auto& types = offers_[offer].types;
    for (const std::string& type : wanted) {
      // The order of wanted decides, not the order of the offer.
      if (std::find(types.begin(), types.end(), type) == types.end()) continue;
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) return Pending{std::nullopt, -1, std::strerror(errno)};
      // Our copy of the write end is closed right after: the pipe reaches its end only when no
      // writer is left.
      zwlr_data_control_offer_v1_receive(offer, type.c_str(), fds[1]);
      wl_display_flush(display_);
      ::close(fds[1]);
      return Pending{std::nullopt, fds[0], ""};
    }
    return Pending{std::nullopt, -1, "the clipboard does not offer this format"};
  });
}

// Drains the pipe on the calling thread, so that a slow owner holds up this caller and not the
// loop.
Expected<std::vector<uint8_t>> WaylandClipboard::read(Selection selection,
                                                      const std::vector<std::string>& wanted,
                                                      Deadline deadline) {
  if (Clock::now() >= deadline) return fail(kNoAnswer);
  Pending pending = start_read(selection, wanted);
  if (pending.bytes) return std::move(*pending.bytes);
  if (pending.fd < 0) return fail(pending.error);
  std::vector<uint8_t> data;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd fd{pending.fd, POLLIN, 0};
    // The time was rounded up, so 0.3 ms left still waits 1 ms; at zero or less the read times out
    // without polling.
    int ready = left > 0 ? poll(&fd, 1, static_cast<int>(std::min<long long>(left, INT_MAX))) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::close(pending.fd);
      return fail(kNoAnswer);
    }
    uint8_t chunk[65536];
    ssize_t n = ::read(pending.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.insert(data.end(), chunk, chunk + n);
    // Checked after each chunk, so at most 65536 bytes beyond the limit are ever held.
    if (data.size() > kMaxReadBytes) {
      ::close(pending.fd);
      return fail("the clipboard contents are too large");
    }
  }
  ::close(pending.fd);
  return data;
}

// Offers name their types: only one of the text types is read as text.
Expected<std::string> WaylandClipboard::read_text(Selection selection, Deadline deadline) {
  auto bytes =
      read(selection, std::vector<std::string>(std::begin(kTextTypes), std::end(kTextTypes)), deadline);
  if (!bytes) return fail(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

Expected<RgbaImage> WaylandClipboard::read_image(Selection selection, Deadline deadline) {
  auto bytes = read(selection, {kPng}, deadline);
  if (!bytes) return fail(bytes.error());
  return decode_png(*bytes);
}

// The text types share one buffer; the hint adds one more format with bytes of its own.
Outcome WaylandClipboard::write_text(Selection selection, std::string_view text, bool hide_from_history) {
  auto utf8 = std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end());
  std::vector<std::pair<std::string, Bytes>> formats;
  for (const char* type : kTextTypes) formats.emplace_back(type, utf8);
  if (hide_from_history) {
    formats.emplace_back(kHistoryHintFormat, std::make_shared<const std::vector<uint8_t>>(
                                           std::initializer_list<uint8_t>{'s', 'e', 'c', 'r', 'e', 't'}));
  }
  return set(selection, std::move(formats));
}

Outcome WaylandClipboard::write_image(Selection selection, const RgbaImage& image) {
  // Encoded before the selection is touched, so a failure leaves the old contents in place.
  auto png = encode_png(image);
  if (!png) return fail(png.error());
  return set(selection, {{kPng, std::make_shared<const std::vector<uint8_t>>(std::move(*png))}});
}

Outcome WaylandClipboard::clear(Selection selection) { return set(selection, {}); }

bool WaylandClipboard::holds_own_write(Selection selection) {
  return on_loop<bool>([&] {
    wl_display_roundtrip(display_);  // a cancellation on its way is taken in first
    return sources_[selection_index(selection)].source != nullptr;
  });
}

}  // namespace

Expected<std::unique_ptr<ClipboardLayer>> open_wayland_clipboard() {
  auto layer = std::make_unique<WaylandClipboard>();
  // On failure the layer's destructor releases whatever start had opened.
  if (Outcome started = layer->start(); !started) return fail(started.error());
  return std::unique_ptr<ClipboardLayer>(std::move(layer));
}

}  // namespace qb::clipboard
