#pragma once
// Process-wide objects that threads may still use while the process ends.
#include <utility>

namespace qb {

// Builds an object that is never destroyed. Static destructors run while threads may still
// be at work; an object they reach must outlive them. Use it only to initialise a static,
// so each object is built once:
//   static const Catalogue& catalogue = make_immortal<Catalogue>(load_catalogue());
template <class T, class... Args>
T& make_immortal(Args&&... args) {
  return *new T(std::forward<Args>(args)...);
}

}  // namespace qb
