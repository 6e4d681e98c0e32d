#pragma once
// Serves the embedded page files under the program's own scheme.
#include <webkit2/webkit2.h>

#include <string>

namespace qb::assets {
struct AssetTable;
}

namespace qb::shell::detail {

// Registers our scheme on `context`, answering from `assets` (which must outlive the
// context) with `policy` on pages.
void register_asset_scheme(WebKitWebContext* context, const assets::AssetTable& assets, const std::string& policy);

}  // namespace qb::shell::detail
