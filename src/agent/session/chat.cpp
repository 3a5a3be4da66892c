#include <array>

#include "agent/session/host.h"
#include "agent/session/session.h"
#include "base/random.h"

namespace kestrova::session {

namespace {

std::string hex(std::span<const uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t x : b) {
    out.push_back(kHex[x >> 4]);
    out.push_back(kHex[x & 15]);
  }
  return out;
}

}  // namespace

base::Error Host::SendChat(const kep::SessionID& sid, std::string_view text) {
  auto s = find(sid);
  if (!s) return consent::ErrUnknownSession;
  auto handler = s->handler();
  if (!handler || !s->offers("chat.v1")) return ErrChatUnavailable;
  std::array<uint8_t, 8> raw{};
  if (base::Error err = base::TryRandomFill(raw)) return base::Errorf("session: chat id: %w", err);
  const std::string id = "h" + hex(raw);
  auto [ctx, cancel] = base::WithTimeout(s->ctx, *cfg_.Clock, base::seconds(5));
  base::Error err =
      handler->SendChat(ctx, id, std::string(text), base::UnixMilli(cfg_.Clock->Now()));
  cancel();
  if (err) return base::Errorf("session: send chat: %w", err);
  return {};
}

}  // namespace kestrova::session
