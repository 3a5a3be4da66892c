#include "kep/control.h"

#include <utility>

#include "base/format.h"
#include "base/utf8.h"
#include "kep/control_cursor.h"
#include "kep/control_msgs.h"
#include "kep/control_overlay.h"

namespace kestrova::kep {

// ---- ControlError ----

std::string ControlError::Text() const {
  std::string out = "ke.control " + base::Quote(type);
  if (rid) out += base::Sprintf(" rid %d", *rid);
  out += ": ";
  out += err.Text();
  return out;
}

kestrova::kep::Code ControlError::Code() const { return ErrorCode(err); }

base::Error NewControlError(ControlError ce) {
  std::string text = ce.Text();
  base::Error cause = ce.err;
  return base::Error::Typed<ControlError>(std::move(text), std::move(ce), {std::move(cause)});
}

// ---- the type table ----

namespace {

using decodeFn = std::unique_ptr<ControlMessage> (*)(fieldDecoder&, const jsonValue&,
                                                     std::string_view);

template <class T>
std::unique_ptr<ControlMessage> decodeRecord(fieldDecoder& d, const jsonValue& obj,
                                             std::string_view) {
  T rec = T::decode(d, obj);
  if (d.err()) return nullptr;
  return std::make_unique<T>(std::move(rec));
}

struct controlEntry {
  std::string_view type;
  decodeFn decode;
};

// Every known type with its decoder, in the control handler's order.
constexpr controlEntry kControlEntries[] = {
    {CtlHello::kType, decodeRecord<CtlHello>},
    {CtlScreenInfo::kType, decodeRecord<CtlScreenInfo>},
    {CtlScreenSelect::kType, decodeRecord<CtlScreenSelect>},
    {CtlVideoSettings::kType, decodeRecord<CtlVideoSettings>},
    {CtlVideoKeyframe::kType, decodeRecord<CtlVideoKeyframe>},
    {CtlPermState::kType, decodeRecord<CtlPermState>},
    {CtlPermRequest::kType, decodeRecord<CtlPermRequest>},
    {CtlPermResult::kType, decodeRecord<CtlPermResult>},
    {CtlPermRevoked::kType, decodeRecord<CtlPermRevoked>},
    {CtlInputSuspended::kType, decodeRecord<CtlInputSuspended>},
    {CtlCursorShape::kType, decodeCursor},
    {CtlCursorPos::kType, decodeCursor},
    {CtlFSRoots::kType, decodeRecord<CtlFSRoots>},
    {CtlFSRootsResult::kType, decodeRecord<CtlFSRootsResult>},
    {CtlFSList::kType, decodeRecord<CtlFSList>},
    {CtlFSListResult::kType, decodeRecord<CtlFSListResult>},
    {CtlFileOffer::kType, decodeRecord<CtlFileOffer>},
    {CtlFileRequest::kType, decodeRecord<CtlFileRequest>},
    {CtlFileDecision::kType, decodeRecord<CtlFileDecision>},
    {CtlFileDone::kType, decodeRecord<CtlFileDone>},
    {CtlFileCancel::kType, decodeRecord<CtlFileCancel>},
    {CtlFileError::kType, decodeRecord<CtlFileError>},
    {CtlChatMsg::kType, decodeRecord<CtlChatMsg>},
    {CtlOverlayPointer::kType, decodeOverlay},
    {CtlOverlayDraw::kType, decodeOverlay},
    {CtlOverlayClear::kType, decodeOverlay},
    {CtlOverlaySnapshot::kType, decodeOverlay},
    {CtlOverlayState::kType, decodeOverlay},
    {CtlPing::kType, decodeRecord<CtlPing>},
    {CtlPong::kType, decodeRecord<CtlPong>},
    {CtlSessionEnd::kType, decodeRecord<CtlSessionEnd>},
    {CtlError::kType, decodeRecord<CtlError>},
};

static_assert(std::size(kControlEntries) == 32);

constexpr std::array<std::string_view, 32> typeNames() {
  std::array<std::string_view, 32> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = kControlEntries[i].type;
  return out;
}

}  // namespace

const std::array<std::string_view, 32> kControlTypes = typeNames();

decodedControl decodeControl(fieldDecoder& d, const jsonValue& obj, std::string_view type) {
  for (const controlEntry& e : kControlEntries) {
    if (e.type == type) return {e.decode(d, obj, type), true};
  }
  return {};
}

// ---- reading and writing ----

base::Result<std::unique_ptr<ControlMessage>> ParseControl(std::string_view data) {
  auto obj = parseObjectMode(data, kControlMaxMessage, "ke.control message", true);
  if (!obj) return base::Fail(NewControlError({.err = obj.error()}));

  const jsonValue* t = member(*obj, "t");
  if (t == nullptr || t->kind != jsonKind::kString) {
    return base::Fail(
        NewControlError({.err = base::Errorf("field \"t\" must be a string: %w", ErrBadMessage)}));
  }
  ControlError ce{.type = t->s};
  // The request id is taken before the type is judged so that any refusal can still be
  // answered with it; a malformed one is left for the type's decoder to refuse.
  if (const jsonValue* rid = member(*obj, "rid");
      rid != nullptr && rid->kind == jsonKind::kNumber && !rid->isFloat && rid->n >= 0) {
    ce.rid = rid->n;
  }

  fieldDecoder d{t->s};
  decodedControl got = decodeControl(d, *obj, t->s);
  if (!got.known) {
    ce.err = base::Errorf("unknown type: %w", ErrUnknownType);
    return base::Fail(NewControlError(std::move(ce)));
  }
  if (d.err() || got.msg == nullptr) {
    ce.err = d.err() ? d.err() : base::Errorf("%s: not decoded: %w", t->s, ErrBadMessage);
    return base::Fail(NewControlError(std::move(ce)));
  }
  if (base::Error err = got.msg->validate()) {
    ce.err = std::move(err);
    return base::Fail(NewControlError(std::move(ce)));
  }
  return std::move(got.msg);
}

base::Result<std::string> MarshalControl(const ControlMessage* msg) {
  if (msg == nullptr) {
    return base::Fail(base::Errorf("marshal ke.control: nil message: %w", ErrBadMessage));
  }
  if (base::Error err = msg->validate()) {
    return base::Fail(base::Errorf("marshal ke.control: %w", err));
  }
  jsonWriter w(256);
  w.begin();
  w.str("t", msg->ControlType());
  msg->appendFields(w);
  w.end();
  if (w.buf.size() > kControlMaxMessage) {
    return base::Fail(base::Errorf("marshal ke.control %s: %d bytes, limit %d: %w",
                                   msg->ControlType(), w.buf.size(), kControlMaxMessage,
                                   ErrMessageTooLarge));
  }
  return std::move(w.buf);
}

// ---- enumerations ----

namespace {

template <size_t N>
bool oneOf(const std::string& v, const std::string_view (&values)[N]) {
  for (std::string_view x : values) {
    if (v == x) return true;
  }
  return false;
}

}  // namespace

bool Role::Valid() const {
  static constexpr std::string_view kValues[] = {"host", "viewer"};
  return oneOf(String(), kValues);
}

bool Decision::Valid() const {
  static constexpr std::string_view kValues[] = {"allow_once", "allow_session", "deny", "timeout"};
  return oneOf(String(), kValues);
}

bool Decision::Allowed() const { return String() == "allow_once" || String() == "allow_session"; }

bool PermResultReason::Valid() const {
  static constexpr std::string_view kValues[] = {"user", "revoked", "timeout", "queue_full",
                                                 "rate_limited"};
  return oneOf(String(), kValues);
}

bool PermMode::Valid() const {
  static constexpr std::string_view kValues[] = {"session", "once"};
  return oneOf(String(), kValues);
}

bool SuspendReason::Valid() const {
  static constexpr std::string_view kValues[] = {"host_paused", "sensitive_app", "consent_prompt",
                                                 "secure_desktop", "secure_approval"};
  return oneOf(String(), kValues);
}

bool VideoQuality::Valid() const {
  static constexpr std::string_view kValues[] = {"speed", "balanced", "quality"};
  return oneOf(String(), kValues);
}

bool FileCancelReason::Valid() const {
  static constexpr std::string_view kValues[] = {"user", "session_end", "revoked", "timeout"};
  return oneOf(String(), kValues);
}

bool FSEntryType::Valid() const {
  static constexpr std::string_view kValues[] = {"dir", "file", "other", "symlink"};
  return oneOf(String(), kValues);
}

bool RootKind::Valid() const {
  static constexpr std::string_view kValues[] = {"home", "fixed", "network", "optical",
                                                 "removable"};
  return oneOf(String(), kValues);
}

// ---- field validators ----

namespace {

// Walks s as UTF-8: the number of code points, or -1 when s is malformed or some code point
// fails ok.
template <class Pred>
int64_t countRunes(std::string_view s, Pred ok) {
  int64_t n = 0;
  while (!s.empty()) {
    const auto [r, w] = base::DecodeRune(s);
    if (r == base::kRuneError && w == 1) return -1;  // a real U+FFFD takes 3 bytes
    if (!ok(r)) return -1;
    s.remove_prefix(w);
    ++n;
  }
  return n;
}

}  // namespace

bool validPlain(std::string_view s, size_t maxBytes) {
  return s.size() <= maxBytes && countRunes(s, [](char32_t r) { return r != 0; }) >= 0;
}

bool validUserText(std::string_view s, size_t maxChars) {
  const int64_t n = countRunes(s, [](char32_t r) { return !isUnsafeRune(r); });
  return n >= 0 && static_cast<size_t>(n) <= maxChars;
}

bool validChatText(std::string_view s) {
  const int64_t n = countRunes(s, [](char32_t r) {
    if (r == '\n' || r == '\t' || r == 0x200E || r == 0x200F || r == 0x061C) return true;
    return !isUnsafeRune(r);
  });
  return n >= 1 && n <= static_cast<int64_t>(kMaxChatText);
}

bool isLowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Error checkXferID(std::string_view context, std::string_view id) {
  if (!isLowerHex(id, 16)) {
    return base::Errorf("%s: xfer_id must be 16 lowercase hex digits: %w", context, ErrBadMessage);
  }
  return {};
}

base::Error checkSHA256(std::string_view context, std::string_view member, std::string_view hex) {
  if (!isLowerHex(hex, 64)) {
    return base::Errorf("%s: %s must be 64 lowercase hex digits: %w", context, member,
                        ErrBadMessage);
  }
  return {};
}

base::Error checkSize(std::string_view context, std::string_view member, int64_t value) {
  if (value < 0 || value > kMaxControlSize) {
    return base::Errorf("%s: %s %d outside [0, 2^53-1]: %w", context, member, value, ErrBadMessage);
  }
  return {};
}

base::Error checkCapValid(std::string_view context, const Cap& cap) {
  if (!cap.Valid()) {
    return base::Errorf("%s: unknown capability %q: %w", context, cap.String(), ErrBadMessage);
  }
  return {};
}

}  // namespace kestrova::kep
