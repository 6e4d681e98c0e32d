// The virtual keyboard's records and writes through an injected descriptor (a pipe), and its
// failure road for real: these machines have no /dev/uinput.
#include "insertion/uinput.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qb {
namespace {

// Copies the bytes out, since a value inside a string need not be aligned for its type. The offset
// plus the size of T must stay within the record, which is why the tests assert the size first.
template <class T>
T field(const std::string& record, size_t offset) {
  T value;
  std::memcpy(&value, record.data() + offset, sizeof value);
  return value;
}

TEST(VirtualKeyboard, RecordsHaveTheKernelLayout) {
  std::string event = input_event_record(1, 47, 1);
  // On a 64-bit system the record is 16 bytes of time, two for the type, two for the code and four
  // for the value, 24 in all. The time stays zero.
  ASSERT_EQ(event.size(), 24u);
  EXPECT_EQ(field<int64_t>(event, 0), 0);
  EXPECT_EQ(field<int64_t>(event, 8), 0);
  EXPECT_EQ(field<uint16_t>(event, 16), 1);
  EXPECT_EQ(field<uint16_t>(event, 18), 47);
  EXPECT_EQ(field<int32_t>(event, 20), 1);

  std::string setup = device_setup_record();
  // Four 16-bit ids take 8 bytes, the name field 80 and the last number 4, which makes 92.
  ASSERT_EQ(setup.size(), 92u);
  EXPECT_EQ(field<uint16_t>(setup, 0), 6);  // BUS_VIRTUAL
  EXPECT_EQ(field<uint16_t>(setup, 2), 0);
  EXPECT_EQ(field<uint16_t>(setup, 4), 0);
  EXPECT_EQ(field<uint16_t>(setup, 6), 1);
  // The name has 25 characters, and 55 zero bytes fill the field up to 80.
  EXPECT_EQ(setup.substr(8, 80), std::string("Quorbell virtual keyboard") + std::string(55, '\0'));
  EXPECT_EQ(field<uint32_t>(setup, 88), 0u);
}

TEST(VirtualKeyboard, EachKeyIsItsEventThenAReport) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_TRUE(uinput_emit_key(fds[1], 110, 0));
  char buffer[64];
  // Both records are in the pipe by the time the call returns, so one read gets 2 times 24 bytes:
  // the key event, then the report that tells the reader the group is complete.
  ASSERT_EQ(read(fds[0], buffer, sizeof buffer), 48);
  EXPECT_EQ(std::string(buffer, 24), input_event_record(1, 110, 0));
  EXPECT_EQ(std::string(buffer + 24, 24), input_event_record(0, 0, 0));
  close(fds[1]);

  // A descriptor that cannot be written gives the system's text.
  Outcome failed = uinput_emit_key(fds[0], 57, 1);
  ASSERT_FALSE(failed);
  // The read end of a pipe is not open for writing, so write fails with EBADF.
  EXPECT_EQ(failed.error(), std::strerror(EBADF));
  close(fds[0]);
}

TEST(VirtualKeyboard, SetupStepsNameTheStepThatFailed) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // A pipe does not know the uinput requests and answers the first one with ENOTTY, so the setup
  // stops there and puts the name of that request before the system's text.
  Outcome failed = set_up_virtual_keyboard(fds[1]);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::string("UI_SET_EVBIT: ") + std::strerror(ENOTTY));
  close(fds[0]);
  close(fds[1]);
}

TEST(VirtualKeyboard, WithoutUinputTheFailureIsReportedOnceAndNoDeviceExists) {
  ASSERT_NE(access("/dev/uinput", W_OK), 0) << "this test expects a machine without /dev/uinput";
  // Under X11 the call has to stay silent, even though the device is missing there too.
  setenv("XDG_SESSION_TYPE", "x11", 1);
  testing::internal::CaptureStderr();
  create_virtual_keyboard();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  setenv("XDG_SESSION_TYPE", "wayland", 1);
  // The node may exist without being writable for this user, which gives a different error from a
  // missing one.
  int error = access("/dev/uinput", F_OK) == 0 ? EACCES : ENOENT;
  testing::internal::CaptureStderr();
  create_virtual_keyboard();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("[quorbell] virtual keyboard: /dev/uinput: ") + std::strerror(error) + "\n");
  EXPECT_FALSE(virtual_keyboard_ready());
  unsetenv("XDG_SESSION_TYPE");
}

}  // namespace
}  // namespace qb
