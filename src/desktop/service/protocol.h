// The service pipe protocol: one small binary, length-prefixed message format spoken between
// the desktop program ("app"), the system service ("service") and the secure-desktop helper
// ("helper"). The program and the service talk over the service's local socket; the service
// and the helper over the helper's standard input and output. The same records, Reader,
// Writer and handshake serve all three.
//
// Frame: length (u32 little-endian, = 1 + payload size, never 0), type (u8, MsgType), payload.
// Inside payloads integers are little-endian, booleans one byte 0 or 1, and every payload has
// an exact size (or one that follows from its own fields): no padding, no trailing bytes.
//
// A reader always knows the role of the process at the other end and refuses every type that
// role may not send (MaySend). Every validation failure wraps ErrProtocol; after one the link
// is given up (nobody resynchronises). A writer decodes what it built before sending it, so a
// frame that its peer's decoder would refuse for content never leaves this process.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kestrova::service {

// Wrapped by every refused frame or payload; the failure's own text follows after ": ".
inline const base::Error ErrProtocol = base::Error::New("service: protocol violation");

// Carried only in Hello; both ends must speak exactly this version.
inline constexpr uint16_t kProtocolVersion = 5;
// Length (4) and type (1).
inline constexpr size_t kHeaderSize = 5;

// The three processes of the secure-desktop path.
enum class Role : uint8_t { kApp = 1, kService = 2, kHelper = 3 };
// "app", "service", "helper"; "role(%d)" for any other value.
std::string String(Role r);

enum class MsgType : uint8_t {
  kHello = 1,
  kArm = 2,
  kDisarm = 3,
  kSecureRequest = 4,
  kSecureState = 5,
  kMonitors = 6,
  kFrameBegin = 7,
  kTile = 8,
  kFrameEnd = 9,
  kInput = 10,
  kSAS = 11,
  kStop = 12,
  kSelect = 13,
  kEmergency = 14,
  kHelperConfig = 15,
  kApproval = 16,
  kRefresh = 17,
};
inline constexpr int kMaxMsgType = 17;

// The largest payload a reader accepts per type (index = type code; 0 and unknown codes have
// none). Every limit stays below 2^24, so a valid frame's fourth length byte is always 0.
inline constexpr std::array<uint32_t, kMaxMsgType + 1> kPayloadLimit = {
    0,                  // (no type 0)
    3,                  // Hello
    2,                  // Arm
    0,                  // Disarm
    4,                  // SecureRequest
    6,                  // SecureState
    1 + 17 * 16,        // Monitors: 16 records
    6,                  // FrameBegin
    8 + 4 * 512 * 512,  // Tile: 1 MiB of pixels
    0,                  // FrameEnd
    1 + 512,            // Input: kind and 512 bytes of text
    0,                  // SAS
    0,                  // Stop
    1,                  // Select
    0,                  // Emergency
    1,                  // HelperConfig
    5,                  // Approval
    0,                  // Refresh
};
static_assert(kPayloadLimit[6] == 273);
static_assert(kPayloadLimit[8] == 1'048'584);
static_assert(kPayloadLimit[10] == 513);

// Whether a process in role from may send type t (false for unknown roles and types). The app
// sends 1, 2, 3, 4, 10, 11, 13; the service 1, 5-10, 12-17; the helper 1, 5-9, 14, 16.
bool MaySend(Role from, MsgType t);

// What the secure desktop is doing for the app's current request.
enum class SecureStateValue : uint8_t {
  kSecureInactive = 0,  // not on the secure desktop: the helper left it, ended, or was stopped
  kSecureActive = 1,    // the helper runs on the secure desktop
  kSecureRefused = 2,   // the service refused the request
  kSecureFailed = 3,    // the helper could not be started
};

// Why the helper left the secure desktop (only with kSecureInactive).
enum class LeaveReason : uint8_t {
  kNone = 0,
  kDesktopSwitch = 1,
  kSessionLock = 2,
  kSessionUnlock = 3,
  kSessionChange = 4,
  kNotWinlogon = 5,
  kDesktopUnreadable = 6,
  kNotWinlogonAtStart = 7,
  kCaptureSwitch = 8,
};
// "desktop-switch", "session-lock", "session-unlock", "session-change", "not-winlogon",
// "desktop-unreadable", "not-winlogon-at-start", "capture-switch"; "none" for anything else.
std::string String(LeaveReason r);

// The owner's answer to the code shown on the secure desktop.
enum class ApprovalState : uint8_t {
  kPending = 0,  // never sent
  kApprove = 1,
  kDeny = 2,
  kTimeout = 3,
  kExpire = 4,
};
// "pending", "approve", "deny", "timeout", "expire"; "ApprovalState(%d)" for anything else.
std::string String(ApprovalState s);

// The language of the helper's on-screen texts.
enum class Lang : uint8_t { kEnglish = 0, kRussian = 1 };

enum class InputKind : uint8_t {
  kMove = 1,
  kButton = 2,
  kWheel = 3,
  kKey = 4,
  kText = 5,
  kReleaseAll = 6,
};

// Picture sizes, monitor sides and tile edges are 1..8192 pixels; monitor origins lie within
// ±2^20 virtual-desktop pixels.
inline constexpr uint32_t kMaxSide = 8192;
inline constexpr int32_t kMaxCoord = 1 << 20;
inline constexpr size_t kMaxMonitors = 16;
inline constexpr size_t kMaxText = 512;

// The records, one per type. Each has Type (its code), appendPayload (appends the encoded
// payload) and decode (fills the record from exactly one payload, validating it; on failure
// the record's fields are unspecified).

// First frame in each direction. Version is checked by the handshake, not by decode.
struct Hello {
  static constexpr MsgType kType = MsgType::kHello;
  uint16_t Version = kProtocolVersion;
  service::Role Role{};  // 1..3

  MsgType Type() const { return kType; }
  void appendPayload(std::vector<uint8_t>& out) const;
  base::Error decode(std::span<const uint8_t> p);
};

// Starts a secure-desktop episode (Input true arms the service; false is taken as a disarm).
struct Arm {
  static constexpr MsgType kType = MsgType::kArm;
  bool Input = false;
  service::Lang Lang = service::Lang::kEnglish;

  MsgType Type() const { return kType; }
  void appendPayload(std::vector<uint8_t>& out) const;
  base::Error decode(std::span<const uint8_t> p);
};

// The app asks for the secure desktop; every answer about the request carries ID (not 0).
struct SecureRequest {
  static constexpr MsgType kType = MsgType::kSecureRequest;
  uint32_t ID = 0;

  MsgType Type() const { return kType; }
  void appendPayload(std::vector<uint8_t>& out) const;
  base::Error decode(std::span<const uint8_t> p);
};

// A non-zero Reason only with kSecureInactive.
struct SecureState {
  static constexpr MsgType kType = MsgType::kSecureState;
  SecureStateValue State = SecureStateValue::kSecureInactive;
  uint32_t ID = 0;
  LeaveReason Reason = LeaveReason::kNone;

  MsgType Type() const { return kType; }
  void appendPayload(std::vector<uint8_t>& out) const;
  base::Error decode(std::span<const uint8_t> p);
};

// One monitor of the secure desktop, 17 bytes on the wire.
struct Monitor {
  int32_t X = 0;
  int32_t Y = 0;
  uint32_t W = 0;
  uint32_t H = 0;
  bool Primary = false;

  friend bool operator==(const Monitor&, const Monitor&) = default;
};
// The record with its field names, "{X:0 Y:0 W:1920 H:1080 Primary:true}".
std::string String(const Monitor& m);

// 1..16 monitors.
struct Monitors {
  static constexpr MsgType kType = MsgType::kMonitors;
  std::vector<Monitor> List;

  MsgType Type() const { return kType; }
  void appendPayload(std::vector<uint8_t>& out) const;
  base::Error decode(std::span<const uint8_t> p);
};

// Begins a picture of W x H pixels of monitor Monitor (below 16); Full: the whole picture
// follows in this frame.
struct FrameBegin {
  static constexpr MsgType kType = MsgType::kFrameBegin;
  uint8_t Monitor = 0;
  uint16_t W = 0;
  uint16_t H = 0;
  bool Full = false;

  MsgType Type() const { return kType; }
  void appendPayload(std::vector<uint8_t>& out) const;
  base::Error decode(std::span<const uint8_t> p);
};
// "{Monitor:0 W:1920 H:1080 Full:true}".
std::string String(const FrameBegin& f);

// W x H BGRA pixels at (X, Y), top-down rows of 4·W bytes without padding; X + W and Y + H at
// most 8192, at most 512 x 512 pixels. A decoded tile's Pix points into the reader's buffer
// and is valid only until the reader's next Read: copy it to keep it.
struct Tile {
  static constexpr MsgType kType = MsgType::kTile;
  uint16_t X = 0;
  uint16_t Y = 0;
  uint16_t W = 0;
  uint16_t H = 0;
  std::span<const uint8_t> Pix;

  MsgType Type() const { return kType; }
  void appendPayload(std::vector<uint8_t>& out) const;
  base::Error decode(std::span<const uint8_t> p);
};

// One input event for the secure desktop; which fields travel depends on Kind:
//   kMove: MonX, MonY, MonW, MonH (the target monitor, sides 1..8192), PX, PY (0..65535 across
//          that monitor); kButton: Button (below 5), Down; kWheel: DX, DY;
//   kKey: Usage (HID usage), Down, Repeat; kText: Text (1..512 bytes of UTF-8);
//   kReleaseAll: nothing.
struct Input {
  static constexpr MsgType kType = MsgType::kInput;
  InputKind Kind = InputKind::kReleaseAll;
  int32_t MonX = 0;
  int32_t MonY = 0;
  uint32_t MonW = 0;
  uint32_t MonH = 0;
  uint16_t PX = 0;
  uint16_t PY = 0;
  uint8_t Button = 0;
  bool Down = false;
  int16_t DX = 0;
  int16_t DY = 0;
  uint16_t Usage = 0;
  bool Repeat = false;
  std::string Text;

  MsgType Type() const { return kType; }
  void appendPayload(std::vector<uint8_t>& out) const;
  base::Error decode(std::span<const uint8_t> p);
};

// Which monitor the helper streams: an index (below 16) into the last Monitors list.
struct Select {
  static constexpr MsgType kType = MsgType::kSelect;
  uint8_t Monitor = 0;

  MsgType Type() const { return kType; }
  void appendPayload(std::vector<uint8_t>& out) const;
  base::Error decode(std::span<const uint8_t> p);
};

struct HelperConfig {
  static constexpr MsgType kType = MsgType::kHelperConfig;
  service::Lang Lang = service::Lang::kEnglish;

  MsgType Type() const { return kType; }
  void appendPayload(std::vector<uint8_t>& out) const;
  base::Error decode(std::span<const uint8_t> p);
};

// The owner's answer (State 1..4) for request ID (any value).
struct Approval {
  static constexpr MsgType kType = MsgType::kApproval;
  ApprovalState State = ApprovalState::kPending;
  uint32_t ID = 0;

  MsgType Type() const { return kType; }
  void appendPayload(std::vector<uint8_t>& out) const;
  base::Error decode(std::span<const uint8_t> p);
};

// The types without payload.
template <MsgType T>
struct Empty {
  static constexpr MsgType kType = T;
  MsgType Type() const { return kType; }
  void appendPayload(std::vector<uint8_t>&) const {}
  base::Error decode(std::span<const uint8_t> p);
};
using Disarm = Empty<MsgType::kDisarm>;
using FrameEnd = Empty<MsgType::kFrameEnd>;
using SAS = Empty<MsgType::kSAS>;
using Stop = Empty<MsgType::kStop>;
using Emergency = Empty<MsgType::kEmergency>;
using Refresh = Empty<MsgType::kRefresh>;

// Any record; the alternative's index is its type code minus one.
using Message =
    std::variant<Hello, Arm, Disarm, SecureRequest, SecureState, Monitors, FrameBegin, Tile,
                 FrameEnd, Input, SAS, Stop, Select, Emergency, HelperConfig, Approval, Refresh>;
static_assert(std::variant_size_v<Message> == kMaxMsgType);

// A record that a Writer can send.
template <class M>
concept Outgoing = requires(const M& m, std::vector<uint8_t>& out) {
  { M::kType } -> std::convertible_to<MsgType>;
  m.appendPayload(out);
};

// An empty record for type code t, or nothing for an unknown code.
std::optional<Message> newMessage(uint8_t t);
// The three operations on whichever record m holds.
MsgType Type(const Message& m);
void appendPayload(const Message& m, std::vector<uint8_t>& out);
base::Error decode(Message& m, std::span<const uint8_t> p);

// Where a Reader takes its bytes from.
class Source {
 public:
  virtual ~Source() = default;
  // Reads up to buf.size() bytes, at least one; net::ErrEOF at the end of the stream.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// Where a Writer puts its frames.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all of data or fails.
  virtual base::Error Write(std::span<const uint8_t> data) = 0;
};

// Both directions of one link: the service's socket as either end sees it. Close may be called
// from any thread, more than once, and makes a blocked Read or Write return at once.
class Pipe : public Source, public Sink {
 public:
  virtual base::Error Close() = 0;
};

// Reads frames sent by a process in role from. One thread reads at a time.
class Reader {
 public:
  Reader(Source& src, Role from) : src_(&src), from_(from) {}

  // The next message. End of stream before a frame's first byte is the source's own error
  // (net::ErrEOF: a clean close); any other source error before that byte is returned
  // unchanged too. Refusals, each wrapping ErrProtocol, in the order checked:
  //   "%w: truncated header" (the stream ended inside the 5 header bytes),
  //   "%w: unknown type %d", "%w: %s may not send type %d" (role text),
  //   "%w: type %d with length %d, limit %d" (the largest length allowed),
  //   "%w: truncated payload of type %d: %w" (the read error),
  //   and the decoder's own texts.
  // Nothing past a refused header is read. A returned Tile's pixels live in this reader's
  // buffer until the next Read.
  base::Result<Message> Read();

 private:
  Source* src_;
  Role from_;
  // Grows to the largest payload seen (at least 64 bytes) and is reused for every frame.
  std::vector<uint8_t> buf_;
};

// Writes frames; Write may be called from several threads at once.
class Writer {
 public:
  explicit Writer(Sink& sink) : sink_(&sink) {}

  // Encodes m, decodes the payload again as a peer would, and hands the frame to the sink in
  // one write, all under the writer's lock, so frames never interleave. Fails with "%w: encode
  // type %d: %d bytes" (over the type's limit), "encode type %d: %w" (the decoder's refusal)
  // or "write type %d: %w" (the sink's error). A refused message writes nothing and leaves the
  // link usable.
  template <Outgoing M>
  base::Error Write(const M& m) {
    std::lock_guard lock(mu_);
    Begin(M::kType);
    m.appendPayload(buf_);
    return Finish(M::kType, [](std::span<const uint8_t> p) {
      M check{};
      return check.decode(p);
    });
  }
  base::Error Write(const Message& m);

 private:
  using Checker = base::Error (*)(std::span<const uint8_t>);
  void Begin(MsgType t);
  base::Error Finish(MsgType t, Checker check);

  std::mutex mu_;
  Sink* sink_;
  // The frame under construction; keeps its capacity for the next one. Guarded by mu_.
  std::vector<uint8_t> buf_;
};

// Exchanges Hello frames: when first, writes own Hello and then reads the peer's; otherwise
// reads first and answers. The app speaks first toward the service, the service toward the
// helper. Fails with "read hello: %w", "%w: first message type %d, want hello", "%w: hello
// version %d role %s, want %d %s", or the Writer's error.
base::Error handshake(Reader& r, Writer& w, Role self, Role peer, bool first);

}  // namespace kestrova::service
