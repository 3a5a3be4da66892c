// Names and contents of files a viewer sends: every input gets a verdict that never reads past
// the sample and never ranks below what the name alone says.
#include <cstddef>
#include <cstdint>
#include <span>

#include "agent/fs/danger/danger.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace danger = kestrova::danger;
  const auto parts =
      kestrova::fuzz::Split(kestrova::fuzz::AsText(data, size), kestrova::fuzz::kSep);
  const std::string_view name = parts[0];
  const std::string_view body = parts.size() > 1 ? parts[1] : parts[0];
  const auto content = kestrova::fuzz::AsBytes(body);
  const danger::Assessment a = danger::Assess(name, content);
  FUZZ_CHECK(a.Class.value <= 3, name);
  FUZZ_CHECK(!(a.Class < a.NameClass), name);
  FUZZ_CHECK(a.NameClass == danger::ClassifyName(name), name);
  FUZZ_CHECK(a.Signature == danger::Sniff(content), body);
  FUZZ_CHECK(a.Mismatch == danger::Mismatch(name, a.Signature), name);
  FUZZ_CHECK(danger::Openable(a.Class) == (a.Class != danger::ClassExecutable), name);
  FUZZ_CHECK(a.Class.String() != "unknown", name);
  return 0;
}
