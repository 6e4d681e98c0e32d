#pragma once
// The one fixed description of the program that the shell runs: identity, the page
// security policy and the embedded page files, and which windows may use the shell's
// own page operations.
#include <span>

#include "app/app_identity.h"
#include "platform/assets/assets.h"
#include "platform/shell/shell.h"

namespace qb {

// The page policy before the script digests are added to "script-src".
inline constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'self'; style-src 'self'; img-src 'self' data: https://*.googleusercontent.com; script-src 'self'";

// The label of the settings window, the one window allowed the shell's own page operations.
inline constexpr const char* SETTINGS_WINDOW_LABEL = "settings";

// The 512 x 512 application icon (PNG): the default icon of the program's windows.
std::span<const unsigned char> app_icon_png();

// The context for the page files `assets` (constant data that outlives the shell).
shell::AppContext build_app_context(const assets::AssetTable& assets);

}  // namespace qb
