// The Google sign-in against qb-test-service, with a fake browser that follows the service's
// start page back to the loopback listener, and with raw connections for the listener's
// faults: other targets, silent and oversized requests, many silent connections at once, a
// wrong state, cancellation, the wait's end, and a newer sign-in taking over.
#include "account/google_sign_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "account/sign_in_callback.h"
#include "base/fd.h"
#include "base/process.h"
#include "tests/account/account_fixture.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using test::catalogue_text;

// The browser: each address opened is fetched by tests/fakes/fetching_browser on a thread of its
// own; what the browser finally showed is kept.
class FakeBrowser {
 public:
  // Waits for every visit, so no browser thread goes on into the next test when an assertion
  // returned early or nobody asked for the page.
  ~FakeBrowser() {
    for (auto& visit : visits_) visit.wait();
  }
  // Reports success at once and leaves the fetching to another thread. The sign-in opens the
  // browser before it serves the return, so an opener that waited for the final page would wait
  // for itself.
  PageOpener opener() {
    return [this](std::string_view url) {
      // The address is copied into the task, because the view may no longer be valid when the
      // thread runs.
      visits_.push_back(std::async(std::launch::async, [address = std::string(url)] {
        ProgramResult shown = run_program(ProgramRun{{QB_SOURCE_DIR "/tests/fakes/fetching_browser", address}, std::nullopt, 30s});
        // A browser program that failed gives status 0, which no HTTP answer has, so the status
        // checks fail and its error text is at hand.
        return shown.succeeded() ? Json::parse(shown.out) : Json{{"status", 0}, {"error", shown.err}};
      }).share());
      return Outcome{};
    };
  }
  // Blocks until that visit has ended. The shared future lets a test ask for the same page several
  // times, once for the status and once for the body.
  Json shown(size_t visit = 0) { return visits_.at(visit).get(); }

 private:
  std::vector<std::shared_future<Json>> visits_;
};

// A page opener that only records the address, so the test plays the browser itself.
struct RecordedAddress {
  // A promise takes one value, so each sign-in needs a recorder of its own; a second opening
  // through the same one would throw.
  std::promise<std::string> url;
  PageOpener opener() {
    return [this](std::string_view address) {
      url.set_value(std::string(address));
      return Outcome{};
    };
  }
};

// The listener's port in a start page address.
uint16_t port_of(const std::string& url) {
  // Skips the five characters of "port=" and reads up to the next "&": "start?port=41234&state=ab"
  // gives 41234.
  const size_t at = url.find("port=") + 5;
  return static_cast<uint16_t>(std::stoi(url.substr(at, url.find('&', at) - at)));
}

// Looks for "&name=", so the first parameter, which follows "?", is not found; the port has its
// own function for that reason. For the last parameter there is no further "&" and the rest of the
// address is taken. An absent name gives an empty text, and nothing is percent-decoded.
std::string query_value(const std::string& url, const std::string& name) {
  const size_t at = url.find("&" + name + "=");
  if (at == std::string::npos) return {};
  const size_t from = at + name.size() + 2;
  return url.substr(from, url.find('&', from) - from);
}

Fd connect_to(uint16_t port) {
  Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Ten seconds without data end a read, so a listener that never closes makes a test fail instead
  // of hang.
  timeval limit{10, 0};
  setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return socket;
}

// Everything the listener sends until it closes the connection.
std::string answer_to(const Fd& connection, std::string_view request = {}) {
  if (!request.empty()) {
    // MSG_NOSIGNAL turns a connection already closed by the listener into an error from send;
    // otherwise SIGPIPE would end the whole test program.
    EXPECT_EQ(send(connection.get(), request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  }
  std::string answer;
  char piece[4096];
  // The loop ends on 0, a normal close, and also on an error such as the read limit. An empty
  // answer does not tell these apart, so the tests with silent and trickling connections measure
  // the time as well.
  ssize_t got;
  while ((got = recv(connection.get(), piece, sizeof piece, 0)) > 0) answer.append(piece, static_cast<size_t>(got));
  return answer;
}

// The start page is opened before the sign-in is registered as waiting, and a cancel in between
// would find nothing to stop. This polls for up to 5 seconds (1000 times 5 ms). A failed assertion
// leaves only this helper, not the calling test.
void wait_until_waiting(uint16_t port) {
  for (int i = 0; i < 1000 && ACTIVE_SIGN_IN_PORT.load() != port; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(ACTIVE_SIGN_IN_PORT.load(), port);
}

class GoogleSignIn : public test::AccountTest {
 protected:
  // Checked after every test, however its sign-in ended: a port left behind would make a later
  // cancel aim at a listener that is gone.
  void TearDown() override {
    EXPECT_EQ(ACTIVE_SIGN_IN_PORT.load(), 0) << "every ending lets go of the port";
    test::AccountTest::TearDown();
  }
  std::future<Expected<Json>> start(GoogleSignInSetup setup) {
    return std::async(std::launch::async, [setup] { return google_sign_in(setup); });
  }

  // A sign-in that waits for the browser, which the test plays itself.
  struct Waiting {
    // A future from std::async blocks in its destructor until the task ends. A test that takes one
    // must therefore finish or cancel the sign-in before it returns.
    std::future<Expected<Json>> sign_in;
    std::string url;  // the start page
    uint16_t port;
  };
  Waiting start_waiting(std::chrono::milliseconds connection_limit = GoogleSignInSetup{}.connection_limit) {
    // The opener points at this local object. That holds because the sign-in has called it, and
    // gone on to wait, before this function returns.
    RecordedAddress address;
    auto sign_in = start(GoogleSignInSetup{address.opener(), GoogleSignInSetup{}.wait_limit, connection_limit});
    std::string url = address.url.get_future().get();
    const uint16_t port = port_of(url);
    wait_until_waiting(port);
    return {std::move(sign_in), std::move(url), port};
  }
};

TEST_F(GoogleSignIn, TheBrowserComesBackAndTheCodeIsTradedWithItsVerifier) {
  FakeBrowser browser;
  ::testing::internal::CaptureStderr();
  Expected<Json> user = google_sign_in(GoogleSignInSetup{browser.opener()});
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ((*user)["email"], "ada@example.com");

  const Json shown = browser.shown();
  EXPECT_EQ(shown["status"], 200);
  EXPECT_EQ(shown["body"], sign_in_success_page());

  const Json requests = service.log()["requests"];
  ASSERT_EQ(requests.size(), 2u);
  const std::string start = requests[0]["target"];
  // The port is the first parameter and the others follow with "&", the layout that port_of and
  // query_value depend on.
  EXPECT_EQ(start.rfind("/auth/app/google/start?port=", 0), 0u);
  const std::string state = query_value(start, "state");
  const std::string challenge = query_value(start, "challenge");
  EXPECT_EQ(state.size(), 32u);
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(query_value(start, "device"), "0f0e0d0c-0b0a-4908-8706-050403020100");
  EXPECT_EQ(requests[1]["path"], "/auth/app/google/exchange");
  EXPECT_EQ(requests[1]["redeemed"], true);
  const Json exchange = Json::parse(testing::logged_body(requests[1]));
  EXPECT_EQ(exchange["verifier"].get<std::string>().size(), 43u);

  EXPECT_EQ(read_file(session_file().string()), "google-session-token");
  EXPECT_EQ(app_state().session.get(), "google-session-token");
  // The secrets are taken from the requests of this very run, so the log is searched for the
  // values really used. It was captured around the whole sign-in.
  for (const std::string& secret : {state, exchange["code"].get<std::string>(), exchange["verifier"].get<std::string>(),
                                    std::string("google-session-token")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "a secret reached the log";
  }
}

// The browser gets its page only after the exchange, because the result decides between success
// and failure. Its connection therefore stays open while the service is asked.
TEST_F(GoogleSignIn, ARefusedExchangeShowsTheFailurePageAndStoresNothing) {
  service.script({{"path", "/auth/app/google/exchange"}, {"status", 400}, {"body", R"({"error":"Code expired"})"}});
  FakeBrowser browser;
  Expected<Json> user = google_sign_in(GoogleSignInSetup{browser.opener()});
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error(), "Code expired");
  EXPECT_EQ(browser.shown()["status"], 400);
  EXPECT_EQ(browser.shown()["body"], sign_in_failure_page());
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_EQ(app_state().session.get(), std::nullopt);
}

TEST_F(GoogleSignIn, AnExchangeAnswerThatIsNoSignInGivesTheNetworkText) {
  // A token without a user is no complete sign-in, the same rule as for the e-mail code. The
  // browser must then not be told that it worked.
  service.script({{"path", "/auth/app/google/exchange"}, {"body", R"({"token":"t"})"}});
  FakeBrowser browser;
  Expected<Json> user = google_sign_in(GoogleSignInSetup{browser.opener()});
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error(), catalogue_text("desktop.error.network"));
  EXPECT_EQ(browser.shown()["status"], 400);
  EXPECT_EQ(app_state().session.get(), std::nullopt);
}

TEST_F(GoogleSignIn, AWrongStateGetsTheFailurePage) {
  // The service sends the browser back with a state other than the one this sign-in made up. The
  // code that comes with it must not be traded, so the log holds the start page request alone.
  service.script({{"path", "/auth/app/google/start"}, {"callback_state", "forged"}});
  FakeBrowser browser;
  Expected<Json> user = google_sign_in(GoogleSignInSetup{browser.opener()});
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error(), catalogue_text("desktop.error.signInMismatch"));
  EXPECT_EQ(browser.shown()["status"], 400);
  EXPECT_EQ(service.log()["requests"].size(), 1u) << "no exchange";
}

TEST_F(GoogleSignIn, OtherRequestsSilentOrOversizedOnesDoNotEndTheWait) {
  // The short limit per connection lets the silent and the trickling cases end quickly; the limit
  // for the whole sign-in stays at its default.
  auto [sign_in, url, port] = start_waiting(300ms);

  EXPECT_EQ(answer_to(connect_to(port), "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
  const auto silent_since = std::chrono::steady_clock::now();
  EXPECT_EQ(answer_to(connect_to(port)), "") << "a silent connection is dropped unanswered";
  EXPECT_LT(std::chrono::steady_clock::now() - silent_since, 5s);
  // The line is 9016 bytes long and has no end, so the listener has to give up on its length and
  // cannot wait for a line break.
  EXPECT_EQ(answer_to(connect_to(port), "GET /done?state=" + std::string(9000, 'a')), "")
      << "a request line past 8 KiB is dropped unanswered";
  {
    // One deadline for the whole line: a trickle of bytes does not hold the listener.
    Fd trickle = connect_to(port);
    const auto since = std::chrono::steady_clock::now();
    // Twenty bytes 50 ms apart last about a second, well past the 300 ms allowed. A limit that
    // started again with each byte would never run out here. A failed send means the listener has
    // already closed, so the loop stops.
    for (int i = 0; i < 20; ++i) {
      if (send(trickle.get(), "G", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(answer_to(trickle), "");
    EXPECT_LT(std::chrono::steady_clock::now() - since, 3s);
  }
  EXPECT_EQ(sign_in.wait_for(0s), std::future_status::timeout) << "still waiting";
  EXPECT_EQ(ACTIVE_SIGN_IN_PORT.load(), port);

  // The same listener now serves the real return, which shows that none of the bad connections
  // used it up.
  FakeBrowser browser;
  ASSERT_TRUE(browser.opener()(url));
  Expected<Json> user = sign_in.get();
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(browser.shown()["status"], 200);
}

TEST_F(GoogleSignIn, TheBrowserIsServedAtOnceWhileManyConnectionsStaySilentOrTrickle) {
  // Any local program, or a browser's speculative preconnects, can hold connections open
  // without a word; each one waited for in turn would hold the browser past its patience.
  auto [sign_in, url, port] = start_waiting();

  std::vector<Fd> silent;
  // All of these are connected before the browser is, so a listener that took them one after
  // another would reach it last.
  for (int i = 0; i < 150; ++i) silent.push_back(connect_to(port));
  Fd slow_loris = connect_to(port);
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling && send(slow_loris.get(), "G", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(100ms);
  });

  FakeBrowser browser;
  ASSERT_TRUE(browser.opener()(url));
  const bool served = sign_in.wait_for(30s) == std::future_status::ready;
  // The thread is stopped and joined before any assertion can leave the test, since destroying a
  // running std::thread ends the program.
  trickling = false;
  trickle.join();
  if (!served) {
    // Let go of the listener so the sign-in can end before the test does.
    silent.clear();
    slow_loris.reset();
    stop_sign_in_listener();
  }
  ASSERT_TRUE(served) << "the browser's return waited behind the silent connections";
  Expected<Json> user = sign_in.get();
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(browser.shown()["status"], 200);
}

TEST_F(GoogleSignIn, CancelEndsTheWaitAtOnce) {
  stop_sign_in_listener();  // nothing waits: nothing happens
  auto sign_in = start_waiting().sign_in;
  // The helper returned only after the port was registered, so this cancel does reach a waiting
  // listener.
  stop_sign_in_listener();
  ASSERT_EQ(sign_in.wait_for(5s), std::future_status::ready);
  Expected<Json> user = sign_in.get();
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error(), "cancelled");
}

TEST_F(GoogleSignIn, ACancelWhileTheReturnIsReadEndsTheSignInWithoutTheExchange) {
  auto [sign_in, url, port] = start_waiting();
  Fd browser = connect_to(port);
  // The state is right and a code is present, but the request line has no end yet. The listener is
  // thus held in the middle of reading a return it would otherwise accept.
  const std::string first_half = "GET /done?state=" + query_value(url, "state") + "&code=abc";
  ASSERT_EQ(send(browser.get(), first_half.data(), first_half.size(), MSG_NOSIGNAL), ssize_t(first_half.size()));
  std::this_thread::sleep_for(100ms);
  stop_sign_in_listener();
  // The rest of the line arrives after the cancel. The browser still gets an answer, whose first
  // 24 characters are the status line, but it is a refusal and the code is not traded.
  EXPECT_EQ(answer_to(browser, " HTTP/1.1\r\n\r\n").substr(0, 24), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(sign_in.get().error(), "cancelled");
  EXPECT_EQ(service.log()["requests"].size(), 0u) << "no exchange";
}

TEST_F(GoogleSignIn, ASignInLeftAloneEndsAsCancelled) {
  RecordedAddress address;
  // The opener succeeds but nobody visits the address, so only the 200 ms limit can end this. The
  // caller sees the same "cancelled" as after a cancel by hand.
  Expected<Json> user = google_sign_in(GoogleSignInSetup{address.opener(), 200ms});
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error(), "cancelled");
}

TEST_F(GoogleSignIn, ANewerSignInEndsTheEarlierOneAndKeepsThePort) {
  RecordedAddress first_address, second_address;
  auto first = start(GoogleSignInSetup{first_address.opener()});
  const uint16_t first_port = port_of(first_address.url.get_future().get());
  wait_until_waiting(first_port);

  // Starting the second sign-in is all it takes to end the first; no cancel is called in between.
  auto second = start(GoogleSignInSetup{second_address.opener()});
  const uint16_t second_port = port_of(second_address.url.get_future().get());
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(first.get().error(), "cancelled");
  wait_until_waiting(second_port);
  // Leaves time for a late clean-up by the first sign-in to show. On ending it may clear the
  // registered port only while that is still its own, or the second could no longer be cancelled.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ACTIVE_SIGN_IN_PORT.load(), second_port) << "the earlier sign-in leaves the newer one's port alone";

  stop_sign_in_listener();
  EXPECT_EQ(second.get().error(), "cancelled");
}

TEST_F(GoogleSignIn, ABrowserThatCannotOpenEndsTheSignInBeforeItWaits) {
  // The opener's error is placed inside a catalogue text instead of being shown bare. The check in
  // TearDown also covers this early way out, where no port may stay registered.
  Expected<Json> user = google_sign_in(GoogleSignInSetup{[](std::string_view) { return Outcome(fail("no browser")); }});
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error(), catalogue_text("desktop.error.browser", {{"error", "no browser"}}));
}

}  // namespace
}  // namespace qb
