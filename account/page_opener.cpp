/*
 * Wraps open_page in a callable that fetches the application handle at each call, not when it is
 * made.
 */
#include "account/page_opener.h"

#include "app/state.h"
#include "integration/browser_opener.h"

namespace qb {

PageOpener browser_page_opener() {
  return [](std::string_view url) { return open_page(APP_HANDLE.get(), url); };
}

}  // namespace qb
