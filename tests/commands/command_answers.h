#pragma once
// Calls page commands through the dispatcher as the bridge does and waits for the answer.
#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "base/channel.h"
#include "platform/shell/shell.h"

namespace qb::test {

// One answer as the page receives it: the JSON text of a value, or an error text.
struct Answer {
  bool ok = false;
  std::string text;
  bool operator==(const Answer&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  return out << (answer.ok ? "value " : "error ") << answer.text;
}
inline Answer value(std::string json) { return {true, std::move(json)}; }
inline Answer error(std::string text) { return {false, std::move(text)}; }

// A reply that sends its answer down a channel.
class RecordingReply final : public shell::Reply {
 public:
  explicit RecordingReply(Sender<Answer> answers) : answers_(std::move(answers)) {}
  void ok_text(std::string json) override { answers_.send(value(std::move(json))); }
  void error(std::string text) override { answers_.send(test::error(std::move(text))); }

 private:
  Sender<Answer> answers_;
};

struct Dispatched {
  bool handled = false;
  std::optional<Answer> answer;  // none when none came in time
  int answers = 0;               // how many times the call was answered
};

// Calls `command` from the window labelled "settings" and waits up to `limit` for the
// answer (and a moment longer for a second one, which must never come).
Dispatched dispatch(const std::string& command, const shell::Json& args,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace qb::test
