/*
 * Serializes the value and passes it to the virtual `ok_text`.
 */
#include "platform/shell/compact_json.h"
#include "platform/shell/shell.h"

namespace qb::shell {

void Reply::ok(const Json& value) { ok_text(detail::compact(value)); }

}  // namespace qb::shell
