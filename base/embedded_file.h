#pragma once
// Assembles a file into the program's read-only data as one block, at build time.
// QB_EMBED_FILE(name, "path") defines the C symbols `name` and `name_end`; declare them
// with QB_EMBEDDED_BYTES(name) and read them as a span.
#include <span>

#define QB_EMBED_FILE(name, path)         \
  asm(".pushsection .rodata\n"            \
      ".balign 64\n"                      \
      ".global " #name "\n"               \
      ".type " #name ", @object\n" #name  \
      ":\n"                               \
      ".incbin \"" path "\"\n"            \
      ".global " #name "_end\n" #name     \
      "_end:\n"                           \
      ".size " #name ", " #name "_end - " #name "\n" \
      ".popsection\n")

#define QB_EMBEDDED_BYTES(name)                    \
  extern "C" const unsigned char name[];           \
  extern "C" const unsigned char name##_end[]
