// What a page posts to the program: every message is outside input. A message that is read is
// well formed (a call has a clean name and a JSON array of arguments), and whatever goes back
// to a page (replies, event scripts) stays one JSON value, whatever the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz/fuzz_util.h"
#include "platform/webview/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wv = kestrova::webview;
  namespace base = kestrova::base;
  const std::string_view in = kestrova::fuzz::AsText(data, size);

  auto msg = wv::ParseMessage(in);
  if (msg && msg->kind == wv::MessageKind::kCall) {
    FUZZ_CHECK(!msg->name.empty() && msg->name.size() <= wv::kMaxNameBytes, std::string(in));
    for (unsigned char c : msg->name) FUZZ_CHECK(c >= 0x20 && c != 0x7f, std::string(in));
    auto args = base::ParseJSON(msg->args);
    FUZZ_CHECK(args.has_value() && args->kind == base::JSONKind::kArray, std::string(in));
  }
  if (!msg) FUZZ_CHECK(base::Is(msg.error(), wv::ErrBadMessage), std::string(in));

  FUZZ_CHECK(base::ParseJSON(wv::ReplyErrorText(in)).has_value(), std::string(in));
  FUZZ_CHECK(base::ParseJSON(wv::ReplyErrorJSON(in)).has_value(), std::string(in));
  const std::string script = wv::EventScript(in, in);
  FUZZ_CHECK(script.ends_with("}}));"), std::string(in));
  return 0;
}
