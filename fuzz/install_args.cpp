// The elevated helper's command line and the leading "--wait-pid" pair: whatever arguments
// arrive (split at 0xFF bytes), an accepted helper command names a clean, absolute, local
// stage directory that parses again to itself, and a stripped pair leaves exactly the rest.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/install/elevated.h"
#include "fuzz/fuzz_util.h"
#include "platform/paths/style.h"

namespace ki = kestrova::install;
namespace kf = kestrova::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  if (size > 0) {
    for (std::string_view part : kf::Split(kf::AsText(data, size), "\xff")) {
      args.emplace_back(part);
    }
  }

  auto parsed = ki::ParseElevatedArgs(args);
  if (parsed) {
    FUZZ_CHECK(parsed->Command == args[0], args[0]);
    if (parsed->Command == ki::kApplyUpdate) {
      const auto& style = kestrova::paths::PosixStyle();
      const std::string& dir = parsed->StageDir;
      FUZZ_CHECK(style.IsAbs(dir) && style.Clean(dir) == dir && ki::localPath(dir), dir);
      auto again = ki::ParseElevatedArgs({parsed->Command, dir});
      FUZZ_CHECK(again && again->StageDir == dir, dir);
    } else {
      FUZZ_CHECK(parsed->StageDir.empty(), parsed->StageDir);
    }
  }

  auto stripped = ki::StripWaitPID(args);
  if (stripped) {
    if (!args.empty() && args[0] == ki::kWaitPID) {
      FUZZ_CHECK(stripped->PID > 0, args[1]);
      FUZZ_CHECK(
          std::all_of(args[1].begin(), args[1].end(), [](char c) { return c >= '0' && c <= '9'; }),
          args[1]);
      FUZZ_CHECK(
          std::equal(stripped->Args.begin(), stripped->Args.end(), args.begin() + 2, args.end()),
          "rest");
    } else {
      FUZZ_CHECK(stripped->PID == 0 && stripped->Args == args, "unchanged");
    }
  }
  return 0;
}
