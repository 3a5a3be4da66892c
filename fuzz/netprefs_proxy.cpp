// Proxy addresses as users and the system give them: ParseProxy must accept its own output
// unchanged, and the per-scheme list reader must only ever answer a URL ParseProxy accepts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/netprefs/netprefs.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = netprefs::ParseProxy(text)) {
    auto again = netprefs::ParseProxy(u->String());
    if (!again || again->String() != u->String()) __builtin_trap();
  }
  if (auto w = netprefs::FromWinINET(true, text)) {
    if (!netprefs::ParseProxy(w->String())) __builtin_trap();
  }
  return 0;
}
