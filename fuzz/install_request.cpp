// The install request a page sends: whatever arrives, an accepted argument writes back as
// JSON that reads to the same request, and a refusal is always the one bad-arguments error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "desktop/install/service.h"
#include "fuzz/fuzz_util.h"

namespace ki = kestrova::install;
namespace kf = kestrova::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto req = ki::internal::parseRequest(kf::AsText(data, size));
  if (!req) {
    FUZZ_CHECK(req.error() == ki::ErrBadArguments, req.error().Text());
    return 0;
  }
  kestrova::base::JSONWriter w;
  w.BeginArray()
      .BeginObject()
      .Key("scope")
      .String(req->scope)
      .Key("desktop_shortcut")
      .Bool(req->desktop_shortcut)
      .Key("autostart")
      .Bool(req->autostart)
      .EndObject()
      .EndArray();
  auto again = ki::internal::parseRequest(w.str());
  FUZZ_CHECK(again.has_value(), w.str());
  FUZZ_CHECK(again->scope == req->scope && again->desktop_shortcut == req->desktop_shortcut &&
                 again->autostart == req->autostart,
             w.str());
  return 0;
}
