#pragma once
// The command dispatcher behind the shell's page bridge: the table of the page commands, and
// where each one runs. Nothing that can wait runs on the main thread: those commands run on
// a thread of their own and answer through the call's reply when they are done.
#include <span>
#include <string_view>

#include "commands/command.h"
#include "platform/shell/shell.h"

namespace qb {

enum class CommandRun {
  Here,    // on the calling (main) thread, answered before the call returns: never waits
  Job,     // on a thread of its own; several may run at once
  InTurn,  // on a thread, one call at a time in the order the calls came (settings changes)
};

struct CommandSpec {
  std::string_view name;
  CommandRun run;
  CommandResult (*body)(const CommandCall& call);
};

// Every page command, each name once.
std::span<const CommandSpec> command_table();

// The command of exactly that name (byte for byte); null for any other.
const CommandSpec* find_command(std::string_view name);

// The shell's invoke handler. False, with the call untouched, for a name the table does not
// hold; otherwise the call is answered exactly once, now or later from another thread.
bool invoke_handler(shell::Invocation& call);

}  // namespace qb
