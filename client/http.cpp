#include "client/http.h"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "base/immortal.h"
#include "base/lib.h"

namespace qb {
namespace {

// The connection, name and TLS-session caches shared by every thread's handle.
class SharedCache {
 public:
  SharedCache() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedCache*>(self)->locks_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedCache*>(self)->locks_[index(data)].unlock();
  }
  static size_t index(curl_lock_data data) {
    return static_cast<size_t>(data) < kLocks ? static_cast<size_t>(data) : 0;
  }
  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  std::array<std::mutex, kLocks> locks_;
  CURLSH* share_ = nullptr;
};

// Lives for the whole process: detached threads may still be finishing requests at exit.
SharedCache& http_agent() {
  static SharedCache& cache = make_immortal<SharedCache>();
  return cache;
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// One reusable handle per thread.
CURL* thread_handle() {
  thread_local std::unique_ptr<CURL, EasyDeleter> handle;
  if (!handle) handle.reset(curl_easy_init());
  return handle.get();
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Sink {
  std::string body;
  bool too_long = false;
};

size_t collect(char* data, size_t size, size_t count, void* out) {
  auto* sink = static_cast<Sink*>(out);
  size_t n = size * count;
  if (sink->body.size() + n > kMaxAnswerBytes) {
    sink->too_long = true;
    return 0;  // makes curl stop with a write error
  }
  sink->body.append(data, n);
  return n;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// One part of a parsed address, in lower case; empty when there is none.
std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return {};
  std::string value = ascii_lowercase(text);
  curl_free(text);
  return value;
}

// "scheme://host:port" of an address as curl reads it, the port filled in when the address
// names none; empty when it reads none.
std::string origin_of(const char* address) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || !address || curl_url_set(url.get(), CURLUPART_URL, address, 0) != CURLUE_OK) return {};
  return url_part(url.get(), CURLUPART_SCHEME) + "://" + url_part(url.get(), CURLUPART_HOST) + ":" +
         url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// Whether the transfer's redirects ended at another origin than `requested`.
bool answered_from_elsewhere(CURL* curl, const std::string& requested) {
  long redirects = 0;
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  return redirects > 0 && origin_of(effective) != origin_of(requested.c_str());
}

// The answer of a finished transfer, or why there is none.
HttpOutcome transfer_outcome(CURL* curl, CURLcode code, const char* error, Sink& sink, const std::string& requested) {
  if (sink.too_long) return fail("answer body is longer than 10 MiB");
  if (code != CURLE_OK) {
    return fail(error[0] ? std::string(error) : std::string(curl_easy_strerror(code)));
  }
  long status = 0;
  char* type = nullptr;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
  HttpAnswer answer;
  answer.status = static_cast<uint16_t>(status);
  if (type) answer.content_type = type;
  answer.body = std::move(sink.body);
  answer.from_elsewhere = answered_from_elsewhere(curl, requested);
  return answer;
}

}  // namespace

HttpOutcome http_send(const HttpRequest& request) {
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown) {
      (void)headers.release();
      headers.reset(grown);
    }
  };
  for (const auto& [name, value] : request.headers) {
    if (!is_header_safe(name) || !is_header_safe(value)) {
      return fail("bad header value for " + (is_header_safe(name) ? name : "a header"));
    }
    add_header(name + ": " + value);
  }
  const bool post = request.method == HttpRequest::Method::Post;
  if (post) add_header("Expect:");  // no 100-continue round trip before the body

  SharedCache& agent = http_agent();
  CURL* curl = thread_handle();
  if (!curl) return fail("could not create an HTTP handle");
  curl_easy_reset(curl);
  char error[CURL_ERROR_SIZE] = {0};
  Sink sink;
  const bool secure = request.url.rfind("https://", 0) == 0;
  const long limit_ms = static_cast<long>(request.limit.count());
  curl_easy_setopt(curl, CURLOPT_SHARE, agent.get());
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limit_ms);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limit_ms);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // A redirect never takes a secure request onto plain HTTP.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  // The roots the WebSocket layer trusts too: OpenSSL lets SSL_CERT_FILE name them.
  if (const char* roots = std::getenv("SSL_CERT_FILE"); roots && *roots) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, roots);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (post) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  HttpOutcome outcome = transfer_outcome(curl, curl_easy_perform(curl), error, sink, request.url);
  // The handle keeps no pointer into this call's header list or error buffer.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  return outcome;
}

}  // namespace qb
