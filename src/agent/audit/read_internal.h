// Internals of reading and export that tests reach.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::audit::internal {

// One CSV cell of a data row: guarded against formula injection, then quoted as RFC 4180.
std::string csvCell(std::string_view cell);

}  // namespace kestrova::audit::internal
