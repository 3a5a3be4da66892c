// The canonical writer's direct path; for kep's own sources and tests only.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::kep::internal {

// Appends the canonical form of data to out straight from the text, without building a tree,
// and returns true; returns false, leaving out as it was, when the reader would refuse data in
// integer mode. It gives no reasons: CanonicalJSON reads a refused text again for its error.
bool canonicalDirect(std::string_view data, std::string& out);

}  // namespace kestrova::kep::internal
