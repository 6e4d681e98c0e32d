#pragma once
// A private ALSA configuration for a session test: $HOME/.asoundrc with a file-fed
// microphone "filemic" (a `file` PCM over "null" whose capture reads `infile`). Written
// before the first ALSA call of the process.
#include <cstdlib>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>

namespace qb::testing {

class AlsaFileMicrophone {
 public:
  AlsaFileMicrophone() {
    const char* home = std::getenv("HOME");
    const char* dir = std::getenv("QB_SESSION_DIR");
    if (!home || !dir) throw std::runtime_error("run inside tests/harness/session");
    infile_ = std::string(dir) + "/filemic.raw";
    std::ofstream(infile_, std::ios::binary);
    std::ofstream config(std::string(home) + "/.asoundrc");
    config << "pcm.filemic {\n"
              "  type file\n"
              "  slave.pcm \"null\"\n"
              "  file \"/dev/null\"\n"
              "  infile \"" << infile_ << "\"\n"
              "  format \"raw\"\n"
              "  hint { show on description \"File microphone\" }\n"
              "}\n";
  }

  // What the microphone records from now on (read when a stream opens the device).
  void feed(std::span<const unsigned char> bytes) const {
    std::ofstream out(infile_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  std::string infile_;
};

}  // namespace qb::testing
