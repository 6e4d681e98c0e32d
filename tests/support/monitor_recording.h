/*
 * Runs parecord as a child that writes raw samples to a file in the session folder, while a thread
 * reads its standard error. The constructor waits until that thread has seen the connection
 * message or the end of the output. stop() interrupts and reaps the child, joins the thread and
 * only then loads the file.
 */
#pragma once
// Records what the session's speaker plays: parecord on "virt_speaker.monitor" as 48 kHz mono
// float samples. Needs the session harness (--pulse).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qb::testing {

inline constexpr unsigned kMonitorRate = 48000;

class MonitorRecording {
 public:
  // Returns once parecord is connected to the monitor.
  MonitorRecording() {
    const char* dir = std::getenv("QB_SESSION_DIR");
    if (!dir) throw std::runtime_error("run inside tests/harness/session --pulse");
    path_ = std::string(dir) + "/monitor.raw";
    int err[2];
    // Close-on-exec keeps both pipe ends out of the child, except for the copy made as its
    // descriptor 2.
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const char* argv[] = {"parecord", "-v", "--raw", "--latency-msec=20", "--format=float32le",
                          "--rate=48000", "--channels=1", "-d", "virt_speaker.monitor", nullptr};
    int spawned =
        posix_spawnp(&pid_, "parecord", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    if (spawned != 0) {
      ::close(err[0]);
      throw std::runtime_error("cannot start parecord");
    }
    // parecord reports on standard error; it is read to its end so parecord never blocks.
    reader_ = std::thread([this, fd = err[0]] {
      std::string text;
      char buffer[512];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
        std::lock_guard lock(mutex_);
        // The search covers all text so far, so a message split between two reads is still found.
        if (!connected_ && text.find("Connected to device") != std::string::npos) {
          connected_ = true;
          changed_.notify_all();
        }
      }
      ::close(fd);
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
    bool connected;
    {
      std::unique_lock lock(mutex_);
      // Without `ended_`, a parecord that exits before connecting would leave this waiting
      // forever.
      changed_.wait(lock, [&] { return connected_ || ended_; });
      connected = connected_;
    }
    if (!connected) {
      // A throwing constructor runs no destructor, and destroying a thread that is still joinable
      // would terminate the program.
      stop();
      throw std::runtime_error("parecord did not connect");
    }
  }

  ~MonitorRecording() { stop(); }

  // Ends parecord and gives what it recorded.
  std::vector<float> stop() {
    // A second call, such as the destructor's, skips the signal and the join and just reads the
    // file again.
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    // The reader ends once the child's exit closes the pipe's last write end.
    if (reader_.joinable()) reader_.join();
    std::ifstream in(path_, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Bytes short of a whole sample are dropped: 10 bytes give 2 floats.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
  bool ended_ = false;
};

}  // namespace qb::testing
