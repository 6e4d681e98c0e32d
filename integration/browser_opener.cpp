#include "integration/browser_opener.h"

namespace qb {

Outcome open_page(const shell::AppHandle& app, std::string_view url) { return app.open_url(url); }

}  // namespace qb
