// What the file service takes from the viewer's texts without the protocol layer: the offered
// SHA-256 digest (decoded for the audit record and compared ignoring case) and paths cut for
// the audit log. A decoded digest prints back as the same digits in lower case; a cut path is
// a prefix of at most the limit that never ends inside a UTF-8 character.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/fs/xfer/xfer_internal.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace internal = kestrova::xfer::internal;
  const std::string_view text = kestrova::fuzz::AsText(data, size);

  if (auto d = internal::digestOf(text)) {
    const std::string hex = internal::hexOf(d->bytes);
    FUZZ_CHECK(hex.size() == 64, text);
    FUZZ_CHECK(internal::equalFold(hex, text), text);
    FUZZ_CHECK(internal::digestOf(hex) == d, text);
    FUZZ_CHECK(d->String() == hex, text);
  } else {
    FUZZ_CHECK(text.size() != 64 ||
                   text.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos,
               text);
  }
  FUZZ_CHECK(internal::equalFold(text, text), text);

  for (size_t limit : {size_t{0}, size_t{1}, size_t{7}, size_t{512}}) {
    const std::string cut = internal::truncate(text, limit);
    FUZZ_CHECK(cut.size() <= limit || cut.size() == text.size(), text);
    FUZZ_CHECK(text.substr(0, cut.size()) == cut, text);
    if (cut.size() < text.size()) {
      FUZZ_CHECK((static_cast<uint8_t>(text[cut.size()]) & 0xC0) != 0x80 || cut.empty(), text);
    }
  }
  return 0;
}
