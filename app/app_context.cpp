/*
 * Fills in the shell's description of the program from fixed names, build values and the caller's
 * page files.
 */
#include "app/app_context.h"

#include "app/build_config.h"

namespace qb {

shell::AppContext build_app_context(const assets::AssetTable& assets) {
  shell::AppContext context;
  context.product_name = "Quorbell";
  context.binary_name = "quorbell";
  context.package_name = "quorbell-desktop";
  context.version = APP_VERSION;
  context.identifier = APP_IDENTIFIER;
  context.description = "Quorbell for the desktop: dictation into any app.";
  context.window_icon_png = app_icon_png();
  context.assets = &assets;
  context.content_security_policy = CONTENT_SECURITY_POLICY;
  // dialog_parent_window finds the settings window by the same constant, so a changed label has to
  // be changed there.
  context.privileged_windows = {SETTINGS_WINDOW_LABEL};
  return context;
}

}  // namespace qb
