// The bridge's frame format and its checks on a connecting socket, for tests and fuzzing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrova::webview::internal {

enum class FrameKind : uint8_t { kHello, kRequest };

// One frame from a page. A hello carries the window's secret; a request carries an id the
// reply repeats and the request itself (message.h) as its JSON text.
struct BridgeFrame {
  FrameKind kind = FrameKind::kHello;
  std::string secret;
  uint64_t id = 0;
  std::string request;
};

// Ids are JSON numbers in the page, so they stay within what a double holds exactly.
inline constexpr uint64_t kMaxRequestId = (uint64_t{1} << 53) - 1;

// Reads one frame; anything else fails with ErrBadMessage (wrapped with the reason).
base::Result<BridgeFrame> ParseBridgeFrame(std::string_view json);

std::string ReplyFrame(uint64_t id, std::string_view reply_json);
// The payload is re-encoded so that one JSON value, and nothing else, reaches the page.
std::string EventFrame(std::string_view event, std::string_view payload_json);

// The 32 secret bytes written in the URL fragment as 64 lower-case hex digits.
std::string EncodeSecret(const std::array<uint8_t, 32>& secret);
std::optional<std::array<uint8_t, 32>> DecodeSecret(std::string_view text);

// The uid owning the TCP socket whose local address is peer and whose remote address is
// local (both "a.b.c.d:port"), asked of the kernel's socket diagnostics.
base::Result<uint32_t> SocketOwner(std::string_view local, std::string_view peer);

}  // namespace kestrova::webview::internal
