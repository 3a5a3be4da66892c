#include "desktop/service/protocol.h"

#include <cstring>
#include <initializer_list>
#include <utility>

#include "base/format.h"
#include "base/utf8.h"
#include "platform/net/conn.h"

namespace kestrova::service {
namespace {

// Senders per role as bit sets over the type codes, fixed at compile time.
constexpr uint32_t Bits(std::initializer_list<int> types) {
  uint32_t bits = 0;
  for (int t : types) bits |= 1u << t;
  return bits;
}
constexpr uint32_t kAppSends = Bits({1, 2, 3, 4, 10, 11, 13});
constexpr uint32_t kServiceSends = Bits({1, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15, 16, 17});
constexpr uint32_t kHelperSends = Bits({1, 5, 6, 7, 8, 9, 14, 16});
// Ctrl+Alt+Del comes only from the app; the service never forwards it as a frame.
static_assert((kServiceSends & (1u << 11)) == 0);

// Little-endian field access over a payload whose size was checked before.
class Fields {
 public:
  explicit Fields(std::span<const uint8_t> p) : p_(p) {}
  uint8_t U8() { return p_[at_++]; }
  uint16_t U16() {
    uint16_t v = static_cast<uint16_t>(p_[at_] | p_[at_ + 1] << 8);
    at_ += 2;
    return v;
  }
  uint32_t U32() {
    uint32_t v = static_cast<uint32_t>(p_[at_]) | static_cast<uint32_t>(p_[at_ + 1]) << 8 |
                 static_cast<uint32_t>(p_[at_ + 2]) << 16 |
                 static_cast<uint32_t>(p_[at_ + 3]) << 24;
    at_ += 4;
    return v;
  }
  int16_t I16() { return static_cast<int16_t>(U16()); }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  // A boolean: exactly 0 or 1.
  base::Error Bool(bool& out) {
    uint8_t b = U8();
    if (b > 1) return base::Errorf("%w: bool byte %d", ErrProtocol, b);
    out = b == 1;
    return {};
  }
  std::span<const uint8_t> Rest() const { return p_.subspan(at_); }

 private:
  std::span<const uint8_t> p_;
  size_t at_ = 0;
};

void PutU8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 24));
}
void PutBool(std::vector<uint8_t>& out, bool v) { out.push_back(v ? 1 : 0); }

base::Error ExactSize(MsgType t, size_t got, size_t want) {
  if (got == want) return {};
  return base::Errorf("%w: type %d: payload %d bytes, want %d", ErrProtocol, static_cast<int>(t),
                      got, want);
}

bool SideOK(uint32_t v) { return v >= 1 && v <= kMaxSide; }
bool CoordOK(int32_t v) { return v >= -kMaxCoord && v <= kMaxCoord; }

// Reads exactly buf.size() bytes. *got counts what arrived before a failure; end of stream
// after at least one byte becomes net::ErrUnexpectedEOF.
base::Error ReadFull(Source& src, std::span<uint8_t> buf, size_t* got) {
  *got = 0;
  while (*got < buf.size()) {
    auto n = src.Read(buf.subspan(*got));
    if (!n) {
      if (*got > 0 && base::Is(n.error(), net::ErrEOF)) return net::ErrUnexpectedEOF;
      return n.error();
    }
    if (*n == 0) return net::ErrUnexpectedEOF;  // a source that makes no progress
    *got += *n;
  }
  return {};
}

template <size_t... I>
std::optional<Message> MakeMessage(uint8_t t, std::index_sequence<I...>) {
  std::optional<Message> m;
  ((t == I + 1 ? (m.emplace(std::in_place_index<I>), 0) : 0), ...);
  return m;
}

}  // namespace

std::string String(Role r) {
  switch (r) {
    case Role::kApp:
      return "app";
    case Role::kService:
      return "service";
    case Role::kHelper:
      return "helper";
  }
  return base::Sprintf("role(%d)", static_cast<int>(r));
}

std::string String(LeaveReason r) {
  switch (r) {
    case LeaveReason::kDesktopSwitch:
      return "desktop-switch";
    case LeaveReason::kSessionLock:
      return "session-lock";
    case LeaveReason::kSessionUnlock:
      return "session-unlock";
    case LeaveReason::kSessionChange:
      return "session-change";
    case LeaveReason::kNotWinlogon:
      return "not-winlogon";
    case LeaveReason::kDesktopUnreadable:
      return "desktop-unreadable";
    case LeaveReason::kNotWinlogonAtStart:
      return "not-winlogon-at-start";
    case LeaveReason::kCaptureSwitch:
      return "capture-switch";
    case LeaveReason::kNone:
      break;
  }
  return "none";
}

std::string String(ApprovalState s) {
  switch (s) {
    case ApprovalState::kPending:
      return "pending";
    case ApprovalState::kApprove:
      return "approve";
    case ApprovalState::kDeny:
      return "deny";
    case ApprovalState::kTimeout:
      return "timeout";
    case ApprovalState::kExpire:
      return "expire";
  }
  return base::Sprintf("ApprovalState(%d)", static_cast<int>(s));
}

std::string String(const Monitor& m) {
  return base::Sprintf("{X:%d Y:%d W:%d H:%d Primary:%t}", m.X, m.Y, m.W, m.H, m.Primary);
}

std::string String(const FrameBegin& f) {
  return base::Sprintf("{Monitor:%d W:%d H:%d Full:%t}", f.Monitor, f.W, f.H, f.Full);
}

bool MaySend(Role from, MsgType t) {
  int code = static_cast<int>(t);
  if (code < 1 || code > kMaxMsgType) return false;
  switch (from) {
    case Role::kApp:
      return (kAppSends >> code) & 1;
    case Role::kService:
      return (kServiceSends >> code) & 1;
    case Role::kHelper:
      return (kHelperSends >> code) & 1;
  }
  return false;
}

// Hello

void Hello::appendPayload(std::vector<uint8_t>& out) const {
  PutU16(out, Version);
  PutU8(out, static_cast<uint8_t>(Role));
}

base::Error Hello::decode(std::span<const uint8_t> p) {
  if (auto err = ExactSize(kType, p.size(), 3)) return err;
  Fields f(p);
  Version = f.U16();
  uint8_t role = f.U8();
  if (role < 1 || role > 3) return base::Errorf("%w: hello: unknown role %d", ErrProtocol, role);
  Role = static_cast<service::Role>(role);
  return {};
}

// Arm

void Arm::appendPayload(std::vector<uint8_t>& out) const {
  PutBool(out, Input);
  PutU8(out, static_cast<uint8_t>(Lang));
}

base::Error Arm::decode(std::span<const uint8_t> p) {
  if (auto err = ExactSize(kType, p.size(), 2)) return err;
  Fields f(p);
  if (auto err = f.Bool(Input)) return err;
  uint8_t lang = f.U8();
  if (lang >= 2) return base::Errorf("%w: arm: language %d", ErrProtocol, lang);
  Lang = static_cast<service::Lang>(lang);
  return {};
}

// SecureRequest

void SecureRequest::appendPayload(std::vector<uint8_t>& out) const { PutU32(out, ID); }

base::Error SecureRequest::decode(std::span<const uint8_t> p) {
  if (auto err = ExactSize(kType, p.size(), 4)) return err;
  Fields f(p);
  ID = f.U32();
  if (ID == 0) return base::Errorf("%w: secure request id 0", ErrProtocol);
  return {};
}

// SecureState

void SecureState::appendPayload(std::vector<uint8_t>& out) const {
  PutU8(out, static_cast<uint8_t>(State));
  PutU32(out, ID);
  PutU8(out, static_cast<uint8_t>(Reason));
}

base::Error SecureState::decode(std::span<const uint8_t> p) {
  if (auto err = ExactSize(kType, p.size(), 6)) return err;
  Fields f(p);
  uint8_t state = f.U8();
  ID = f.U32();
  uint8_t reason = f.U8();
  if (state > 3) return base::Errorf("%w: secure state %d", ErrProtocol, state);
  if (reason > 8 || (reason != 0 && state != 0)) {
    return base::Errorf("%w: secure state %d reason %d", ErrProtocol, state, reason);
  }
  State = static_cast<SecureStateValue>(state);
  Reason = static_cast<LeaveReason>(reason);
  return {};
}

// Monitors

void Monitors::appendPayload(std::vector<uint8_t>& out) const {
  // A list longer than a byte can count is refused by the writer's size limit anyway.
  PutU8(out, static_cast<uint8_t>(List.size() > 255 ? 255 : List.size()));
  for (const Monitor& m : List) {
    PutU32(out, static_cast<uint32_t>(m.X));
    PutU32(out, static_cast<uint32_t>(m.Y));
    PutU32(out, m.W);
    PutU32(out, m.H);
    PutBool(out, m.Primary);
  }
}

base::Error Monitors::decode(std::span<const uint8_t> p) {
  if (p.empty()) return base::Errorf("%w: monitors: empty", ErrProtocol);
  Fields f(p);
  uint8_t n = f.U8();
  if (n == 0 || n > kMaxMonitors) return base::Errorf("%w: monitors: count %d", ErrProtocol, n);
  if (auto err = ExactSize(kType, p.size(), 1 + 17 * size_t{n})) return err;
  List.clear();
  List.reserve(n);
  for (int i = 0; i < n; ++i) {
    Monitor m;
    m.X = f.I32();
    m.Y = f.I32();
    m.W = f.U32();
    m.H = f.U32();
    if (auto err = f.Bool(m.Primary)) return err;
    if (!SideOK(m.W) || !SideOK(m.H) || !CoordOK(m.X) || !CoordOK(m.Y)) {
      return base::Errorf("%w: monitors: bad geometry %s", ErrProtocol, String(m));
    }
    List.push_back(m);
  }
  return {};
}

// FrameBegin

void FrameBegin::appendPayload(std::vector<uint8_t>& out) const {
  PutU8(out, Monitor);
  PutU16(out, W);
  PutU16(out, H);
  PutBool(out, Full);
}

base::Error FrameBegin::decode(std::span<const uint8_t> p) {
  if (auto err = ExactSize(kType, p.size(), 6)) return err;
  Fields f(p);
  Monitor = f.U8();
  W = f.U16();
  H = f.U16();
  if (auto err = f.Bool(Full)) return err;
  if (Monitor >= kMaxMonitors || !SideOK(W) || !SideOK(H)) {
    return base::Errorf("%w: frame begin %s", ErrProtocol, String(*this));
  }
  return {};
}

// Tile

void Tile::appendPayload(std::vector<uint8_t>& out) const {
  PutU16(out, X);
  PutU16(out, Y);
  PutU16(out, W);
  PutU16(out, H);
  out.insert(out.end(), Pix.begin(), Pix.end());
}

base::Error Tile::decode(std::span<const uint8_t> p) {
  if (p.size() < 8) return base::Errorf("%w: tile: %d bytes", ErrProtocol, p.size());
  Fields f(p);
  X = f.U16();
  Y = f.U16();
  W = f.U16();
  H = f.U16();
  Pix = f.Rest();
  const uint64_t want = uint64_t{4} * W * H;
  if (W < 1 || H < 1 || uint32_t{X} + W > kMaxSide || uint32_t{Y} + H > kMaxSide ||
      Pix.size() != want) {
    return base::Errorf("%w: tile %d,%d %dx%d with %d bytes", ErrProtocol, X, Y, W, H, Pix.size());
  }
  return {};
}

// Input

void Input::appendPayload(std::vector<uint8_t>& out) const {
  PutU8(out, static_cast<uint8_t>(Kind));
  switch (Kind) {
    case InputKind::kMove:
      PutU32(out, static_cast<uint32_t>(MonX));
      PutU32(out, static_cast<uint32_t>(MonY));
      PutU32(out, MonW);
      PutU32(out, MonH);
      PutU16(out, PX);
      PutU16(out, PY);
      break;
    case InputKind::kButton:
      PutU8(out, Button);
      PutBool(out, Down);
      break;
    case InputKind::kWheel:
      PutU16(out, static_cast<uint16_t>(DX));
      PutU16(out, static_cast<uint16_t>(DY));
      break;
    case InputKind::kKey:
      PutU16(out, Usage);
      PutBool(out, Down);
      PutBool(out, Repeat);
      break;
    case InputKind::kText:
      out.insert(out.end(), Text.begin(), Text.end());
      break;
    case InputKind::kReleaseAll:
      break;
  }
}

base::Error Input::decode(std::span<const uint8_t> p) {
  if (p.empty()) return base::Errorf("%w: input: empty", ErrProtocol);
  Fields f(p);
  uint8_t kind = f.U8();
  const size_t body = p.size() - 1;
  switch (static_cast<InputKind>(kind)) {
    case InputKind::kMove:
      if (auto err = ExactSize(kType, body, 20)) return err;
      MonX = f.I32();
      MonY = f.I32();
      MonW = f.U32();
      MonH = f.U32();
      PX = f.U16();
      PY = f.U16();
      if (!SideOK(MonW) || !SideOK(MonH)) {
        return base::Errorf("%w: input: monitor %dx%d", ErrProtocol, MonW, MonH);
      }
      break;
    case InputKind::kButton:
      if (auto err = ExactSize(kType, body, 2)) return err;
      Button = f.U8();
      if (Button >= 5) return base::Errorf("%w: input: button %d", ErrProtocol, Button);
      if (auto err = f.Bool(Down)) return err;
      break;
    case InputKind::kWheel:
      if (auto err = ExactSize(kType, body, 4)) return err;
      DX = f.I16();
      DY = f.I16();
      break;
    case InputKind::kKey:
      if (auto err = ExactSize(kType, body, 4)) return err;
      Usage = f.U16();
      if (auto err = f.Bool(Down)) return err;
      if (auto err = f.Bool(Repeat)) return err;
      break;
    case InputKind::kText: {
      auto rest = f.Rest();
      std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
      if (text.empty() || text.size() > kMaxText || !base::ValidUTF8(text)) {
        return base::Errorf("%w: input: text of %d bytes", ErrProtocol, body);
      }
      Text.assign(text);
      break;
    }
    case InputKind::kReleaseAll:
      if (auto err = ExactSize(kType, body, 0)) return err;
      break;
    default:
      return base::Errorf("%w: input: kind %d", ErrProtocol, kind);
  }
  Kind = static_cast<InputKind>(kind);
  return {};
}

// Select

void Select::appendPayload(std::vector<uint8_t>& out) const { PutU8(out, Monitor); }

base::Error Select::decode(std::span<const uint8_t> p) {
  if (auto err = ExactSize(kType, p.size(), 1)) return err;
  Monitor = p[0];
  if (Monitor >= kMaxMonitors) return base::Errorf("%w: select: monitor %d", ErrProtocol, Monitor);
  return {};
}

// HelperConfig

void HelperConfig::appendPayload(std::vector<uint8_t>& out) const {
  PutU8(out, static_cast<uint8_t>(Lang));
}

base::Error HelperConfig::decode(std::span<const uint8_t> p) {
  if (auto err = ExactSize(kType, p.size(), 1)) return err;
  if (p[0] >= 2) return base::Errorf("%w: helper config: language %d", ErrProtocol, p[0]);
  Lang = static_cast<service::Lang>(p[0]);
  return {};
}

// Approval

void Approval::appendPayload(std::vector<uint8_t>& out) const {
  PutU8(out, static_cast<uint8_t>(State));
  PutU32(out, ID);
}

base::Error Approval::decode(std::span<const uint8_t> p) {
  if (auto err = ExactSize(kType, p.size(), 5)) return err;
  Fields f(p);
  uint8_t state = f.U8();
  ID = f.U32();
  if (state < 1 || state > 4) return base::Errorf("%w: approval state %d", ErrProtocol, state);
  State = static_cast<ApprovalState>(state);
  return {};
}

// The empty types

template <MsgType T>
base::Error Empty<T>::decode(std::span<const uint8_t> p) {
  return ExactSize(T, p.size(), 0);
}
template struct Empty<MsgType::kDisarm>;
template struct Empty<MsgType::kFrameEnd>;
template struct Empty<MsgType::kSAS>;
template struct Empty<MsgType::kStop>;
template struct Empty<MsgType::kEmergency>;
template struct Empty<MsgType::kRefresh>;

// Any record

std::optional<Message> newMessage(uint8_t t) {
  return MakeMessage(t, std::make_index_sequence<std::variant_size_v<Message>>());
}

MsgType Type(const Message& m) { return static_cast<MsgType>(m.index() + 1); }

void appendPayload(const Message& m, std::vector<uint8_t>& out) {
  std::visit([&out](const auto& r) { r.appendPayload(out); }, m);
}

base::Error decode(Message& m, std::span<const uint8_t> p) {
  return std::visit([p](auto& r) { return r.decode(p); }, m);
}

// Reader

base::Result<Message> Reader::Read() {
  uint8_t head[kHeaderSize];
  size_t got = 0;
  if (auto err = ReadFull(*src_, head, &got)) {
    if (got > 0 && base::Is(err, net::ErrUnexpectedEOF)) {
      return base::Fail(base::Errorf("%w: truncated header", ErrProtocol));
    }
    return base::Fail(err);
  }
  const uint32_t length = static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
                          static_cast<uint32_t>(head[2]) << 16 |
                          static_cast<uint32_t>(head[3]) << 24;
  const uint8_t type = head[4];
  if (type < 1 || type > kMaxMsgType) {
    return base::Fail(base::Errorf("%w: unknown type %d", ErrProtocol, type));
  }
  if (!MaySend(from_, static_cast<MsgType>(type))) {
    return base::Fail(
        base::Errorf("%w: %s may not send type %d", ErrProtocol, String(from_), type));
  }
  const uint32_t limit = kPayloadLimit[type];
  if (length < 1 || length - 1 > limit) {
    return base::Fail(
        base::Errorf("%w: type %d with length %d, limit %d", ErrProtocol, type, length, limit + 1));
  }
  const size_t size = length - 1;
  if (buf_.size() < size) {
    // Small frames share one 64-byte buffer; a larger one is sized exactly once.
    buf_ = std::vector<uint8_t>(length <= 64 ? 64 : size);
  }
  std::span<uint8_t> payload(buf_.data(), size);
  if (auto err = ReadFull(*src_, payload, &got)) {
    if (base::Is(err, net::ErrEOF)) err = net::ErrUnexpectedEOF;
    return base::Fail(base::Errorf("%w: truncated payload of type %d: %w", ErrProtocol, type, err));
  }
  std::optional<Message> m = newMessage(type);
  if (auto err = decode(*m, payload)) return base::Fail(err);
  return std::move(*m);
}

// Writer

void Writer::Begin(MsgType t) {
  // Room for the type's largest frame at once, so a stream of frames of varying sizes (tiles)
  // stops allocating after its first frame.
  if (const auto code = static_cast<size_t>(t); code < kPayloadLimit.size()) {
    buf_.reserve(kHeaderSize + kPayloadLimit[code]);
  }
  buf_.resize(kHeaderSize);
  std::memset(buf_.data(), 0, 4);
  buf_[4] = static_cast<uint8_t>(t);
}

base::Error Writer::Finish(MsgType t, Checker check) {
  const int code = static_cast<int>(t);
  const size_t size = buf_.size() - kHeaderSize;
  const bool known = code >= 1 && code <= kMaxMsgType;
  if (!known || size > kPayloadLimit[code]) {
    return base::Errorf("%w: encode type %d: %d bytes", ErrProtocol, code, size);
  }
  if (auto err = check(std::span<const uint8_t>(buf_).subspan(kHeaderSize))) {
    return base::Errorf("encode type %d: %w", code, err);
  }
  const uint32_t length = static_cast<uint32_t>(size + 1);
  buf_[0] = static_cast<uint8_t>(length);
  buf_[1] = static_cast<uint8_t>(length >> 8);
  buf_[2] = static_cast<uint8_t>(length >> 16);
  buf_[3] = static_cast<uint8_t>(length >> 24);
  if (auto err = sink_->Write(buf_)) return base::Errorf("write type %d: %w", code, err);
  return {};
}

base::Error Writer::Write(const Message& m) {
  return std::visit([this](const auto& r) { return Write(r); }, m);
}

// Handshake

base::Error handshake(Reader& r, Writer& w, Role self, Role peer, bool first) {
  if (first) {
    if (auto err = w.Write(Hello{kProtocolVersion, self})) return err;
  }
  auto m = r.Read();
  if (!m) return base::Errorf("read hello: %w", m.error());
  const Hello* hello = std::get_if<Hello>(&*m);
  if (hello == nullptr) {
    return base::Errorf("%w: first message type %d, want hello", ErrProtocol,
                        static_cast<int>(Type(*m)));
  }
  if (hello->Version != kProtocolVersion || hello->Role != peer) {
    return base::Errorf("%w: hello version %d role %s, want %d %s", ErrProtocol, hello->Version,
                        String(hello->Role), kProtocolVersion, String(peer));
  }
  if (!first) {
    if (auto err = w.Write(Hello{kProtocolVersion, self})) return err;
  }
  return {};
}

}  // namespace kestrova::service
