// The replacement journal beside the executable, as a crash or another program may have left
// it: any bytes read as a journal in one of the two states, and a journal that reads writes
// out to text that reads back the same. The second half of the input is a redirect target a
// download server may answer with: resolving it never fails on a valid current URL other
// than with an error.
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "update/download.h"
#include "update/replace.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const update::internal::Journal j = update::internal::parseJournal(text);
  FUZZ_CHECK(j.state == "swapping" || j.state == "swapped", "state " + j.state);
  const std::string written = update::internal::encodeJournal(j);
  const update::internal::Journal back = update::internal::parseJournal(written);
  FUZZ_CHECK(back.state == j.state && back.from == j.from && back.to == j.to,
             "journal does not read back: " + written);
  if (size <= 2048) {
    auto next = update::internal::resolveRedirect("https://dl.example.com/1.2.0/kestrova", text);
    if (next) FUZZ_CHECK(!next->empty(), std::string("empty redirect target"));
  }
  return 0;
}
