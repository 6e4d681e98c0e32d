#pragma once
// The one place that decides what a dictation command means: it starts, stops and cancels
// recordings, re-sends a kept recording on Retry and returns to idle on Done.
#include "core/channel.h"
#include "desktop/dictation_command.h"

namespace qb {

// The thread body: runs until every sender of the command channel is gone.
void dictation_controller(Receiver<DictationCommand> commands);

}  // namespace qb
