#include "tests/commands/command_answers.h"

#include <memory>

#include "base/channel.h"
#include "commands/dispatcher.h"
#include "platform/shell/invocation.h"

namespace qb::test {
Dispatched dispatch(const std::string& command, const shell::Json& args, std::chrono::milliseconds limit) {
  auto [sender, answers] = make_channel<Answer>();
  shell::Invocation call{command, args, "settings", std::make_shared<RecordingReply>(std::move(sender))};
  Dispatched result;
  result.handled = invoke_handler(call);
  call.reply.reset();
  result.answer = answers.recv_for(limit).value;
  result.answers = result.answer ? 1 : 0;
  // Once every holder of the reply is gone the channel closes: a second answer shows first.
  while (answers.recv_for(std::chrono::milliseconds(20)).value) ++result.answers;
  return result;
}

}  // namespace qb::test
