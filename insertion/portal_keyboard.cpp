/*
 * Runs a keyboard session of the desktop portal on one worker thread and lets other threads press
 * keys through it. Callers put their events on a channel together with a reply channel and a
 * deadline, then block until the answer or the deadline comes. The worker alone touches the
 * session, so it needs no lock. The process's worker starts on first use and keeps its restore
 * token in a file between runs.
 */
#include "insertion/portal_keyboard.h"

#include <gio/gio.h>

#include <mutex>

#include "app/dialog_parent.h"
#include "app/settings.h"
#include "base/files.h"
#include "base/immortal.h"
#include "base/lib.h"
#include "base/log.h"
#include "insertion/remote_desktop.h"
#include "platform/portal/portal_request.h"

namespace qb {
namespace {

using Clock = std::chrono::steady_clock;

void serve(const KeyboardWorkerConfig& config, Receiver<KeyRequest> requests) {
  // Response signals of our portal requests are dispatched to this thread's own context.
  ThreadMainContext context;
  // A missing session bus does not end the thread: its error text is kept, and open() returns it
  // as the reason no session exists.
  GError* error = nullptr;
  ConnectionRef connection(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  std::string no_bus = connection ? "" : take_error(error);

  auto open = [&]() -> Expected<KeyboardSession> {
    if (!connection) return fail(no_bus);
    return open_keyboard_session(connection.get(), {config.load(), config.save, config.parent_window});
  };
  auto press = [&](const Expected<KeyboardSession>& session, const KeyRequest& request) -> Outcome {
    if (!session) return fail(session.error());
    return notify_keysyms(*session, request.events, config.key_gap);
  };

  // Opened before the first request is read, so requests queue up while the desktop is asking the
  // user. The clock starts only once that attempt has ended.
  Expected<KeyboardSession> session = open();
  Clock::time_point last_ask = Clock::now();
  while (auto request = requests.recv()) {
    if (Clock::now() >= request->deadline) continue;  // its caller has given up
    Outcome result = press(session, *request);
    // Spaces out the attempts to open a session. With the default 20 s, a failure 5 s after the
    // last attempt goes straight back to the caller; one after 25 s opens a new session and sends
    // the same events again.
    if (!result && Clock::now() - last_ask >= config.ask_again_after) {
      log_error("keyboard session", result.error() + "; asking the desktop again");
      last_ask = Clock::now();
      if (session) close_keyboard_session(*session);
      session = open();
      result = press(session, *request);
    }
    request->reply.send(std::move(result));
  }
}

}  // namespace

KeyboardWorker::KeyboardWorker(KeyboardWorkerConfig config) : config_(std::move(config)) {
  auto [sender, receiver] = make_channel<KeyRequest>();
  queue_ = std::move(sender);
  // Captures of a non-mutable lambda are const, so the receiver is held through a pointer to let
  // the body move it out. The body can therefore run only once.
  auto requests = std::make_shared<Receiver<KeyRequest>>(std::move(receiver));
  auto body = [config = config_, requests] { serve(config, std::move(*requests)); };
  thread_ = Thread("keyboard session", std::move(body), kDefaultStack, config_.thread_role);
}

KeyboardWorker::~KeyboardWorker() {
  // Must come before the join: the worker leaves its loop only when the queue is closed.
  queue_.reset();
  thread_.join();
}

Outcome KeyboardWorker::send_keys(std::vector<KeyEvent> events) {
  if (!thread_.started()) return fail("The keyboard permission was not set up.");
  auto [reply, answer] = make_channel<Outcome>();
  // One deadline covers the time in the queue and the key presses.
  auto deadline = Clock::now() + config_.answer_wait;
  if (!queue_.send(KeyRequest{std::move(events), std::move(reply), deadline})) {
    return fail("keyboard session ended");
  }
  auto result = answer.recv_until(deadline);
  if (!result.value) return fail("the desktop did not answer the keyboard permission in time");
  return std::move(*result.value);
}

namespace {
std::once_flag worker_once;
KeyboardWorker* KEYBOARD_WORKER = nullptr;  // set once, never destroyed
}  // namespace

void start_keyboard_worker() {
  // Callers arriving at the same time block here until the pointer is set, so portal_send_keys can
  // use it straight away.
  std::call_once(worker_once, [] {
    KeyboardWorkerConfig config;
    config.load = load_keyboard_permission;
    config.save = save_keyboard_permission;
    config.parent_window = dialog_parent_window;
    config.thread_role = ThreadRole::Resident;
    KEYBOARD_WORKER = &make_immortal<KeyboardWorker>(std::move(config));
  });
}

Outcome portal_send_keys(std::vector<KeyEvent> events) {
  start_keyboard_worker();
  return KEYBOARD_WORKER->send_keys(std::move(events));
}

std::string keyboard_permission_path() { return app_config_dir() + "/keyboard-permission"; }

// A file that is unreadable, not UTF-8 or blank counts as no token.
std::optional<std::string> load_keyboard_permission() {
  auto text = read_file(keyboard_permission_path());
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::string token = trim_unicode(*text);
  if (token.empty()) return std::nullopt;
  return token;
}

void save_keyboard_permission(const std::string& token) {
  make_folders(app_config_dir());
  write_file_atomic(keyboard_permission_path(), token, 0600);
}

}  // namespace qb
