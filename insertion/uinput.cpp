/*
 * Creates a virtual keyboard through the kernel's uinput device and writes key events to it. The
 * descriptor sits in VIRTUAL_KEYBOARD, and its lock covers the whole creation, so two callers
 * cannot make two devices. Setting up has a fixed order: key events are enabled, the keys
 * announced, the device described and then created. If any step fails, the descriptor is closed,
 * the shared value stays -1 and the portal keyboard worker is started instead.
 */
#include "insertion/uinput.h"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "app/desktop_session.h"
#include "base/lib.h"
#include "base/log.h"
#include "insertion/portal_keyboard.h"

namespace qb {
namespace {

constexpr char kDeviceName[] = "Quorbell virtual keyboard";
constexpr auto kAfterEachKey = std::chrono::milliseconds(8);

// Both records go to the kernel as raw bytes, so a layout of another size must stop the build.
static_assert(sizeof(input_event) == 24, "the input event record is 24 bytes on 64-bit systems");
static_assert(sizeof(uinput_setup) == 92, "the device setup record is 92 bytes");

std::string os_error(int error) { return std::strerror(error); }

// Writes the whole record: a short write is continued, an interrupted one repeated.
Outcome write_all(int fd, const std::string& record) {
  size_t done = 0;
  while (done < record.size()) {
    ssize_t n = ::write(fd, record.data() + done, record.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// For requests whose argument is a plain number or unused. UI_DEV_SETUP takes a pointer to a
// record and is called directly.
Outcome control(int fd, unsigned long request, unsigned long argument, const char* name) {
  if (ioctl(fd, request, argument) < 0) return fail(std::string(name) + ": " + os_error(errno));
  return {};
}

}  // namespace

Guarded<int> VIRTUAL_KEYBOARD{-1};

std::string input_event_record(uint16_t type, uint16_t code, int32_t value) {
  // Zeroed first, so the time fields, which are not filled in, hold no stray bytes.
  input_event event{};
  event.type = type;
  event.code = code;
  event.value = value;
  return std::string(reinterpret_cast<const char*>(&event), sizeof event);
}

std::string device_setup_record() {
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  setup.id.vendor = 0;
  setup.id.product = 0;
  setup.id.version = 1;
  // Copies the 25 characters without the terminator; the zeroed record already supplies it.
  std::memcpy(setup.name, kDeviceName, sizeof kDeviceName - 1);
  setup.ff_effects_max = 0;
  return std::string(reinterpret_cast<const char*>(&setup), sizeof setup);
}

Outcome set_up_virtual_keyboard(int fd) {
  if (Outcome done = control(fd, UI_SET_EVBIT, EV_KEY, "UI_SET_EVBIT"); !done) return done;
  // The kernel drops events for keys that were not announced, and announcing is refused once the
  // device exists. A key to be pressed later must therefore be in this list.
  for (uint16_t key : VIRTUAL_KEYBOARD_KEYS) {
    if (Outcome done = control(fd, UI_SET_KEYBIT, key, "UI_SET_KEYBIT"); !done) return done;
  }
  std::string setup = device_setup_record();
  if (ioctl(fd, UI_DEV_SETUP, setup.data()) < 0) return fail("UI_DEV_SETUP: " + os_error(errno));
  return control(fd, UI_DEV_CREATE, 0, "UI_DEV_CREATE");
}

void create_virtual_keyboard() {
  if (!is_wayland()) return;
  Outcome created = VIRTUAL_KEYBOARD.with([](int& device) -> Outcome {
    if (device != -1) return {};
    // Close-on-exec keeps started programs from inheriting the descriptor, which would hold the
    // device open beyond this process.
    int fd = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail("/dev/uinput: " + os_error(errno));
    if (Outcome done = set_up_virtual_keyboard(fd); !done) {
      ::close(fd);
      return done;
    }
    // The descriptor is deliberately left open, since closing it removes the device.
    device = fd;
    return {};
  });
  if (created) return;
  log_error("virtual keyboard", created.error());
  // Reached with the lock already released, and only after a failed creation; a device that was
  // already there counts as success.
  start_keyboard_worker();
}

Outcome uinput_emit_key(int fd, uint16_t code, int32_t value) {
  // Programs act on a key once the SYN_REPORT that closes the group arrives, so both records are
  // needed. A press (value 1) and a release (value 0) are separate calls: Ctrl+V takes four, hence
  // at least 32 ms.
  if (Outcome done = write_all(fd, input_event_record(EV_KEY, code, value)); !done) return done;
  if (Outcome done = write_all(fd, input_event_record(EV_SYN, SYN_REPORT, 0)); !done) return done;
  std::this_thread::sleep_for(kAfterEachKey);
  return {};
}

bool virtual_keyboard_ready() { return VIRTUAL_KEYBOARD.get() != -1; }

}  // namespace qb
