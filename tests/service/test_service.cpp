#include "test_service.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "core/lib.h"

namespace qb::testing {
namespace {

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

TestService::TestService(Options options) {
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // The service ends with the test, even one that crashed, so it never holds the test
    // runner's output open.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(fds[1], STDOUT_FILENO);
    const char* path = QB_TEST_SERVICE_PATH;
    if (options.recognise) {
      execl(path, path, "--recognise", static_cast<char*>(nullptr));
    } else {
      execl(path, path, static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(fds[0]);
  if (line.rfind("port ", 0) != 0) throw std::runtime_error("test service did not start: " + line);
  port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
}

TestService::~TestService() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string TestService::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string TestService::control(const std::string& method, const std::string& path,
                                 const std::string& body) const {
  CURL* curl = curl_easy_init();
  std::string answer;
  std::string url = base() + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) throw std::runtime_error(std::string("control call: ") + curl_easy_strerror(code));
  return answer;
}

void TestService::script(const nlohmann::json& rules) {
  nlohmann::json list = rules.is_array() ? rules : nlohmann::json::array({rules});
  control("POST", "/_test/script", list.dump());
}

void TestService::reset() { control("POST", "/_test/reset", ""); }

nlohmann::json TestService::log() const {
  return nlohmann::json::parse(control("GET", "/_test/log", ""));
}

nlohmann::json TestService::wait_for(const std::function<bool(const nlohmann::json&)>& done,
                                     std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  nlohmann::json record = log();
  while (!done(record)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::string path = "/_test/log?after=" + std::to_string(record["version"].get<uint64_t>()) +
                       "&timeout_ms=" + std::to_string(left.count());
    record = nlohmann::json::parse(control("GET", path, ""));
  }
  return record;
}

std::vector<std::pair<std::string, std::string>> logged_headers(const nlohmann::json& entry) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : entry["headers"]) headers.emplace_back(h[0], h[1]);
  return headers;
}

std::string logged_body(const nlohmann::json& entry) {
  auto bytes = base64_decode(entry["body_base64"].get<std::string>());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

}  // namespace qb::testing
