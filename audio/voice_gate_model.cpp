// The voice-activity model file, built into the program's read-only data.
#include "audio/vad.h"
#include "base/embedded_file.h"

// QB_VOICE_GATE_MODEL: the model file's path, a string literal given by the build.
QB_EMBED_FILE(qb_voice_gate_model, QB_VOICE_GATE_MODEL);
QB_EMBEDDED_BYTES(qb_voice_gate_model);

namespace qb {

std::span<const unsigned char> voice_gate_model_bytes() {
  return {qb_voice_gate_model, qb_voice_gate_model_end};
}

}  // namespace qb
