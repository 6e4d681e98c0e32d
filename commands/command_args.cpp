/*
 * Reads a call's arguments with a failure that sticks: find looks a key up, the typed readers
 * check the JSON type, and refuse records the first problem. From then on each read returns an
 * empty value without looking, so a command can read its arguments in a row and test the reader
 * once before using them.
 */
#include "commands/command_args.h"

#include <nlohmann/json.hpp>

namespace qb {

void CommandArgs::refuse(std::string_view key, std::string_view reason) {
  if (failure_) return;
  failure_ = std::string(command_) + ": the argument \"" + std::string(key) + "\" " + std::string(reason);
}

const shell::Json* CommandArgs::find(std::string_view key, bool required) {
  if (failure_) return nullptr;
  // Arguments that are not an object count as having no members: required keys are missing,
  // optional ones absent.
  auto found = args_.is_object() ? args_.find(key) : args_.end();
  if (found == args_.end()) {
    if (required) refuse(key, "is missing");
    return nullptr;
  }
  return &*found;
}

std::string CommandArgs::string(std::string_view key) {
  const shell::Json* value = find(key, true);
  if (!value) return {};
  if (!value->is_string()) {
    refuse(key, "must be a string");
    return {};
  }
  return value->get<std::string>();
}

std::optional<std::string> CommandArgs::optional_string(std::string_view key) {
  const shell::Json* value = find(key, false);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    refuse(key, "must be a string or null");
    return std::nullopt;
  }
  return value->get<std::string>();
}

bool CommandArgs::boolean(std::string_view key) {
  const shell::Json* value = find(key, true);
  if (!value) return false;
  if (!value->is_boolean()) {
    refuse(key, "must be true or false");
    return false;
  }
  return value->get<bool>();
}

std::optional<uint64_t> CommandArgs::optional_unsigned(std::string_view key) {
  const shell::Json* value = find(key, false);
  if (!value || value->is_null()) return std::nullopt;
  // The reader keeps non-negative whole numbers as unsigned; 5.0 or -1 are not one.
  if (!value->is_number_unsigned()) {
    refuse(key, "must be a whole number of at least 0, or null");
    return std::nullopt;
  }
  return value->get<uint64_t>();
}

shell::Json CommandArgs::value(std::string_view key) {
  const shell::Json* value = find(key, true);
  // A null that is present comes back as null too; only the reader's state tells it from a missing
  // key.
  return value ? *value : shell::Json();
}

}  // namespace qb
