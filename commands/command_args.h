#pragma once
// A page call's argument object as one command reads it: each argument is taken by its key,
// in the command's own order, and the first one missing or of the wrong type becomes the
// call's decoding failure; keys the command does not read are ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "platform/shell/shell.h"

namespace qb {

class CommandArgs {
 public:
  // `args` must outlive this reader.
  CommandArgs(std::string_view command, const shell::Json& args) : command_(command), args_(args) {}

  // Each reader gives a value of its type: the argument's, or an empty one after a failure.
  std::string string(std::string_view key);
  std::optional<std::string> optional_string(std::string_view key);  // absent or null: none
  bool boolean(std::string_view key);
  std::optional<uint64_t> optional_unsigned(std::string_view key);  // absent or null: none
  shell::Json value(std::string_view key);                          // any value; it must be present

  // True while every argument read so far decoded.
  explicit operator bool() const { return !failure_; }
  // The first decoding failure: "{command}: the argument "{key}" is missing" or "... must be {type}".
  Failure<std::string> failure() const { return {failure_.value_or("")}; }

 private:
  // The member, or none after recording why: missing (when `required`) or not of its type.
  const shell::Json* find(std::string_view key, bool required);
  void refuse(std::string_view key, std::string_view reason);

  std::string_view command_;
  const shell::Json& args_;
  std::optional<std::string> failure_;
};

}  // namespace qb
