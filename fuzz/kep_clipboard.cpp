// The clipboard channel: a sequence of messages (separated by 0xFF 0xFE) fed to the reader and
// one assembler. A completed text must be valid UTF-8 within the size limit, and splitting it
// again must give parts that write, read and assemble back to the same text.
#include "base/utf8.h"
#include "fuzz_util.h"
#include "kep/clipboard.h"

using namespace kestrova;

namespace {

void CheckRoundTrip(int64_t seq, const std::string& text) {
  auto parts = kep::SplitClipboardText(seq, text);
  FUZZ_CHECK(parts.has_value(), parts.error().Text());
  kep::ClipboardAssembler again;
  std::optional<std::string> whole;
  for (const auto& part : *parts) {
    auto wire = kep::MarshalClipboard(part);
    FUZZ_CHECK(wire.has_value(), wire.error().Text());
    FUZZ_CHECK(wire->size() <= kep::kClipboardMaxMessage, std::to_string(wire->size()));
    auto read = kep::ParseClipboard(*wire);
    FUZZ_CHECK(read.has_value() && *read == part, *wire);
    auto got = again.Add(*read);
    FUZZ_CHECK(got.has_value(), got.error().Text());
    if (*got) whole = std::move(**got);
  }
  FUZZ_CHECK(whole.has_value() && *whole == text, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kep::ClipboardAssembler assembler;
  for (std::string_view msg : fuzz::Split(fuzz::AsText(data, size), fuzz::kSep)) {
    auto part = kep::ParseClipboard(msg);
    if (!part) continue;
    FUZZ_CHECK(!part->validate(), std::string(msg));
    auto got = assembler.Add(*part);
    if (!got || !*got) continue;
    FUZZ_CHECK((*got)->size() <= kep::kClipboardMaxText, std::to_string((*got)->size()));
    FUZZ_CHECK(base::ValidUTF8(**got), **got);
    CheckRoundTrip(part->seq, **got);
  }
  return 0;
}
