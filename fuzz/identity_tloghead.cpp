// "tlog-heads.json": the file reader, the head reader over each stored head, and the writer
// (what reads writes back, within the size limit, to a text that reads equal).
#include "fuzz_util.h"
#include "identity/tloghead.h"
#include "kep/tlog.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto file = identity::decodeHeadsFile(fuzz::AsText(data, size));
  if (!file) return 0;
  for (const auto& [server, head] : file->Heads) (void)kep::ParseSTH(head);
  identity::headsFile evicted = *file;
  identity::evictHeads(evicted, file->Heads.empty() ? "" : file->Heads.begin()->first);
  FUZZ_CHECK(evicted.Heads.size() <= identity::kMaxHeadServers, std::string("eviction"));
  auto text = identity::encodeHeadsFile(*file);
  if (!text) return 0;  // a server key that is not UTF-8, or a text over the limit
  auto back = identity::decodeHeadsFile(*text);
  FUZZ_CHECK(back.has_value() && *back == *file, *text);
  return 0;
}
