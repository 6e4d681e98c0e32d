#pragma once
// The application state and handle that the desktop modules reach, for their tests.
#include "app/dictation_command.h"
#include "base/channel.h"
#include "tests/support/recording_app.h"

namespace qb::test {

// Installs a fresh State, whose command channel feeds sent_commands(), and an application
// handle on recording_app(). Once per test program; later calls do nothing.
void install_test_state();

// The commands sent to the dictation controller.
Receiver<DictationCommand>& sent_commands();

// The shell behind the installed handle.
RecordingApp& recording_app();

}  // namespace qb::test
