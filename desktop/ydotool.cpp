#include "desktop/ydotool.h"

namespace qb {

YdotoolRun run_ydotool(const std::vector<std::string>&) {
  return YdotoolRun{std::string("not available"), false, ""};
}

}  // namespace qb
