// The kernel's binary access lists as read from a file's extended attribute: any bytes parse or
// fail cleanly, and a parsed list has one entry per 8 bytes with permissions of at most rwx.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_util.h"
#include "platform/filesec/filesec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kestrova::filesec::Entry;
  auto parsed = kestrova::filesec::ParseACL(std::span<const uint8_t>(data, size));
  if (!parsed) return 0;
  FUZZ_CHECK(size >= 4 && (size - 4) % 8 == 0, "accepted a ragged list");
  FUZZ_CHECK(parsed->size() == (size - 4) / 8, "entry count");
  for (const Entry& e : *parsed) {
    FUZZ_CHECK(e.perm <= 7, "permission bits");
    if (e.kind != Entry::Kind::kUser && e.kind != Entry::Kind::kGroup)
      FUZZ_CHECK(e.id == 0, "id on an unnamed entry");
  }
  return 0;
}
