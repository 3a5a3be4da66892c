// "cert.json": what reads writes back to a text that reads equal.
#include "fuzz_util.h"
#include "identity/files.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto file = identity::decodeCertFile(fuzz::AsText(data, size));
  if (!file) return 0;
  const std::string text = identity::encodeCertFile(*file);
  auto back = identity::decodeCertFile(text);
  FUZZ_CHECK(back.has_value(), text);
  FUZZ_CHECK(back->v == file->v && back->id == file->id && back->chain == file->chain &&
                 back->renewAfter == file->renewAfter && back->ephemeral == file->ephemeral,
             text);
  return 0;
}
