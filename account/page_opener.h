#pragma once
// How the account opens a web page: the user's browser in the program; tests give their own.
#include <functional>
#include <string_view>

#include "base/expected.h"

namespace qb {

using PageOpener = std::function<Outcome(std::string_view url)>;

// Opens pages through open_page with the running application.
PageOpener browser_page_opener();

}  // namespace qb
