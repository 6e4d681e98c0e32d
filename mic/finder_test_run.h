#pragma once
// "--mic-find-test [+seconds]": the microphone finder run from a terminal over every input
// device, without a window. It prints two compact JSON lines on standard output: the
// devices with the starting one, then the result with the time it took and the number of
// waves taken of the starting device.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "mic/mic_finder.h"

namespace qb {

inline constexpr uint64_t FIND_TEST_DEFAULT_SECONDS = 15;

// The argument as whole seconds: an optional "+" then ASCII digits that fit 64 bits;
// anything else, or no argument, gives 15.
uint64_t mic_find_test_seconds(const std::optional<std::string>& argument);

// Lists the devices, writes the first line, searches for `seconds` and writes the last line.
void run_mic_find_test(const FinderEnvironment& env, uint64_t seconds, std::FILE* out);

// The terminal run on the program's own devices; its exit code, 0.
int mic_find_test(uint64_t seconds);

}  // namespace qb
