#pragma once
// Interface language and message lookup in the embedded catalogue.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb {

using MessageArgs = std::vector<std::pair<std::string, std::string>>;

// The text of a dotted key in the interface language, "{name}" placeholders filled.
// A key without text gives the key itself. Never fails; any thread.
std::string translate(std::string_view key, const MessageArgs& args = {});

// The chosen interface language code as the catalogue spells it ("en", "pt-BR", ...).
const std::string& ui_language();

// Takes over the account's suggested dictation language while the stored one is "unknown".
void adopt_suggested_language(const std::optional<std::string>& language);

}  // namespace qb
