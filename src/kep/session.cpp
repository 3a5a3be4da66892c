#include "kep/session.h"

#include <algorithm>
#include <array>
#include <functional>

#include "base/format.h"
#include "base/utf8.h"
#include "kep/control.h"
#include "kep/rules.h"

namespace kestrova::kep {

namespace {

constexpr size_t kMaxDisplayName = 64;

// 1..max bytes (min 0 when emptyAllowed), each 0x20..0x7E: the ICE texts.
bool validICEText(std::string_view s, size_t max, bool emptyAllowed) {
  if (s.size() > max || (s.empty() && !emptyAllowed)) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

template <class T>
std::vector<T> toEnums(const std::vector<std::string>& list) {
  std::vector<T> out;
  out.reserve(list.size());
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

base::Error validSDP(std::string_view type, std::string_view sdp) {
  if (sdp.empty() || sdp.size() > kMaxSDP || !base::ValidUTF8(sdp)) {
    return base::Errorf("%s: sdp must be a non-empty UTF-8 string within the envelope limit: %w",
                        type, ErrBadMessage);
  }
  return {};
}

// ---- decoders: members in the order their failures are reported ----

std::unique_ptr<SessionBody> decodeRequest(fieldDecoder& d, const jsonValue& obj) {
  auto r = std::make_unique<SessionRequest>();
  r->ViewerName = d.str(obj, "viewer_name");
  r->Caps = toEnums<Cap>(d.strings(obj, "caps", true, kMaxCaps));
  r->Client = decodeClientInfo(d, obj, "client");
  r->Protos = d.strings(obj, "protos", true, kMaxProtos);
  r->Features = toFeatures(d.strings(obj, "features", true, kMaxFeatures));
  r->Chain = d.chain(obj, "chain", false);
  r->Reason = d.optStr(obj, "reason");
  return r;
}

std::unique_ptr<SessionBody> decodeAccept(fieldDecoder& d, const jsonValue& obj) {
  auto a = std::make_unique<SessionAccept>();
  a->Proto = d.str(obj, "proto");
  a->Granted = toEnums<Cap>(d.strings(obj, "granted", true, kMaxCaps));
  a->HostName = d.str(obj, "host_name");
  a->Features = toFeatures(d.strings(obj, "features", true, kMaxFeatures));
  a->Chain = d.chain(obj, "chain", false);
  return a;
}

template <class R>
std::unique_ptr<SessionBody> decodeReason(fieldDecoder& d, const jsonValue& obj) {
  auto r = std::make_unique<R>();
  r->Reason = decltype(r->Reason)(d.str(obj, "reason"));
  return r;
}

std::unique_ptr<SessionBody> decodeOffer(fieldDecoder& d, const jsonValue& obj) {
  auto o = std::make_unique<SDPOffer>();
  o->SDP = d.str(obj, "sdp");
  o->ICERestart = d.boolean(obj, "ice_restart", true);
  return o;
}

std::unique_ptr<SessionBody> decodeAnswer(fieldDecoder& d, const jsonValue& obj) {
  auto a = std::make_unique<SDPAnswer>();
  a->SDP = d.str(obj, "sdp");
  return a;
}

std::unique_ptr<SessionBody> decodeCandidate(fieldDecoder& d, const jsonValue& obj) {
  auto c = std::make_unique<ICECandidate>();
  c->Candidate = d.str(obj, "candidate");
  c->SDPMid = d.str(obj, "sdp_mid");
  c->SDPMLineIndex = d.integer(obj, "sdp_mline_index", 0, kMaxSDPMLineIndex);
  c->Ufrag = d.str(obj, "ufrag");
  return c;
}

std::unique_ptr<SessionBody> decodeDone(fieldDecoder&, const jsonValue&) {
  return std::make_unique<ICEDone>();
}

struct bodyEntry {
  std::string_view type;
  std::unique_ptr<SessionBody> (*decode)(fieldDecoder&, const jsonValue&);
};

constexpr std::array<bodyEntry, 9> kBodies = {{
    {kTypeSessionRequest, decodeRequest},
    {kTypeSessionAccept, decodeAccept},
    {kTypeSessionReject, decodeReason<SessionReject>},
    {kTypeSessionCancel, decodeReason<SessionCancel>},
    {kTypeSessionEnd, decodeReason<SessionEnd>},
    {kTypeSDPOffer, decodeOffer},
    {kTypeSDPAnswer, decodeAnswer},
    {kTypeICECandidate, decodeCandidate},
    {kTypeICEDone, decodeDone},
}};

}  // namespace

ClientInfo decodeClientInfo(fieldDecoder& d, const jsonValue& obj, std::string_view key) {
  ClientInfo c;
  const jsonValue* o = d.object(obj, key, true);
  if (o == nullptr) return c;
  c.App = d.str(*o, "app");
  c.Version = d.str(*o, "version");
  c.Platform = d.str(*o, "platform");
  return c;
}

// ---- validation ----

base::Error SessionRequest::validate() const {
  const std::string_view t = kType;
  if (!validDisplayName(ViewerName)) {
    return base::Errorf("%s: viewer_name must be 1..%d code points without control characters: %w",
                        t, kMaxDisplayName, ErrBadMessage);
  }
  if (Caps.empty()) return base::Errorf("%s: caps is empty: %w", t, ErrBadMessage);
  if (base::Error err = checkCaps(t, "caps", Caps)) return err;
  const AppInfo app{.name = Client.App, .version = Client.Version, .platform = Client.Platform};
  if (base::Error err = app.validate(t)) return err;
  if (base::Error err = checkProtos(t, Protos)) return err;
  if (base::Error err = checkFeatures(t, Features)) return err;
  if (!validUserText(Reason, kMaxRequestReason)) {
    return base::Errorf(
        "%s: reason must be at most %d code points without control or bidirectional "
        "formatting characters: %w",
        t, kMaxRequestReason, ErrBadMessage);
  }
  return checkChain(t, Chain, true);
}

base::Error SessionAccept::validate() const {
  const std::string_view t = kType;
  if (!validProto(Proto)) return base::Errorf("%s: proto %q: %w", t, Proto, ErrBadMessage);
  if (base::Error err = checkCaps(t, "granted", Granted)) return err;
  bool view = false;
  for (const Cap& c : Granted) {
    if (c.PerItem()) {
      return base::Errorf("%s: granted: per-item capability %q: %w", t, c, ErrBadMessage);
    }
    if (c == CapScreenView) view = true;
  }
  if (!view) {
    // The text stays what viewers have matched so far; the extra sentinel lets callers match
    // this refusal through the wrap chain instead.
    return base::Error::Wrap(
        base::Sprintf("%s: granted lacks %q: %v", t, CapScreenView, ErrBadMessage),
        {ErrBadMessage, ErrGrantLacksScreenView});
  }
  if (!validDisplayName(HostName)) {
    return base::Errorf("%s: host_name must be 1..%d code points without control characters: %w", t,
                        kMaxDisplayName, ErrBadMessage);
  }
  if (base::Error err = checkFeatures(t, Features)) return err;
  return checkChain(t, Chain, true);
}

base::Error SessionReject::validate() const {
  if (!Reason.Valid()) {
    return base::Errorf("session.reject: reason %q: %w", Reason, ErrBadMessage);
  }
  return {};
}

base::Error SessionCancel::validate() const {
  if (!Reason.Valid()) {
    return base::Errorf("session.cancel: reason %q: %w", Reason, ErrBadMessage);
  }
  return {};
}

base::Error SessionEnd::validate() const {
  if (!Reason.Valid()) return base::Errorf("session.end: reason %q: %w", Reason, ErrBadMessage);
  return {};
}

base::Error SDPOffer::validate() const { return validSDP(kType, SDP); }

base::Error SDPAnswer::validate() const { return validSDP(kType, SDP); }

base::Error ICECandidate::validate() const {
  if (!validICEText(Candidate, kMaxICECandidate, false)) {
    return base::Errorf("ice.candidate: candidate: %w", ErrBadMessage);
  }
  if (!validICEText(SDPMid, kMaxSDPMid, true)) {
    return base::Errorf("ice.candidate: sdp_mid: %w", ErrBadMessage);
  }
  if (SDPMLineIndex < 0 || SDPMLineIndex > kMaxSDPMLineIndex) {
    return base::Errorf("ice.candidate: sdp_mline_index %d: %w", SDPMLineIndex, ErrBadMessage);
  }
  if (!validICEText(Ufrag, kMaxICEUfrag, false)) {
    return base::Errorf("ice.candidate: ufrag: %w", ErrBadMessage);
  }
  return {};
}

// ---- writers ----

void SessionRequest::appendJSON(jsonWriter& w) const {
  w.begin();
  w.str("viewer_name", ViewerName);
  w.strs("caps", Caps);
  w.key("client");
  w.begin();
  w.str("app", Client.App);
  w.str("version", Client.Version);
  w.str("platform", Client.Platform);
  w.end();
  w.strs("protos", Protos);
  w.strs("features", Features);
  w.chain("chain", Chain);
  if (!Reason.empty()) w.str("reason", Reason);
  w.end();
}

void SessionAccept::appendJSON(jsonWriter& w) const {
  w.begin();
  w.str("proto", Proto);
  w.strs("granted", Granted);
  w.str("host_name", HostName);
  w.strs("features", Features);
  w.chain("chain", Chain);
  w.end();
}

void SessionReject::appendJSON(jsonWriter& w) const {
  w.begin();
  w.str("reason", Reason.String());
  w.end();
}

void SessionCancel::appendJSON(jsonWriter& w) const {
  w.begin();
  w.str("reason", Reason.String());
  w.end();
}

void SessionEnd::appendJSON(jsonWriter& w) const {
  w.begin();
  w.str("reason", Reason.String());
  w.end();
}

void SDPOffer::appendJSON(jsonWriter& w) const {
  w.begin();
  w.str("sdp", SDP);
  w.boolean("ice_restart", ICERestart);
  w.end();
}

void SDPAnswer::appendJSON(jsonWriter& w) const {
  w.begin();
  w.str("sdp", SDP);
  w.end();
}

void ICECandidate::appendJSON(jsonWriter& w) const {
  w.begin();
  w.str("candidate", Candidate);
  w.str("sdp_mid", SDPMid);
  w.integer("sdp_mline_index", SDPMLineIndex);
  w.str("ufrag", Ufrag);
  w.end();
}

void ICEDone::appendJSON(jsonWriter& w) const {
  w.begin();
  w.end();
}

// ---- the operations ----

base::Result<std::unique_ptr<SessionBody>> ParseSessionBody(std::string_view type,
                                                            std::string_view body) {
  auto obj = parseObject(body, kMaxSessionBody, "session body");
  if (!obj) return base::Fail(obj.error());
  const bodyEntry* entry = nullptr;
  for (const bodyEntry& e : kBodies) {
    if (e.type == type) entry = &e;
  }
  if (entry == nullptr) {
    return base::Fail(base::Errorf("session body: type %q: %w", type, ErrUnknownType));
  }
  fieldDecoder d{std::string(type)};
  std::unique_ptr<SessionBody> rec = entry->decode(d, *obj);
  if (d.err()) return base::Fail(d.err());
  if (base::Error err = rec->validate()) return base::Fail(err);
  return rec;
}

base::Result<std::string> MarshalSessionBody(const SessionBody* body) {
  if (body == nullptr) {
    return base::Fail(base::Errorf("marshal session body: nil: %w", ErrBadMessage));
  }
  if (base::Error err = body->validate()) {
    return base::Fail(base::Errorf("marshal session body: %w", err));
  }
  jsonWriter w;
  body->appendJSON(w);
  auto out = finishEncodeJSON(w.buf);
  if (!out) {
    return base::Fail(
        base::Errorf("marshal session body %s: %w", body->SessionType(), out.error()));
  }
  return out;
}

base::Error CheckGranted(std::span<const Cap> requested, std::span<const Cap> granted) {
  for (const Cap& g : granted) {
    if (std::find(requested.begin(), requested.end(), g) == requested.end()) {
      return base::Errorf("session.accept: granted %q was not requested: %w", g, ErrBadMessage);
    }
  }
  return {};
}

std::string CleanReason(std::string_view text) {
  // Steps 1 and 2: keep only whole, valid, safe characters. Dropping bytes in place cannot
  // join two fragments into a new character: only complete sequences are ever copied.
  std::string kept;
  kept.reserve(text.size());
  for (std::string_view s = text; !s.empty();) {
    const auto [r, w] = base::DecodeRune(s);
    if (!(r == base::kRuneError && w == 1) && !isUnsafeRune(r)) kept.append(s.substr(0, w));
    s.remove_prefix(w);
  }
  // Step 3: trim white space at both ends.
  std::string_view v = kept;
  while (!v.empty()) {
    const auto [r, w] = base::DecodeRune(v);
    if (!base::IsSpace(r)) break;
    v.remove_prefix(w);
  }
  while (!v.empty()) {
    size_t start = v.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(v[start]) & 0xC0) == 0x80) --start;
    const auto [r, w] = base::DecodeRune(v.substr(start));
    if (!base::IsSpace(r)) break;
    v.remove_suffix(v.size() - start);
  }
  // Step 4: at most 140 code points, no trimming after the cut.
  return std::string(v.substr(0, base::RuneOffset(v, kMaxRequestReason)));
}

}  // namespace kestrova::kep
