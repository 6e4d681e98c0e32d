// The application icon, built into the program's read-only data.
#include "app/app_context.h"
#include "base/embedded_file.h"

// QB_APP_ICON: the icon file's path, a string literal given by the build.
QB_EMBED_FILE(qb_app_icon, QB_APP_ICON);
QB_EMBEDDED_BYTES(qb_app_icon);

namespace qb {

std::span<const unsigned char> app_icon_png() { return {qb_app_icon, qb_app_icon_end}; }

}  // namespace qb
