// The firewall snapshot and the firewall's configuration files come from outside the process.
// A snapshot that is read always gets one of the defined verdicts; a command is offered only
// for a blocked verdict and a path that cannot leave its quotes; a configuration value never
// spans lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "desktop/netdiag/netdiag.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace nd = kestrova::netdiag;
  const std::string_view in = kestrova::fuzz::AsText(data, size);
  static const std::set<std::pair<std::string, std::string>> kVerdicts = {
      {"ok", "allowed"},
      {"ok", "firewall_off"},
      {"blocked", "block_rule"},
      {"blocked", "no_allow_rule"},
      {"public", "public_network"},
      {"unknown", "no_active_network"}};

  auto snap = nd::ParseSnapshot(in);
  if (snap) {
    auto decided = nd::Decide(*snap);
    FUZZ_CHECK(kVerdicts.contains(decided), std::string(in));
    const auto parts = kestrova::fuzz::Split(in, "\xff");
    const std::string_view exe = parts.size() > 1 ? parts.back() : in;
    auto v = nd::Verdict(*snap, exe);
    FUZZ_CHECK(v.state == decided.first && v.reason == decided.second, std::string(in));
    FUZZ_CHECK(v.command.empty() || (v.state == "blocked" && nd::safeCommandPath(exe)),
               std::string(in));
  } else {
    FUZZ_CHECK(kestrova::base::Is(snap.error(), nd::ErrSnapshot), std::string(in));
  }
  if (nd::safeCommandPath(in)) {
    for (char c : std::string_view("'\"`$;&|\n\r\t/")) {
      FUZZ_CHECK(in.find(c) == std::string_view::npos, std::string(in));
    }
  }
  for (const char* key : {"ENABLED", "DEFAULT_INPUT_POLICY"}) {
    const std::string v = nd::internal::ShellVar(in, key);
    FUZZ_CHECK(v.find('\n') == std::string::npos, std::string(in));
  }
  return 0;
}
