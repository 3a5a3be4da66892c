// The history queue file is read back from disk, and the profile and upload answers come from
// the service: none of them may crash the program, and what the queue keeps must be valid and
// survive its own encoding unchanged.
#include <algorithm>

#include "desktop/accounthistory/accounthistory.h"
#include "fuzz/fuzz_util.h"

namespace ah = kestrova::accounthistory;
using kestrova::fuzz::AsText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = kestrova::fuzz::Split(AsText(data, size), "\xff");
  auto records = ah::internal::ParseQueue(parts[0]);
  std::string again = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    FUZZ_CHECK(records[i].Valid(), "an invalid record was kept");
    if (i > 0) again += ',';
    again += records[i].JSON();
  }
  again += ']';
  FUZZ_CHECK(ah::internal::ParseQueue(again) == records,
             "the kept records do not survive their encoding");

  if (parts.size() > 1) {
    std::string body(parts[1]);
    int status =
        parts.size() > 2 && !parts[2].empty() ? static_cast<uint8_t>(parts[2][0]) + 200 : 200;
    ah::DoFunc api =
        [&](const kestrova::base::Context&, std::string_view, std::string_view, std::string_view,
            std::string_view) -> kestrova::base::Result<kestrova::accountclient::Response> {
      return kestrova::accountclient::Response{status, "application/json", body};
    };
    ah::ProfileGate gate;
    gate.SignedIn = [] { return true; };
    gate.API = api;
    (void)gate.Keep(kestrova::base::Context::Background());
    (void)gate.Send(kestrova::base::Context::Background());
    ah::HTTPSender sender;
    sender.API = api;
    ah::Record r{"123456786", "incoming", "view", 60000, 1, "user", "p2p"};
    auto err = sender.Send(kestrova::base::Context::Background(), {r});
    FUZZ_CHECK(!err == (status == 200), "only a 200 answer is a success");
  }
  return 0;
}
