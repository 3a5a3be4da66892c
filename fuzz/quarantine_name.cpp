// File names a viewer sends, destination folders and the user-dirs file: a safe name always
// fits the limits, never holds a separator or a reserved character and is never a device name.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/fs/quarantine/quarantine_internal.h"
#include "base/utf8.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace q = kestrova::quarantine;
  namespace qi = kestrova::quarantine::internal;
  const std::string_view in = kestrova::fuzz::AsText(data, size);
  auto name = q::SaveName(in);
  if (name.has_value()) {
    const std::string& s = *name;
    FUZZ_CHECK(!s.empty() && s.size() <= qi::kMaxNameUTF8, s);
    FUZZ_CHECK(kestrova::base::CountRunes(s) <= qi::kMaxNameChars, s);
    FUZZ_CHECK(kestrova::base::ValidUTF8(s), s);
    FUZZ_CHECK(s.find_first_of("<>:\"/\\|?*") == std::string::npos, s);
    FUZZ_CHECK(s.front() != '.' && s.front() != ' ', s);
    FUZZ_CHECK(!qi::reservedName(s), s);
    FUZZ_CHECK(!qi::checkWireName(s), s);
    const std::string c = qi::conflictName(s, 10000);
    FUZZ_CHECK(c.size() <= qi::kMaxNameUTF8 && kestrova::base::ValidUTF8(c), c);
  } else {
    FUZZ_CHECK(kestrova::base::Is(name.error(), q::ErrInvalidName), in);
  }
  for (const auto* style : {&kestrova::paths::PosixStyle(), &kestrova::paths::WindowsStyle()}) {
    const kestrova::base::Error e = qi::checkDirSyntax(in, *style);
    FUZZ_CHECK(!e || kestrova::base::Is(e, q::ErrInvalidDir), in);
    if (!e) FUZZ_CHECK(style->IsAbs(in) && style->Clean(in) == in, in);
  }
  const std::string dl = qi::parseUserDirs(in, "/home/u");
  FUZZ_CHECK(dl.empty() || (dl[0] == '/' && kestrova::paths::PosixStyle().Clean(dl) == dl), dl);
  return 0;
}
