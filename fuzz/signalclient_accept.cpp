// The viewer's second reading of a "session.accept" body the protocol reader refused for
// lacking "screen.view": the body with "screen.view" put into its granted list. What comes out
// differs from the input only there, holds exactly one more grant, and is never changed twice.
#include <string>

#include "base/json.h"
#include "fuzz_util.h"
#include "kep/session.h"
#include "signalclient/session_internal.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(fuzz::AsText(data, size));
  auto fixed = signalclient::internal::withScreenViewGranted(body);
  if (!fixed) return 0;
  auto before = base::ParseJSON(body);
  auto after = base::ParseJSON(*fixed);
  FUZZ_CHECK(before.has_value() && after.has_value(), "changed body is not JSON");
  const base::JSONValue* g0 = before->FindExact("granted");
  const base::JSONValue* g1 = after->FindExact("granted");
  FUZZ_CHECK(g0 != nullptr && g1 != nullptr, "granted list lost");
  FUZZ_CHECK(g1->items.size() == g0->items.size() + 1, "not exactly one more grant");
  FUZZ_CHECK(g1->items[0].text == "screen.view", "screen.view not added");
  for (size_t i = 0; i < g0->items.size(); ++i) {
    FUZZ_CHECK(g1->items[i + 1].text == g0->items[i].text, "a grant changed");
  }
  const size_t at = static_cast<size_t>(g0->raw.data() - body.data());
  FUZZ_CHECK(fixed->compare(0, at, body, 0, at) == 0, "text before the list changed");
  const std::string tail = body.substr(at + g0->raw.size());
  FUZZ_CHECK(fixed->ends_with(tail), "text after the list changed");
  FUZZ_CHECK(!signalclient::internal::withScreenViewGranted(*fixed), "changed twice");
  (void)kep::ParseSessionBody(kep::kTypeSessionAccept, *fixed);
  return 0;
}
