// The voice-activity model file, assembled into read-only data as one block.
#include "core/vad.h"

// QB_VOICE_GATE_MODEL: the model file's path, a string literal given by the build.
asm(".pushsection .rodata\n"
    ".balign 64\n"
    ".global qb_voice_gate_model\n"
    ".type qb_voice_gate_model, @object\n"
    "qb_voice_gate_model:\n"
    ".incbin \"" QB_VOICE_GATE_MODEL "\"\n"
    ".global qb_voice_gate_model_end\n"
    "qb_voice_gate_model_end:\n"
    ".size qb_voice_gate_model, qb_voice_gate_model_end - qb_voice_gate_model\n"
    ".popsection\n");

extern "C" const unsigned char qb_voice_gate_model[];
extern "C" const unsigned char qb_voice_gate_model_end[];

namespace qb {

std::span<const unsigned char> voice_gate_model_bytes() {
  return {qb_voice_gate_model, qb_voice_gate_model_end};
}

}  // namespace qb
