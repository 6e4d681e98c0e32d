/*
 * Serves and reads the X11 selections over one connection that an event thread uses alone until it
 * is joined. Public calls post tasks to it and wait on a future. A write takes ownership with a
 * server timestamp and stores the formats, which answer_request later gives to requestors, in one
 * property or in INCR pieces driven by their deletions. A read is a conversion: one runs at a
 * time, others queue, and finish_conversion completes one and starts the next. Deadlines of the
 * running conversion and of idle transfers set the poll timeout and are enforced in expire.
 */
#include "platform/clipboard/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/immortal.h"
#include "base/thread.h"
#include "platform/clipboard/hand_over_log.h"
#include "platform/clipboard/png.h"
#include "platform/x11_errors/x11_errors.h"

namespace qb::clipboard {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

// A requestor that stops taking the pieces of a large transfer is dropped after this long.
constexpr std::chrono::seconds kTransferIdle{5};
// Also a signal: read_text compares against this text to tell a refused format, after which it
// tries others, from failures that end the read.
constexpr char kNotOffered[] = "the clipboard does not offer this format";
constexpr char kNoText[] = "the clipboard holds no text";

constexpr const char* kAtomNames[] = {
    "CLIPBOARD", "TARGETS", "TIMESTAMP", "UTF8_STRING", "TEXT", "text/plain;charset=utf-8", "text/plain",
    "image/png", "INCR",    kHistoryHintFormat, "_QB_SELECTION", "_QB_TIMESTAMP",
};
// Indexes into atoms_, which XInternAtoms fills in the order of kAtomNames: both lists must change
// together, and kAtomCount has to stay last to give their length.
enum AtomIndex {
  kClipboard, kTargets, kTimestamp, kUtf8String, kText, kTextPlainUtf8, kTextPlain,
  kImagePng, kIncr, kHistoryHint, kReadProperty, kTimestampProperty, kAtomCount
};

// What came back from one conversion: the property's type, format and bytes. Format-32
// items are stored as 32-bit values in native order.
struct Property {
  // None until an answer sets it; text_of relies on the type the owner gave, not on the one asked
  // for.
  Atom type = None;
  int format = 8;
  std::vector<uint8_t> bytes;
};

// Bytes below 0x80 stay as they are, others become two: 0xE9 gives 0xC3 0xA9. No input can fail,
// since each byte stands for the character of the same number.
std::string latin1_to_utf8(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Latin-1 for the legacy STRING target; characters outside it become "?".
std::vector<uint8_t> utf8_to_latin1(std::string_view text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<uint8_t>(text[i]);
    // Length by lead byte; a stray continuation byte counts as 1 and is passed through.
    int length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // Lead bytes up to 0xC3 reach U+00FF at most: C3 A9 gives E9, while C4 80 and the three bytes
    // E2 82 AC each give one question mark.
    if (length == 2 && i + 1 < text.size() && c <= 0xC3) {
      out.push_back(static_cast<uint8_t>(((c & 0x1F) << 6) | (static_cast<uint8_t>(text[i + 1]) & 0x3F)));
    } else {
      out.push_back(length == 1 ? c : '?');
    }
    // A sequence cut off at the end must not step past it: a lone C3 as the last byte gives a
    // question mark and advances by 1.
    i += std::min(static_cast<size_t>(length), text.size() - i);
  }
  return out;
}

class X11Clipboard final : public ClipboardLayer {
 public:
  X11Clipboard(Display* display, int wake_fd) : display_(display), wake_fd_(wake_fd) {}
  ~X11Clipboard() override;

  Outcome start();

  Expected<std::string> read_text(Selection selection, Deadline deadline) override;
  Expected<RgbaImage> read_image(Selection selection, Deadline deadline) override;
  Outcome write_text(Selection selection, std::string_view text, bool hide_from_history) override;
  Outcome write_image(Selection selection, const RgbaImage& image) override;
  Outcome clear(Selection selection) override;
  bool holds_own_write(Selection selection) override;
  size_t hand_overs_asked(Clock::time_point from, Clock::time_point until) override {
    return hand_overs_.count_asked(from, until);
  }
  bool wait_for_hand_overs(Clock::time_point since, size_t count, Deadline deadline) override {
    return hand_overs_.wait_for(since, count, deadline);
  }

 private:
  // What we serve on one selection.
  struct Offer {
    std::vector<std::pair<Atom, Bytes>> formats;  // target, data; in order of preference
    Time since = CurrentTime;                       // when we became the owner
    // While false, requests for the selection are refused and its formats are not used for reads.
    bool held = false;
  };
  // One large answer sent in pieces (the INCR protocol).
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    Bytes data;
    // Bytes already written; equal to the size once only the closing empty piece is left.
    size_t offset;
    Clock::time_point idle_deadline;
    Clock::time_point asked_at;  // when the request came
  };
  // The one conversion under way; others wait in `queued_`.
  struct Conversion {
    Atom selection;
    Atom target;
    Deadline deadline;
    std::function<void(Expected<Property>)> done;
    // Set once the owner has answered with INCR; until then on_read_property ignores property
    // changes.
    bool incremental = false;
    Property property;
  };

  // Runs `task` on the event thread and waits for its result.
  template <class R>
  R on_loop(std::function<R()> task);
  void post(std::function<void()> task);
  void loop();
  void handle(XEvent& event);
  void serve(const XSelectionRequestEvent& request);
  bool carries_content(Atom target) const;
  bool sending_in_pieces(Window requestor, Atom property) const;
  bool answer_request(const XSelectionRequestEvent& request, Atom property, Clock::time_point asked_at);
  void continue_transfer(const XPropertyEvent& event);
  void on_owner_change(Atom selection, Window owner, Time when);
  void begin_conversion(Conversion conversion);
  void on_selection_notify(const XSelectionEvent& event);
  void on_read_property(const XPropertyEvent& event);
  void finish_conversion(Expected<Property> result);
  void expire(Clock::time_point now);
  std::optional<Clock::time_point> next_deadline() const;
  Time server_time();
  Outcome take_ownership(Selection selection, Offer offer);
  Expected<Property> convert(Selection selection, Atom target, Deadline deadline);
  Expected<std::vector<Atom>> targets(Selection selection, Deadline deadline);
  std::optional<std::string> text_of(const Property& answer) const;
  Atom selection_atom(Selection selection) const {
    return selection == Selection::Clipboard ? atoms_[kClipboard] : XA_PRIMARY;
  }
  // Slot 0 is the clipboard and slot 1 the primary selection, as the index into hung_owner_
  // assumes too; selection_index has to agree. Null for any other selection.
  Offer* offer_for(Atom selection) {
    if (selection == atoms_[kClipboard]) return &offers_[0];
    if (selection == XA_PRIMARY) return &offers_[1];
    return nullptr;
  }

  Display* display_;
  int wake_fd_;
  Window window_ = None;
  Atom atoms_[kAtomCount] = {};
  // First XFixes event number, or -1 when the server lacks the extension and ownership changes
  // show only through SelectionClear.
  int fixes_event_base_ = -1;
  // Largest number of data bytes put into one property write; longer answers go in pieces.
  size_t max_piece_ = 0;
  Thread thread_;
  std::atomic<bool> stopping_{false};

  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;

  // Event-thread state.
  Offer offers_[2];
  std::vector<Transfer> transfers_;
  std::optional<Conversion> conversion_;
  std::deque<Conversion> queued_;
  // The owner that let a read run out of time, per selection: later reads while it still
  // owns the selection fail at once instead of waiting again.
  Window hung_owner_[2] = {None, None};
  HandOverLog hand_overs_;
};

Expected<std::unique_ptr<ClipboardLayer>> open_display(const char* display_name) {
  Display* display = XOpenDisplay(display_name);
  if (!display) {
    const char* name = display_name ? display_name : XDisplayName(nullptr);
    return fail(std::string("cannot open the X display \"") + (name ? name : "") + "\"");
  }
  fcntl(ConnectionNumber(display), F_SETFD, FD_CLOEXEC);
  int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    XCloseDisplay(display);
    return fail(std::string("eventfd: ") + std::strerror(errno));
  }
  auto layer = std::make_unique<X11Clipboard>(display, wake_fd);
  if (Outcome started = layer->start(); !started) return fail(started.error());
  return std::unique_ptr<ClipboardLayer>(std::move(layer));
}

Outcome X11Clipboard::start() {
  // Replies go to windows of other programs, which can vanish at any moment; Xlib's default
  // handler ends the process on such an error.
  x11::ignore_errors_of(display_);
  XInternAtoms(display_, const_cast<char**>(kAtomNames), kAtomCount, False, atoms_);
  // Never mapped: it only gives us an identity as owner and a place for properties.
  // PropertyChangeMask brings the notices that server_time and incremental reads wait for.
  window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(display_, window_, PropertyChangeMask);
  int error_base = 0;
  if (XFixesQueryExtension(display_, &fixes_event_base_, &error_base)) {
    for (Atom selection : {atoms_[kClipboard], XA_PRIMARY}) {
      XFixesSelectSelectionInput(display_, DefaultRootWindow(display_), selection,
                                 XFixesSetSelectionOwnerNotifyMask |
                                     XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    }
  } else {
    fixes_event_base_ = -1;
  }
  long max_request = XExtendedMaxRequestSize(display_);
  if (max_request == 0) max_request = XMaxRequestSize(display_);
  // Request sizes are in units of 4 bytes, and 256 bytes are left for the request itself: 65535
  // units give 262140 - 256 = 261884 bytes, while far larger limits are capped at 262144.
  max_piece_ = std::min<size_t>(static_cast<size_t>(max_request) * 4 - 256, 256u << 10);
  XFlush(display_);
  // Started last, because the atoms and max_piece_ are read without a lock once the thread runs.
  thread_ = Thread("clipboard", [this] { loop(); });
  if (!thread_.started()) return fail("cannot start the clipboard thread");
  return {};
}

// The thread must be joined before the display is touched here, since the loop uses it until then.
// Errors stay ignored until the connection is closed, as closing may still bring some in.
X11Clipboard::~X11Clipboard() {
  stopping_ = true;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  thread_.join();
  // Callers still waiting get their failure from the broken promises of dropped tasks.
  tasks_.clear();
  if (window_ != None) XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
  x11::stop_ignoring_errors_of(display_);
  ::close(wake_fd_);
}

// The task is queued before the wake is written, so the woken loop is sure to find it. Several
// wakes may merge into one, which does no harm because a round takes the whole queue.
void X11Clipboard::post(std::function<void()> task) {
  {
    std::lock_guard lock(tasks_mutex_);
    tasks_.push_back(std::move(task));
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

// Blocks the caller, so tasks may use its locals by reference. Called from the event thread itself
// it would never return.
template <class R>
R X11Clipboard::on_loop(std::function<R()> task) {
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  post([promise, task = std::move(task)] { promise->set_value(task()); });
  return future.get();
}

// A round handles the events at hand, runs the tasks, ends what has run out of time and then
// sleeps until the connection, the eventfd or the nearest deadline calls.
void X11Clipboard::loop() {
  int fd = ConnectionNumber(display_);
  while (!stopping_) {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      handle(event);
    }
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(tasks_mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
    expire(Clock::now());
    XFlush(display_);
    // Tasks that talk to the server can pull events into Xlib's own queue, where poll on the
    // socket cannot see them; sleeping now would leave them lying.
    if (XPending(display_) > 0) continue;
    {
      std::lock_guard lock(tasks_mutex_);
      if (!tasks_.empty()) continue;
    }
    int timeout = -1;
    if (auto deadline = next_deadline()) {
      // Rounded up: 0.4 ms left sleeps 1 ms, where rounding down would give 0 and spin until the
      // deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) break;
  }
  // The display is gone or we are stopping: fail what still waits.
  if (conversion_) finish_conversion(fail("the clipboard connection closed"));
  for (auto& waiting : queued_) waiting.done(fail("the clipboard connection closed"));
  queued_.clear();
}

void X11Clipboard::handle(XEvent& event) {
  switch (event.type) {
    case SelectionRequest:
      serve(event.xselectionrequest);
      return;
    case SelectionNotify:
      on_selection_notify(event.xselection);
      return;
    case SelectionClear:
      on_owner_change(event.xselectionclear.selection, None, event.xselectionclear.time);
      return;
    case PropertyNotify:
      // Changes on our own window belong to reads, those on other windows to answers we are
      // sending in pieces.
      if (event.xproperty.window == window_) {
        on_read_property(event.xproperty);
      } else {
        continue_transfer(event.xproperty);
      }
      return;
    default:
      break;
  }
  if (fixes_event_base_ >= 0 && event.type == fixes_event_base_ + XFixesSelectionNotify) {
    const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    on_owner_change(notify.selection, notify.owner, notify.selection_timestamp);
  }
}

// A change of owner lifts the mark on a hung one. Our offer is dropped only if someone else took
// over: a notice naming window_ is our own, and one dated 1500 is ignored when we took ownership
// again at 2000.
void X11Clipboard::on_owner_change(Atom selection, Window owner, Time when) {
  if (selection == atoms_[kClipboard] || selection == XA_PRIMARY) {
    hung_owner_[selection == XA_PRIMARY] = None;
  }
  Offer* offer = offer_for(selection);
  if (!offer || !offer->held || owner == window_) return;
  // A notice about an ownership change from before our own is stale.
  if (when != CurrentTime && offer->since != CurrentTime && when < offer->since) return;
  *offer = Offer{};
}

// Answers one request: the data goes into the requestor's property first, then SelectionNotify
// says so; property None in the reply means refused.
void X11Clipboard::serve(const XSelectionRequestEvent& request) {
  // Clients from before ICCCM 2 leave the property empty: the target names it then.
  Atom property = request.property == None ? request.target : request.property;
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = display_;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  const Clock::time_point asked_at = Clock::now();
  bool answered = answer_request(request, property, asked_at);
  reply.property = answered ? property : None;
  XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  // A large answer is handed over when its last piece has gone.
  if (answered && carries_content(request.target) && !sending_in_pieces(request.requestor, property)) {
    // Sent out before it is logged, so nobody waiting on the log acts while the answer still sits
    // in Xlib's buffer.
    XFlush(display_);
    hand_overs_.add(asked_at);
  }
}

// A text or a picture, not the list of formats, the time stamp or the history hint.
bool X11Clipboard::carries_content(Atom target) const {
  return target != atoms_[kTargets] && target != atoms_[kTimestamp] && target != atoms_[kHistoryHint];
}

// Looks for the entry that answer_request adds for a large answer, so it must run after it.
bool X11Clipboard::sending_in_pieces(Window requestor, Atom property) const {
  return std::any_of(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
    return t.requestor == requestor && t.property == property;
  });
}

// Writes the answer and returns whether it did; the caller sends the notice. For a large answer
// the property events are selected before INCR is written, or a quick requestor's deletion could
// be missed and the transfer would stall.
bool X11Clipboard::answer_request(const XSelectionRequestEvent& request, Atom property,
                                  Clock::time_point asked_at) {
  Offer* offer = offer_for(request.selection);
  if (!offer || !offer->held || request.owner != window_) return false;
  // A request dated before our ownership was meant for the previous owner.
  if (request.time != CurrentTime && request.time < offer->since) return false;
  if (request.target == atoms_[kTargets]) {
    // Xlib takes format-32 data as longs, also where a long has 64 bits.
    std::vector<long> list = {static_cast<long>(atoms_[kTargets]),
                              static_cast<long>(atoms_[kTimestamp])};
    for (const auto& [target, data] : offer->formats) list.push_back(static_cast<long>(target));
    XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
    return true;
  }
  if (request.target == atoms_[kTimestamp]) {
    long since = static_cast<long>(offer->since);
    XChangeProperty(display_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&since), 1);
    return true;
  }
  auto found = std::find_if(offer->formats.begin(), offer->formats.end(),
                            [&](const auto& format) { return format.first == request.target; });
  if (found == offer->formats.end()) return false;
  // TEXT is answered with the UTF-8 form it stands for.
  Atom type = request.target == atoms_[kText] ? atoms_[kUtf8String] : request.target;
  const Bytes& data = found->second;
  if (data->size() <= max_piece_) {
    XChangeProperty(display_, request.requestor, property, type, 8, PropModeReplace, data->data(),
                    static_cast<int>(data->size()));
    return true;
  }
  // Too large for one request: announce the size and hand it over piece by piece as the
  // requestor deletes each one.
  XSelectInput(display_, request.requestor, PropertyChangeMask);
  long size = static_cast<long>(data->size());
  XChangeProperty(display_, request.requestor, property, atoms_[kIncr], 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&size), 1);
  // No data is sent yet: the requestor's deletion of the announcement brings the first piece.
  transfers_.push_back({request.requestor, property, type, data, 0, asked_at + kTransferIdle, asked_at});
  return true;
}

// Each deletion by the requestor brings the next piece. With 600000 bytes and pieces of 262144,
// four deletions bring 262144, 262144, 75712 and 0 bytes, and only after the empty one is the
// hand-over logged.
void X11Clipboard::continue_transfer(const XPropertyEvent& event) {
  if (event.state != PropertyDelete) return;
  auto transfer = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
    return t.requestor == event.window && t.property == event.atom;
  });
  if (transfer == transfers_.end()) return;
  size_t piece = std::min(max_piece_, transfer->data->size() - transfer->offset);
  XChangeProperty(display_, transfer->requestor, transfer->property, transfer->type, 8,
                  PropModeReplace, transfer->data->data() + transfer->offset, static_cast<int>(piece));
  transfer->offset += piece;
  transfer->idle_deadline = Clock::now() + kTransferIdle;
  // The empty piece after the last one ends the transfer.
  if (piece == 0) {
    Window requestor = transfer->requestor;
    Clock::time_point asked_at = transfer->asked_at;
    transfers_.erase(transfer);
    XFlush(display_);
    hand_overs_.add(asked_at);
    bool still_used = std::any_of(transfers_.begin(), transfers_.end(),
                                  [&](const Transfer& t) { return t.requestor == requestor; });
    // The same window may still be receiving another answer, which needs these events.
    if (!still_used) XSelectInput(display_, requestor, NoEventMask);
  }
}

// Starts the conversion or queues it: all share one read property, so two at once would overwrite
// each other. A queued one has its deadline checked when its turn comes.
void X11Clipboard::begin_conversion(Conversion conversion) {
  if (conversion_) {
    queued_.push_back(std::move(conversion));
    return;
  }
  if (Clock::now() >= conversion.deadline) {
    conversion.done(fail("the clipboard owner did not answer in time"));
    return;
  }
  // Removes what an abandoned read may have left, so it is not taken for the new answer.
  XDeleteProperty(display_, window_, atoms_[kReadProperty]);
  XConvertSelection(display_, conversion.selection, conversion.target, atoms_[kReadProperty],
                    window_, CurrentTime);
  conversion_ = std::move(conversion);
}

// Reads and deletes our read property; none when it is missing.
std::optional<Property> take_property(Display* display, Window window, Atom atom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length is in 4-byte units and large enough to take everything at once; the deletion
  // happens in the same request and is what an INCR owner waits for.
  if (XGetWindowProperty(display, window, atom, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                         &format, &count, &after, &data) != Success) {
    return std::nullopt;
  }
  // A missing property still counts as success, with type None and format 0, and is told apart
  // below.
  Property property{type, format == 0 ? 8 : format, {}};
  if (data && format == 8) {
    property.bytes.assign(data, data + count);
  } else if (data && format == 16) {
    auto* items = reinterpret_cast<short*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      uint16_t item = static_cast<uint16_t>(items[i]);
      auto* raw = reinterpret_cast<uint8_t*>(&item);
      property.bytes.insert(property.bytes.end(), raw, raw + 2);
    }
  } else if (data && format == 32) {
    // Xlib hands format-32 items over as longs.
    auto* items = reinterpret_cast<long*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      uint32_t item = static_cast<uint32_t>(items[i]);
      auto* raw = reinterpret_cast<uint8_t*>(&item);
      property.bytes.insert(property.bytes.end(), raw, raw + 4);
    }
  }
  if (data) XFree(data);
  if (type == None) return std::nullopt;
  return property;
}

void X11Clipboard::on_selection_notify(const XSelectionEvent& event) {
  // Only an answer matching the running conversion is taken; with none running, a late one is
  // dropped.
  if (!conversion_ || event.requestor != window_ || event.selection != conversion_->selection ||
      event.target != conversion_->target) {
    return;
  }
  if (event.property == None) {
    finish_conversion(fail(kNotOffered));
    return;
  }
  auto property = take_property(display_, window_, event.property);
  if (!property) {
    finish_conversion(fail("the clipboard answer could not be read"));
    return;
  }
  if (property->type == atoms_[kIncr]) {
    // Deleting the announcement (done by the read) asks the owner for the first piece.
    conversion_->incremental = true;
    return;
  }
  finish_conversion(std::move(*property));
}

void X11Clipboard::on_read_property(const XPropertyEvent& event) {
  // The INCR announcement is itself a new value on this property, but it comes before incremental
  // is set and is left for on_selection_notify. Our own deletions arrive as PropertyDelete and are
  // skipped.
  if (!conversion_ || !conversion_->incremental || event.atom != atoms_[kReadProperty] ||
      event.state != PropertyNewValue) {
    return;
  }
  auto piece = take_property(display_, window_, event.atom);
  if (!piece) {
    finish_conversion(fail("the clipboard answer could not be read"));
    return;
  }
  // An empty piece ends the transfer; its type is not copied, so the type of the data pieces
  // stands.
  if (piece->bytes.empty()) {
    finish_conversion(std::move(conversion_->property));
    return;
  }
  Property& whole = conversion_->property;
  // The pieces carry the real type, where the announcement only said INCR.
  whole.type = piece->type;
  whole.format = piece->format;
  if (whole.bytes.size() + piece->bytes.size() > kMaxReadBytes) {
    finish_conversion(fail("the clipboard contents are too large"));
    return;
  }
  whole.bytes.insert(whole.bytes.end(), piece->bytes.begin(), piece->bytes.end());
}

// Must only be called with a conversion under way. It is moved out and reset before its callback
// runs. Queued ones that have already expired fail within begin_conversion and leave conversion_
// empty, so the loop goes on until one starts or none is left.
void X11Clipboard::finish_conversion(Expected<Property> result) {
  Conversion done = std::move(*conversion_);
  conversion_.reset();
  done.done(std::move(result));
  while (!conversion_ && !queued_.empty()) {
    Conversion next = std::move(queued_.front());
    queued_.pop_front();
    begin_conversion(std::move(next));
  }
}

void X11Clipboard::expire(Clock::time_point now) {
  // Transfers given up here are not logged as handed over.
  std::erase_if(transfers_, [&](const Transfer& t) { return now >= t.idle_deadline; });
  if (conversion_ && now >= conversion_->deadline) {
    Atom selection = conversion_->selection;
    Window owner = XGetSelectionOwner(display_, selection);
    if (selection == atoms_[kClipboard] || selection == XA_PRIMARY) {
      hung_owner_[selection == XA_PRIMARY] = owner;
    }
    finish_conversion(fail("the clipboard owner did not answer in time"));
  }
}

// Queued conversions are left out: they are looked at once the running one ends, which its own
// deadline guarantees.
std::optional<Clock::time_point> X11Clipboard::next_deadline() const {
  std::optional<Clock::time_point> next;
  if (conversion_) next = conversion_->deadline;
  for (const auto& transfer : transfers_) {
    if (!next || transfer.idle_deadline < *next) next = transfer.idle_deadline;
  }
  return next;
}

// The server's current time, from a property change on our own window.
Time X11Clipboard::server_time() {
  // Appending nothing leaves the property's contents as they are but still makes the server send a
  // dated PropertyNotify.
  XChangeProperty(display_, window_, atoms_[kTimestampProperty], XA_STRING, 8, PropModeAppend,
                  nullptr, 0);
  XEvent event;
  auto is_stamp = [](Display*, XEvent* e, XPointer arg) -> Bool {
    auto* self = reinterpret_cast<X11Clipboard*>(arg);
    return e->type == PropertyNotify && e->xproperty.window == self->window_ &&
           e->xproperty.atom == self->atoms_[kTimestampProperty];
  };
  // Flushes, blocks until the matching event comes, and leaves other events in the queue for loop.
  XIfEvent(display_, &event, is_stamp, reinterpret_cast<XPointer>(this));
  return event.xproperty.time;
}

Outcome X11Clipboard::take_ownership(Selection selection, Offer offer) {
  return on_loop<Outcome>([&]() -> Outcome {
    Atom atom = selection_atom(selection);
    // A real time and not CurrentTime, since requests and change notices are compared with it.
    offer.since = server_time();
    XSetSelectionOwner(display_, atom, window_, offer.since);
    // The server ignores an outdated claim without an error, so the result is asked for. On
    // failure offers_ keeps its former entry.
    if (XGetSelectionOwner(display_, atom) != window_) {
      return fail("another program keeps the clipboard");
    }
    offer.held = true;
    offers_[selection_index(selection)] = std::move(offer);
    return {};
  });
}

// Asks for one format and waits on the calling thread. The promise is shared by the task and the
// callback; if the layer drops the task unrun, the broken promise surfaces as future_error and
// becomes an ordinary failure.
Expected<Property> X11Clipboard::convert(Selection selection, Atom target, Deadline deadline) {
  auto promise = std::make_shared<std::promise<Expected<Property>>>();
  auto future = promise->get_future();
  post([this, selection, target, deadline, promise] {
    Atom atom = selection_atom(selection);
    const Offer& own = offers_[selection_index(selection)];
    Window owner = XGetSelectionOwner(display_, atom);
    if (owner == None) {
      promise->set_value(fail("the clipboard is empty"));
      return;
    }
    if (owner == hung_owner_[selection_index(selection)]) {
      promise->set_value(fail("the clipboard owner did not answer in time"));
      return;
    }
    // Our own offer is answered without a trip through the server.
    if (owner == window_ && own.held) {
      // Packed as 32-bit items, the form take_property gives, so targets reads both alike.
      if (target == atoms_[kTargets]) {
        Property list{XA_ATOM, 32, {}};
        for (const auto& [format, data] : own.formats) {
          uint32_t item = static_cast<uint32_t>(format);
          auto* raw = reinterpret_cast<uint8_t*>(&item);
          list.bytes.insert(list.bytes.end(), raw, raw + 4);
        }
        promise->set_value(std::move(list));
        return;
      }
      for (const auto& [format, data] : own.formats) {
        if (format == target) {
          promise->set_value(Property{format, 8, *data});
          return;
        }
      }
      promise->set_value(fail(kNotOffered));
      return;
    }
    begin_conversion(Conversion{atom, target, deadline,
                                [promise](Expected<Property> result) {
                                  promise->set_value(std::move(result));
                                }});
  });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fail("the clipboard connection closed");
  }
}

Expected<std::vector<Atom>> X11Clipboard::targets(Selection selection, Deadline deadline) {
  auto list = convert(selection, atoms_[kTargets], deadline);
  if (!list) return fail(list.error());
  if (list->format != 32) return fail("the clipboard answered an unreadable format list");
  std::vector<Atom> atoms;
  // Steps through whole items of 4 bytes; a partial one at the end is left out.
  for (size_t i = 0; i + 4 <= list->bytes.size(); i += 4) {
    uint32_t item;
    std::memcpy(&item, list->bytes.data() + i, 4);
    atoms.push_back(item);
  }
  return atoms;
}

// The text an answer carries when it is of a text type: STRING is Latin-1, the others are
// taken as UTF-8. None for any other type: some owners answer every request with what they
// hold under its own type (xclip with a picture answers a text request with PNG bytes).
std::optional<std::string> X11Clipboard::text_of(const Property& answer) const {
  if (answer.format != 8) return std::nullopt;
  if (answer.type == XA_STRING) return latin1_to_utf8(answer.bytes);
  const Atom utf8_types[] = {atoms_[kUtf8String], atoms_[kTextPlainUtf8], atoms_[kTextPlain], atoms_[kText]};
  if (std::find(std::begin(utf8_types), std::end(utf8_types), answer.type) == std::end(utf8_types)) {
    return std::nullopt;
  }
  return std::string(answer.bytes.begin(), answer.bytes.end());
}

Expected<std::string> X11Clipboard::read_text(Selection selection, Deadline deadline) {
  // Nearly every owner speaks UTF-8: asked directly, one round trip to it is enough.
  auto answer = convert(selection, atoms_[kUtf8String], deadline);
  if (answer) {
    // An answer of a type that is not text falls through to the format list.
    if (auto text = text_of(*answer)) return std::move(*text);
  } else if (answer.error() != kNotOffered) {
    return fail(answer.error());
  }
  // No UTF-8 text that way: the other text formats the owner lists.
  auto offered = targets(selection, deadline);
  if (!offered) return fail(offered.error());
  const Atom others[] = {atoms_[kTextPlainUtf8], XA_STRING};
  // The order of others decides: with both on offer, the UTF-8 form wins over Latin-1 STRING.
  auto found = std::find_first_of(std::begin(others), std::end(others), offered->begin(), offered->end());
  if (found == std::end(others)) return fail(kNoText);
  answer = convert(selection, *found, deadline);
  if (!answer) return fail(answer.error());
  if (auto text = text_of(*answer)) return std::move(*text);
  return fail(kNoText);
}

Expected<RgbaImage> X11Clipboard::read_image(Selection selection, Deadline deadline) {
  // The deadline is a point in time, so the list and the picture share it.
  auto offered = targets(selection, deadline);
  if (!offered) return fail(offered.error());
  if (std::find(offered->begin(), offered->end(), atoms_[kImagePng]) == offered->end()) {
    return fail("the clipboard holds no picture");
  }
  auto answer = convert(selection, atoms_[kImagePng], deadline);
  if (!answer) return fail(answer.error());
  return decode_png(answer->bytes);
}

Outcome X11Clipboard::write_text(Selection selection, std::string_view text, bool hide_from_history) {
  auto utf8 = std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end());
  Offer offer;
  // Three targets share the UTF-8 buffer; STRING has its own converted one.
  offer.formats = {{atoms_[kUtf8String], utf8},
                   {atoms_[kTextPlainUtf8], utf8},
                   {atoms_[kText], utf8},
                   {XA_STRING, std::make_shared<const std::vector<uint8_t>>(utf8_to_latin1(text))}};
  if (hide_from_history) {
    static const auto& secret = make_immortal<std::shared_ptr<const std::vector<uint8_t>>>(
        std::make_shared<const std::vector<uint8_t>>(
            std::initializer_list<uint8_t>{'s', 'e', 'c', 'r', 'e', 't'}));
    offer.formats.emplace_back(atoms_[kHistoryHint], secret);
  }
  return take_ownership(selection, std::move(offer));
}

Outcome X11Clipboard::write_image(Selection selection, const RgbaImage& image) {
  // Encoding happens on the calling thread, and a failure leaves the selection as it was.
  auto png = encode_png(image);
  if (!png) return fail(png.error());
  Offer offer;
  offer.formats = {{atoms_[kImagePng], std::make_shared<const std::vector<uint8_t>>(std::move(*png))}};
  return take_ownership(selection, std::move(offer));
}

Outcome X11Clipboard::clear(Selection selection) {
  return on_loop<Outcome>([&]() -> Outcome {
    Atom atom = selection_atom(selection);
    Time now = server_time();
    offers_[selection_index(selection)] = Offer{};
    // Setting the owner to None empties the selection even when another program holds it.
    XSetSelectionOwner(display_, atom, None, now);
    return {};
  });
}

bool X11Clipboard::holds_own_write(Selection selection) {
  return on_loop<bool>([&] {
    const Offer& offer = offers_[selection_index(selection)];
    // held alone may be out of date while a SelectionClear still waits in the queue, so the server
    // is asked too.
    return offer.held && XGetSelectionOwner(display_, selection_atom(selection)) == window_;
  });
}

}  // namespace

Expected<std::unique_ptr<ClipboardLayer>> open_x11_clipboard(const char* display_name) {
  return open_display(display_name);
}

}  // namespace qb::clipboard
