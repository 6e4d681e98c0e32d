#pragma once
// The tests' handle on qb-test-service: starts it on a port of the system's choosing,
// scripts its faults and reads what it received. The process ends with the handle.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qb::testing {

class TestService {
 public:
  struct Options {
    bool recognise = false;  // answer streams and uploads with the recognised speech
    // A certificate chain and its key: the service also speaks TLS on `tls_port()`.
    std::optional<std::pair<std::string, std::string>> tls;
  };
  TestService() : TestService(Options{}) {}
  explicit TestService(Options options);
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  uint16_t port() const { return port_; }
  uint16_t tls_port() const { return tls_port_; }
  std::string base() const;  // "http://127.0.0.1:{port}"

  // Appends rules (a JSON array, or one rule object) to the fault script.
  void script(const nlohmann::json& rules);
  void reset();

  // The whole record: {"version", "requests", "streams"}.
  nlohmann::json log() const;
  // Waits until `done` holds for the record; returns the record (check `done` again on a
  // timeout: the last record is returned either way).
  nlohmann::json wait_for(const std::function<bool(const nlohmann::json&)>& done,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body) const;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  uint16_t tls_port_ = 0;
};

// A throwaway certificate authority in a temporary folder, made with the openssl tool,
// and server certificates for the TLS front. Tests trust it through SSL_CERT_FILE.
class TestAuthority {
 public:
  struct Issued {
    std::string certificate;
    std::string key;
  };
  TestAuthority();
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::string& certificate() const { return certificate_; }
  // A server certificate for `alt_names` ("DNS:localhost,IP:127.0.0.1"), signed by this
  // authority, or by its own key when `self_signed`.
  Issued issue(const std::string& name, const std::string& alt_names, bool self_signed = false);

 private:
  std::string folder_;
  std::string certificate_;
  std::string key_;
};

// Headers of a logged request as (name, value) pairs in order.
std::vector<std::pair<std::string, std::string>> logged_headers(const nlohmann::json& entry);
// A logged request's body bytes.
std::string logged_body(const nlohmann::json& entry);

}  // namespace qb::testing
