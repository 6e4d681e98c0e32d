#pragma once
// The messages on a recording worker's answer channel: the stream's outcome, sent once by
// the finisher, and each full upload's outcome.
#include <variant>

#include "client/api.h"
#include "client/upload.h"

namespace qb {

struct WorkerAnswer {
  struct Stream {
    StreamResult result;
  };
  struct Upload {
    TranscriptionResult result;
  };
  std::variant<Stream, Upload> value;
};

}  // namespace qb
