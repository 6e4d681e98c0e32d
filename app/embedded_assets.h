#pragma once
// The program's page files (ui/ and the generated catalogue script), built in.
#include "platform/assets/assets.h"

namespace qb {

extern const assets::AssetTable EMBEDDED_ASSETS;

}  // namespace qb
