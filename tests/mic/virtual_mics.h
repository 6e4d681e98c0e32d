#pragma once
// Microphones of the test session's PulseAudio server: a null sink whose monitor is remapped
// to a source, so whatever is played into the sink is what the microphone hears. Needs the
// session harness (--pulse); the tools are called by their full paths, so a test may narrow PATH.
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/pulse_pipe.h"

namespace qb::test {

class VirtualMic {
 public:
  VirtualMic(std::string name, const std::string& label) : name_(std::move(name)) {
    sink_module_ = load("module-null-sink sink_name=" + sink() + " rate=48000 channels=1 norewinds=1");
    source_module_ = load("module-remap-source source_name=" + name_ + " master=" + sink() +
                          ".monitor source_properties=device.description=" + label);
  }
  ~VirtualMic() {
    qb::testing::run_command("/usr/bin/pactl unload-module " + source_module_);
    qb::testing::run_command("/usr/bin/pactl unload-module " + sink_module_);
  }
  VirtualMic(const VirtualMic&) = delete;
  VirtualMic& operator=(const VirtualMic&) = delete;

  const std::string& name() const { return name_; }
  std::string id() const { return "pulseaudio:" + name_; }

  // Plays the file into the microphone in real time; returns when it has played.
  void play(const std::string& wav) const { qb::testing::run_command("/usr/bin/paplay -d " + sink() + " " + wav); }

  // Waits until some program records from the microphone; false after about 20 s.
  bool wait_until_recorded() const {
    const std::string command = "/usr/bin/pactl list short sources | /usr/bin/awk '$2 == \"" + name_ +
                                "\" {print $1}'";
    const std::string index = trimmed(qb::testing::run_command(command));
    for (int i = 0; i < 400; ++i) {
      const std::string outputs = qb::testing::run_command("/usr/bin/pactl list short source-outputs | /usr/bin/awk '{print $2}'");
      if (!index.empty() && ("\n" + outputs).find("\n" + index + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void make_default() const { pactl("set-default-source " + name_); }
  void set_muted(bool muted) const { pactl("set-source-mute " + name_ + (muted ? " 1" : " 0")); }
  void set_volume(const std::string& percent) const { pactl("set-source-volume " + name_ + " " + percent); }

 private:
  std::string sink() const { return name_ + "_sink"; }
  static void pactl(const std::string& args) { qb::testing::run_command("/usr/bin/pactl " + args); }
  static std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  static std::string load(const std::string& module) {
    std::string index = trimmed(qb::testing::run_command("/usr/bin/pactl load-module " + module));
    if (index.empty()) throw std::runtime_error("pactl could not load " + module);
    return index;
  }

  std::string name_;
  std::string sink_module_;
  std::string source_module_;
};

}  // namespace qb::test
