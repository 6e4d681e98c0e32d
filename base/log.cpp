#include "base/log.h"

#include <unistd.h>

#include <string>

namespace qb {

void log_error(std::string_view area, std::string_view detail) {
  std::string line = "[quorbell] ";
  line.append(area).append(": ").append(detail);
  log_line(line);
}

void log_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace qb
