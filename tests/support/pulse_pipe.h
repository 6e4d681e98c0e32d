#pragma once
// A PulseAudio pipe source in the test session's server: exact samples written by the test
// arrive at whoever records from it. Needs the session harness (--pulse).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>

namespace qb::testing {

inline std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

class PipeSource {
 public:
  // format as pactl spells it: "s16le", "s24-32le", "float32le", "u8" ...; `extra` holds
  // further module arguments such as "channel_map=aux0,aux1".
  PipeSource(std::string name, const std::string& format, unsigned rate, unsigned channels,
             const std::string& extra = "")
      : name_(std::move(name)) {
    const char* dir = std::getenv("QB_SESSION_DIR");
    if (!dir) throw std::runtime_error("run inside tests/harness/session --pulse");
    std::string path = std::string(dir) + "/" + name_;
    module_ = run_command("pactl load-module module-pipe-source source_name=" + name_ +
                          " file=" + path + " format=" + format + " rate=" +
                          std::to_string(rate) + " channels=" + std::to_string(channels) + " " +
                          extra);
    while (!module_.empty() && (module_.back() == '\n' || module_.back() == ' ')) module_.pop_back();
    if (module_.empty()) throw std::runtime_error("pactl load-module failed for " + name_);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open the pipe of " + name_);
  }
  ~PipeSource() {
    if (fd_ >= 0) ::close(fd_);
    unload();
  }
  PipeSource(const PipeSource&) = delete;
  PipeSource& operator=(const PipeSource&) = delete;

  const std::string& name() const { return name_; }

  void write(std::span<const unsigned char> bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) throw std::runtime_error("cannot write to " + name_);
      done += static_cast<size_t>(n);
    }
  }

  // Removes the source from the server, as when a device is unplugged.
  void unload() {
    if (module_.empty()) return;
    run_command("pactl unload-module " + module_);
    module_.clear();
  }

 private:
  std::string name_;
  std::string module_;
  int fd_ = -1;
};

template <class T>
std::span<const unsigned char> bytes_of(const std::vector<T>& values) {
  return {reinterpret_cast<const unsigned char*>(values.data()), values.size() * sizeof(T)};
}

}  // namespace qb::testing
