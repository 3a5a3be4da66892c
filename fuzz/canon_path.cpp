// Paths a viewer names and the listing cursors it sends back: every input gets a reason or a
// clean absolute path in both styles, and cursors open only when they were sealed here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/fs/canon/canon_internal.h"
#include "fuzz/fuzz_util.h"

namespace {

namespace canon = kestrova::canon;
namespace ci = kestrova::canon::internal;
namespace paths = kestrova::paths;

void checkStyle(std::string_view in, const paths::Style& style, std::string_view home) {
  for (bool tilde : {false, true}) {
    const ci::Lexed l = ci::lex(in, tilde, style);
    if (!l.reason.empty()) {
      FUZZ_CHECK(l.elems.empty(), in);
      continue;
    }
    FUZZ_CHECK(!in.empty() && in.size() <= ci::kMaxPathBytes, in);
    auto e = ci::expand(l, home, style);
    FUZZ_CHECK(e.has_value(), in);
    // What passed names a clean absolute path that passes again, unchanged.
    FUZZ_CHECK(*e == style.Clean(*e) && style.IsAbs(*e), *e);
    const ci::Lexed again = ci::lex(*e, false, style);
    FUZZ_CHECK(again.reason.empty(), *e);
    FUZZ_CHECK(l.home || again.elems == l.elems, *e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = kestrova::fuzz::AsText(data, size);
  checkStyle(in, paths::PosixStyle(), "/home/user");
  checkStyle(in, paths::WindowsStyle(), "C:\\Users\\user");
  (void)ci::isDeviceName(in);

  const std::vector<uint8_t> key(32, 9);
  auto off = ci::openCursor(key, "/home/user", in);
  if (off.has_value()) {
    FUZZ_CHECK(*off < ci::kMaxCursorOffset, in);
    FUZZ_CHECK(ci::sealCursor(key, "/home/user", *off) == in, in);
  } else {
    FUZZ_CHECK(canon::ReasonOf(off.error()) == "cursor_bad", in);
  }
  const std::string label = ci::cutLabel(in);
  FUZZ_CHECK(label.size() <= ci::kMaxLabelBytes, in);
  FUZZ_CHECK(ci::cutEventPath(in).size() <= ci::kMaxEventPath, in);
  return 0;
}
