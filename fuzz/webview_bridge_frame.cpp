// What a Chromium page sends over its bridge socket: every frame is outside input. A frame that
// is read is a hello with a bounded secret or a request with an id a page's number holds and an
// object for the request; whatever goes back (reply and event frames) stays one JSON value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz/fuzz_util.h"
#include "platform/webview/message.h"
#include "platform/webview/wsbridge_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wv = kestrova::webview;
  namespace base = kestrova::base;
  const std::string_view in = kestrova::fuzz::AsText(data, size);

  auto frame = wv::internal::ParseBridgeFrame(in);
  if (frame && frame->kind == wv::internal::FrameKind::kRequest) {
    FUZZ_CHECK(frame->id <= wv::internal::kMaxRequestId, std::string(in));
    auto req = base::ParseJSON(frame->request);
    FUZZ_CHECK(req.has_value() && req->IsObject(), std::string(in));
    auto reply = base::ParseJSON(wv::internal::ReplyFrame(frame->id, frame->request));
    FUZZ_CHECK(reply.has_value() && reply->IsObject(), std::string(in));
  }
  if (frame && frame->kind == wv::internal::FrameKind::kHello) {
    FUZZ_CHECK(frame->secret.size() <= 128, std::string(in));
    auto secret = wv::internal::DecodeSecret(frame->secret);
    if (secret) FUZZ_CHECK(wv::internal::EncodeSecret(*secret) == frame->secret, std::string(in));
  }
  if (!frame) FUZZ_CHECK(base::Is(frame.error(), wv::ErrBadMessage), std::string(in));

  FUZZ_CHECK(base::ParseJSON(wv::internal::ReplyFrame(7, in)).has_value(), std::string(in));
  FUZZ_CHECK(base::ParseJSON(wv::internal::EventFrame(in, in)).has_value(), std::string(in));
  return 0;
}
