/*
 * Runs a helper service as a child process for tests and makes throwaway TLS certificates. The
 * constructor forks the program and blocks until it has reported its ports through a pipe, so a
 * constructed object can be called at once. Scripting, resetting and reading the log then all pass
 * through one blocking HTTP call on the loopback address. Certificates come from the openssl
 * command line and live in a temporary folder that goes away with the authority object.
 */
#include "test_service.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/lib.h"
#include "base/process.h"

namespace qb::testing {
namespace {

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  // curl treats any count other than the one it offered as a write error and aborts the transfer.
  return size * count;
}

// Reads one "{label}N" line of the service's start-up output.
uint16_t read_port(int fd, const std::string& label) {
  std::string line;
  // Reading single bytes leaves whatever follows the newline in the pipe, so the next call can
  // read the second port line.
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  // If the child exits early, the read hits end of file and the empty or partial line fails here.
  // For "port 8080" the label is 5 characters long, so "8080" is parsed.
  if (line.rfind(label, 0) != 0) throw std::runtime_error("test service did not start: " + line);
  return static_cast<uint16_t>(std::stoi(line.substr(label.size())));
}

void run_openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  const ProgramRun run{std::move(args), std::nullopt, std::chrono::seconds(30)};
  ProgramResult result = run_program(run);
  if (!result.succeeded()) {
    throw std::runtime_error("openssl: " + describe_failure(result, run) + ": " + result.err);
  }
}

// A new P-256 key and a certificate valid for two days.
std::vector<std::string> new_certificate(const std::string& key, const std::string& certificate,
                                         const std::string& subject) {
  return {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
          "-keyout", key, "-out", certificate, "-days", "2", "-subj", subject};
}

}  // namespace

TestService::TestService(Options options) {
  // This applies to the whole test process, and an ignored signal stays ignored across exec, so
  // the service starts with it too.
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> args = {QB_TEST_SERVICE_PATH};
  if (options.recognise) args.push_back("--recognise");
  if (options.tls) args.insert(args.end(), {"--tls", options.tls->first, options.tls->second});
  // These pointers refer into the strings of args, so args must not change between here and exec.
  // The closing null is required by execv.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // The service ends with the test, even one that crashed, so it never holds the test
    // runner's output open.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The duplicate does not inherit close-on-exec, so standard output survives exec while both
    // original pipe ends close.
    dup2(fds[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // While the parent holds a write end, a dead child would never produce end of file and read_port
  // would hang.
  close(fds[1]);
  port_ = read_port(fds[0], "port ");
  if (options.tls) tls_port_ = read_port(fds[0], "tls_port ");
  close(fds[0]);
}

TestService::~TestService() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Reaps the child so no zombie remains; this blocks until the service has really exited.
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
    // curl keeps only the pointer, so body must live until the transfer ends. The explicit size
    // lets it contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // Only transport failures throw; a reply with an HTTP error status is returned like any other.
  if (code != CURLE_OK) throw std::runtime_error(std::string("control call: ") + curl_easy_strerror(code));
  return answer;
}

void TestService::script(const nlohmann::json& rules) {
  // A single rule is wrapped, so {"a":1} is sent as [{"a":1}].
  nlohmann::json list = rules.is_array() ? rules : nlohmann::json::array({rules});
  control("POST", "/_test/script", list.dump());
}

void TestService::reset() { control("POST", "/_test/reset", ""); }

nlohmann::json TestService::log() const {
  return nlohmann::json::parse(control("GET", "/_test/log", ""));
}

// Checks the current log first, then asks again with the last seen version and the time left: with
// a 500 ms timeout and 120 ms spent, timeout_ms is 380. On timeout it returns the latest record
// without throwing, so callers must check the condition themselves.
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
  // Undecodable base64 gives an empty string, the same as an empty body.
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TestAuthority::TestAuthority() {
  // mkdtemp overwrites the X characters in place, so this must be a writable array.
  char folder[] = "/tmp/qb-authority-XXXXXX";
  if (!mkdtemp(folder)) throw std::runtime_error("mkdtemp");
  folder_ = folder;
  certificate_ = folder_ + "/authority.pem";
  key_ = folder_ + "/authority.key";
  auto args = new_certificate(key_, certificate_, "/CN=Quorbell test authority");
  args.insert(args.end(), {"-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                           "keyUsage=critical,keyCertSign,cRLSign"});
  run_openssl(args);
}

TestAuthority::~TestAuthority() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing a filesystem error out of the
  // destructor. Issued paths stop being valid here.
  std::filesystem::remove_all(folder_, ignored);
}

// The name serves as both file stem and common name, so it must be unique per authority and differ
// from "authority", whose files hold the signing pair.
TestAuthority::Issued TestAuthority::issue(const std::string& name, const std::string& alt_names,
                                           bool self_signed) {
  Issued issued{folder_ + "/" + name + ".pem", folder_ + "/" + name + ".key"};
  auto args = new_certificate(issued.key, issued.certificate, "/CN=" + name);
  args.insert(args.end(), {"-addext", "subjectAltName=" + alt_names, "-addext",
                           "basicConstraints=critical,CA:FALSE"});
  // Without these options, req -x509 signs the certificate with its own new key.
  if (!self_signed) args.insert(args.end(), {"-CA", certificate_, "-CAkey", key_});
  run_openssl(args);
  return issued;
}

}  // namespace qb::testing
