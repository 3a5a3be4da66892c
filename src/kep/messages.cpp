#include "kep/messages.h"

#include <utility>

#include "base/format.h"
#include "kep/account.h"
#include "kep/beacon.h"
#include "kep/id.h"

namespace kestrova::kep {

// ---- Shared rules ----

base::Error checkTS(std::string_view context, int64_t ts) {
  if (ts < -kMaxJSONInt || ts > kMaxJSONInt) {
    return base::Errorf("%s: ts %d: %w", context, ts, ErrBadMessage);
  }
  return {};
}

base::Error checkEnv(std::string_view env) {
  if (env.size() > kMaxEnvelopeSize) {
    return base::Errorf("relay: env is %d bytes, limit %d: %w", env.size(), kMaxEnvelopeSize,
                        ErrEnvelopeTooLarge);
  }
  auto v = parseJSON(env);
  if (!v) return base::Errorf("relay: env: %w: %w", ErrBadMessage, v.error());
  if (v->kind != jsonKind::kObject) {
    return base::Errorf("relay: env must be an object: %w", ErrBadMessage);
  }
  return {};
}

bool HasFeature(std::span<const Feature> list, std::string_view feature) {
  for (const Feature& f : list) {
    if (f == feature) return true;
  }
  return false;
}

void appendFeatureList(jsonWriter& w, std::span<const Feature> features) {
  if (features.empty()) return;
  w.strs("features", features);
}

namespace {

bool inRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// A device-ID member: "<context>: <key> %q: kep: bad message: kep: invalid device ID".
base::Error checkDeviceID(std::string_view context, std::string_view key, std::string_view id) {
  if (ValidID(id)) return {};
  return base::Errorf("%s: %s %q: %w: %w", context, key, id, ErrBadMessage, ErrInvalidID);
}

bool validTURNText(std::string_view s) {
  return !s.empty() && s.size() <= kMaxTURNText && validPrintable(s);
}

bool validTURNURL(std::string_view u) {
  return validTURNText(u) &&
         (u.starts_with("stun:") || u.starts_with("turn:") || u.starts_with("turns:"));
}

}  // namespace

// ---- TURNInfo ----

base::Error TURNInfo::validate(std::string_view context) const {
  if (URLs.empty() || URLs.size() > kMaxTURNURLs) {
    return base::Errorf("%s: %d TURN URLs, want 1..%d: %w", context, URLs.size(), kMaxTURNURLs,
                        ErrBadMessage);
  }
  for (const std::string& u : URLs) {
    if (!validTURNURL(u)) return base::Errorf("%s: TURN URL %q: %w", context, u, ErrBadMessage);
  }
  // The username and credential are secrets: the texts name the member, never the value.
  if (!validTURNText(Username))
    return base::Errorf("%s: TURN username: %w", context, ErrBadMessage);
  if (!validTURNText(Credential)) {
    return base::Errorf("%s: TURN credential: %w", context, ErrBadMessage);
  }
  if (!inRange(TTL, 1, kMaxJSONInt)) {
    return base::Errorf("%s: TURN ttl %d: %w", context, TTL, ErrBadMessage);
  }
  return {};
}

void TURNInfo::appendMembers(jsonWriter& w) const {
  w.strs("urls", URLs);
  w.str("username", Username);
  w.str("credential", Credential);
  w.integer("ttl", TTL);
}

namespace {

TURNInfo decodeTURN(fieldDecoder& d, const jsonValue& obj) {
  TURNInfo t;
  t.URLs = d.strings(obj, "urls", true, kMaxTURNURLs);
  t.Username = d.str(obj, "username");
  t.Credential = d.str(obj, "credential");
  t.TTL = d.integer(obj, "ttl", 1, kMaxJSONInt);
  return t;
}

// The "env" member of a relay: any JSON value, kept as its canonical text, so that checkEnv
// refuses a value that is not an object with its own text.
std::string decodeEnv(fieldDecoder& d, const jsonValue& obj) {
  const jsonValue* v = d.value(obj, "env", true);
  if (v == nullptr) return {};
  std::string text;
  v->appendCanonical(text);
  return text;
}

}  // namespace

// ---- hello ----

void Hello::appendFields(jsonWriter& w) const {
  w.strs("protos", Protos);
  w.str("id", ID);
  App.append(w, "app");
  if (!Label.empty()) w.str("label", Label);
}

void Hello::appendTrailing(jsonWriter& w) const { appendFeatureList(w, Features); }

base::Error Hello::validate() const {
  if (base::Error err = checkProtos(kType, Protos)) return err;
  if (base::Error err = checkDeviceID(kType, "id", ID)) return err;
  if (base::Error err = checkFeatures(kType, Features)) return err;
  if (!Label.empty() && !validDisplayName(Label)) {
    return base::Errorf("hello: label must be 1..%d code points without control characters: %w",
                        kMaxLabelRunes, ErrBadMessage);
  }
  return App.validate(kType);
}

namespace {

Hello decodeHello(fieldDecoder& d, const jsonValue& obj) {
  Hello m;
  m.Protos = d.strings(obj, "protos", true, kMaxProtos);
  m.ID = d.str(obj, "id");
  m.App = decodeAppInfo(d, obj, "app");
  m.Label = d.optStr(obj, "label");
  m.Features = toFeatures(d.strings(obj, "features", false, kMaxFeatures));
  return m;
}

}  // namespace

// ---- auth ----

void Auth::appendFields(jsonWriter& w) const { w.b64u("sig", Sig.bytes); }

base::Error Auth::validate() const {
  if (Sig.bytes.size() != kAuthSigSize) {
    return base::Errorf("auth: sig is %d bytes, want %d: %w", Sig.bytes.size(), kAuthSigSize,
                        ErrBadMessage);
  }
  return {};
}

namespace {

Auth decodeAuth(fieldDecoder& d, const jsonValue& obj) {
  Auth m;
  m.Sig.bytes = d.b64u(obj, "sig", kAuthSigSize);
  return m;
}

}  // namespace

// ---- lookup ----

void Lookup::appendFields(jsonWriter& w) const {
  w.integer("rid", RID);
  w.str("id", ID);
}

base::Error Lookup::validate() const {
  if (base::Error err = checkRID(kType, RID)) return err;
  return checkDeviceID(kType, "id", ID);
}

namespace {

Lookup decodeLookup(fieldDecoder& d, const jsonValue& obj) {
  Lookup m;
  m.RID = d.integer(obj, "rid", 0, kMaxRID);
  m.ID = d.str(obj, "id");
  return m;
}

}  // namespace

// ---- turn.refresh ----

void TurnRefresh::appendFields(jsonWriter& w) const { w.integer("rid", RID); }

base::Error TurnRefresh::validate() const { return checkRID(kType, RID); }

namespace {

TurnRefresh decodeTurnRefresh(fieldDecoder& d, const jsonValue& obj) {
  TurnRefresh m;
  m.RID = d.integer(obj, "rid", 0, kMaxRID);
  return m;
}

}  // namespace

// ---- relay ----

void RelaySend::appendFields(jsonWriter& w) const {
  w.str("to", To);
  w.raw("env", Env);
}

base::Error RelaySend::validate() const {
  if (base::Error err = checkDeviceID(kType, "to", To)) return err;
  return checkEnv(Env);
}

base::Result<kep::Envelope> RelaySend::Envelope() const { return ParseEnvelope(Env); }

void RelayDeliver::appendFields(jsonWriter& w) const {
  w.str("from", From);
  w.raw("env", Env);
}

base::Error RelayDeliver::validate() const {
  if (base::Error err = checkDeviceID(kType, "from", From)) return err;
  return checkEnv(Env);
}

base::Result<kep::Envelope> RelayDeliver::Envelope() const { return ParseEnvelope(Env); }

namespace {

RelaySend decodeRelaySend(fieldDecoder& d, const jsonValue& obj) {
  RelaySend m;
  m.To = d.str(obj, "to");
  m.Env = decodeEnv(d, obj);
  return m;
}

RelayDeliver decodeRelayDeliver(fieldDecoder& d, const jsonValue& obj) {
  RelayDeliver m;
  m.From = d.str(obj, "from");
  m.Env = decodeEnv(d, obj);
  return m;
}

}  // namespace

// ---- ping, pong ----

void Ping::appendFields(jsonWriter& w) const { w.integer("ts", TS); }
base::Error Ping::validate() const { return checkTS(kType, TS); }
void Pong::appendFields(jsonWriter& w) const { w.integer("ts", TS); }
base::Error Pong::validate() const { return checkTS(kType, TS); }

// ---- challenge ----

void Challenge::appendFields(jsonWriter& w) const {
  w.b64u("nonce", Nonce.bytes);
  w.integer("server_time", ServerTime);
  w.str("proto", Proto);
}

base::Error Challenge::validate() const {
  if (Nonce.bytes.size() != kChallengeNonceSize) {
    return base::Errorf("challenge: nonce is %d bytes, want %d: %w", Nonce.bytes.size(),
                        kChallengeNonceSize, ErrBadMessage);
  }
  if (!inRange(ServerTime, 0, kMaxJSONInt)) {
    return base::Errorf("challenge: server_time %d: %w", ServerTime, ErrBadMessage);
  }
  if (!validProto(Proto)) return base::Errorf("challenge: proto %q: %w", Proto, ErrBadMessage);
  return {};
}

namespace {

Challenge decodeChallenge(fieldDecoder& d, const jsonValue& obj) {
  Challenge m;
  m.Nonce.bytes = d.b64u(obj, "nonce", kChallengeNonceSize);
  m.ServerTime = d.integer(obj, "server_time", 0, kMaxJSONInt);
  m.Proto = d.str(obj, "proto");
  return m;
}

}  // namespace

// ---- welcome ----

void Welcome::appendFields(jsonWriter& w) const {
  w.str("id", ID);
  w.integer("server_time", ServerTime);
  w.key("turn");
  w.begin();
  TURN.appendMembers(w);
  w.end();
  w.key("limits");
  w.begin();
  if (Limits.MaxMessage != 0) w.integer("max_message", Limits.MaxMessage);
  if (Limits.RelayPerMin != 0) w.integer("relay_per_min", Limits.RelayPerMin);
  if (Limits.BeaconInterval != 0) w.integer("beacon_interval", Limits.BeaconInterval);
  w.end();
  if (Cert) {
    w.key("cert");
    w.begin();
    w.integer("renew_after", Cert->RenewAfter);
    w.end();
  }
}

void Welcome::appendTrailing(jsonWriter& w) const { appendFeatureList(w, Features); }

base::Error Welcome::validate() const {
  if (base::Error err = checkDeviceID(kType, "id", ID)) return err;
  if (!inRange(ServerTime, 0, kMaxJSONInt)) {
    return base::Errorf("welcome: server_time %d: %w", ServerTime, ErrBadMessage);
  }
  if (!inRange(Limits.MaxMessage, 0, kMaxJSONInt) || !inRange(Limits.RelayPerMin, 0, kMaxJSONInt) ||
      !inRange(Limits.BeaconInterval, 0, kMaxBeaconInterval)) {
    return base::Errorf("welcome: limits out of range: %w", ErrBadMessage);
  }
  if (Cert && !inRange(Cert->RenewAfter, 0, kMaxJSONInt)) {
    return base::Errorf("welcome: cert.renew_after %d: %w", Cert->RenewAfter, ErrBadMessage);
  }
  if (base::Error err = checkFeatures(kType, Features)) return err;
  return TURN.validate(kType);
}

namespace {

Welcome decodeWelcome(fieldDecoder& d, const jsonValue& obj) {
  Welcome m;
  m.ID = d.str(obj, "id");
  m.ServerTime = d.integer(obj, "server_time", 0, kMaxJSONInt);
  if (const jsonValue* turn = d.object(obj, "turn", true)) m.TURN = decodeTURN(d, *turn);
  if (const jsonValue* lim = d.object(obj, "limits", true)) {
    m.Limits.MaxMessage = d.optInteger(*lim, "max_message", 0, kMaxJSONInt).value_or(0);
    m.Limits.RelayPerMin = d.optInteger(*lim, "relay_per_min", 0, kMaxJSONInt).value_or(0);
    m.Limits.BeaconInterval =
        d.optInteger(*lim, "beacon_interval", 0, kMaxBeaconInterval).value_or(0);
  }
  if (const jsonValue* cert = d.object(obj, "cert", false)) {
    CertInfo c;
    c.RenewAfter = d.integer(*cert, "renew_after", 0, kMaxJSONInt);
    m.Cert = c;
  }
  m.Features = toFeatures(d.strings(obj, "features", false, kMaxFeatures));
  return m;
}

}  // namespace

// ---- lookup.result ----

void LookupResult::appendFields(jsonWriter& w) const {
  w.integer("rid", RID);
  w.str("id", ID);
  w.boolean("online", Online);
  w.boolean("revoked", Revoked);
  w.chain("chain", Chain);
  if (!Platform.empty()) w.str("platform", Platform);
  if (!Label.empty()) w.str("label", Label);
}

base::Error LookupResult::validate() const {
  if (base::Error err = checkRID(kType, RID)) return err;
  if (base::Error err = checkDeviceID(kType, "id", ID)) return err;
  if (!Platform.empty() && !validToken(Platform)) {
    return base::Errorf("lookup.result: platform %q: %w", Platform, ErrBadMessage);
  }
  if (!Label.empty() && !validDisplayName(Label)) {
    return base::Errorf(
        "lookup.result: label must be 1..%d code points without control characters: %w",
        kMaxLabelRunes, ErrBadMessage);
  }
  return checkChain(kType, Chain, false);
}

namespace {

LookupResult decodeLookupResult(fieldDecoder& d, const jsonValue& obj) {
  LookupResult m;
  m.RID = d.integer(obj, "rid", 0, kMaxRID);
  m.ID = d.str(obj, "id");
  m.Online = d.boolean(obj, "online", true);
  m.Revoked = d.boolean(obj, "revoked", true);
  m.Chain = d.chain(obj, "chain", true);
  m.Platform = d.optStr(obj, "platform");
  m.Label = d.optStr(obj, "label");
  return m;
}

}  // namespace

// ---- turn.credentials ----

void TurnCredentials::appendFields(jsonWriter& w) const {
  w.integer("rid", RID);
  TURN.appendMembers(w);
}

base::Error TurnCredentials::validate() const {
  if (base::Error err = checkRID(kType, RID)) return err;
  return TURN.validate(kType);
}

namespace {

TurnCredentials decodeTurnCredentials(fieldDecoder& d, const jsonValue& obj) {
  TurnCredentials m;
  m.RID = d.integer(obj, "rid", 0, kMaxRID);
  m.TURN = decodeTURN(d, obj);
  return m;
}

}  // namespace

// ---- relay.fail ----

void RelayFail::appendFields(jsonWriter& w) const {
  w.str("to", To);
  w.b64u("sid", SID.bytes);
  w.str("code", Code.String());
  if (!Reason.empty()) w.str("reason", Reason.String());
  if (RetryAfter != 0) w.integer("retry_after", RetryAfter);
}

base::Error RelayFail::validate() const {
  if (base::Error err = checkDeviceID(kType, "to", To)) return err;
  if (SID.bytes.size() != kSIDSize) {
    return base::Errorf("relay.fail: sid is %d bytes, want %d: %w", SID.bytes.size(), kSIDSize,
                        ErrBadMessage);
  }
  if (!ValidRelayFailCode(Code)) {
    return base::Errorf("relay.fail: code %q: %w", Code.String(), ErrBadMessage);
  }
  if (!Reason.empty() && !Reason.Valid()) {
    return base::Errorf("relay.fail: reason %q: %w", Reason.String(), ErrBadMessage);
  }
  if (!inRange(RetryAfter, 0, kMaxJSONInt)) {
    return base::Errorf("relay.fail: retry_after %d: %w", RetryAfter, ErrBadMessage);
  }
  return {};
}

namespace {

RelayFail decodeRelayFail(fieldDecoder& d, const jsonValue& obj) {
  RelayFail m;
  m.To = d.str(obj, "to");
  m.SID.bytes = d.b64u(obj, "sid", kSIDSize);
  m.Code = kep::Code(d.str(obj, "code"));
  // A reason this version does not know is dropped, not refused: the failure itself stands.
  RelayFailReason reason(d.optStr(obj, "reason"));
  if (reason.Valid()) m.Reason = std::move(reason);
  m.RetryAfter = d.optInteger(obj, "retry_after", 0, kMaxJSONInt).value_or(0);
  return m;
}

}  // namespace

// ---- error ----

void ErrorMessage::appendFields(jsonWriter& w) const {
  if (RID) w.integer("rid", *RID);
  w.str("code", Code.String());
  w.str("message", Message);
  w.boolean("fatal", Fatal);
}

base::Error ErrorMessage::validate() const {
  if (RID) {
    if (base::Error err = checkRID(kType, *RID)) return err;
  }
  if (!validToken(Code.String())) {
    return base::Errorf("error: code %q: %w", Code.String(), ErrBadMessage);
  }
  if (!validLogText(Message)) {
    return base::Errorf("error: message too long or has control characters: %w", ErrBadMessage);
  }
  return {};
}

namespace {

ErrorMessage decodeErrorMessage(fieldDecoder& d, const jsonValue& obj) {
  ErrorMessage m;
  m.RID = d.optInteger(obj, "rid", 0, kMaxRID);
  m.Code = kep::Code(d.str(obj, "code"));
  m.Message = d.str(obj, "message");
  m.Fatal = d.boolean(obj, "fatal", true);
  return m;
}

// ---- Dispatch ----

using messageDecodeFn = std::unique_ptr<Message> (*)(fieldDecoder&, const jsonValue&);

template <auto Decode>
std::unique_ptr<Message> decodeInto(fieldDecoder& d, const jsonValue& obj) {
  auto rec = Decode(d, obj);
  if (d.err()) return nullptr;
  return std::make_unique<decltype(rec)>(std::move(rec));
}

// Every type but ping and pong, with its reader on the service side (the messages the service
// sends) and on the client side; null where that side never sends the type.
struct dispatchEntry {
  std::string_view type;
  messageDecodeFn service;
  messageDecodeFn client;
};

constexpr dispatchEntry kDispatch[] = {
    {Hello::kType, nullptr, decodeInto<decodeHello>},
    {Challenge::kType, decodeInto<decodeChallenge>, nullptr},
    {Auth::kType, nullptr, decodeInto<decodeAuth>},
    {Welcome::kType, decodeInto<decodeWelcome>, nullptr},
    {Lookup::kType, nullptr, decodeInto<decodeLookup>},
    {LookupResult::kType, decodeInto<decodeLookupResult>, nullptr},
    {TurnRefresh::kType, nullptr, decodeInto<decodeTurnRefresh>},
    {TurnCredentials::kType, decodeInto<decodeTurnCredentials>, nullptr},
    {PresenceSync::kType, nullptr, decodeInto<decodePresenceSync>},
    {Presence::kType, decodeInto<decodePresence>, nullptr},
    {RelaySend::kType, decodeInto<decodeRelayDeliver>, decodeInto<decodeRelaySend>},
    {RelayFail::kType, decodeInto<decodeRelayFail>, nullptr},
    {SessionBeacon::kType, nullptr, decodeInto<decodeSessionBeacon>},
    {AccountState::kType, decodeInto<decodeAccountState>, nullptr},
    {AccountChanged::kType, decodeInto<decodeAccountChanged>, nullptr},
    {ErrorMessage::kType, decodeInto<decodeErrorMessage>, nullptr},
};

template <class T>
std::unique_ptr<Message> decodeTS(fieldDecoder& d, const jsonValue& obj) {
  auto m = std::make_unique<T>();
  m->TS = d.integer(obj, "ts", -kMaxJSONInt, kMaxJSONInt);
  if (d.err()) return nullptr;
  return m;
}

}  // namespace

base::Result<std::string> MarshalMessage(const Message* msg) {
  if (msg == nullptr) return base::Fail(base::Errorf("marshal message: nil: %w", ErrBadMessage));
  if (base::Error err = msg->validate()) {
    return base::Fail(base::Errorf("marshal message: %w", err));
  }
  jsonWriter w(256);
  w.begin();
  w.str("t", msg->MessageType());
  msg->appendFields(w);
  if (const auto* trailing = dynamic_cast<const trailingFields*>(msg)) trailing->appendTrailing(w);
  w.end();
  if (w.buf.size() > kMaxMessageSize) {
    return base::Fail(base::Errorf("marshal message %s: %d bytes, limit %d: %w", msg->MessageType(),
                                   w.buf.size(), kMaxMessageSize, ErrMessageTooLarge));
  }
  return std::move(w.buf);
}

base::Result<std::unique_ptr<Message>> parseMessage(std::string_view data, MessageSide side) {
  auto obj = parseObject(data, kMaxMessageSize, kSignalingLabel);
  if (!obj) return base::Fail(obj.error());
  const jsonValue* t = member(*obj, "t");
  if (t == nullptr || t->kind != jsonKind::kString) {
    return base::Fail(
        base::Errorf("signaling message: field \"t\" must be a string: %w", ErrBadMessage));
  }
  const std::string& type = t->s;
  fieldDecoder d(type);

  std::unique_ptr<Message> msg;
  if (type == Ping::kType) {
    msg = decodeTS<Ping>(d, *obj);
  } else if (type == Pong::kType) {
    msg = decodeTS<Pong>(d, *obj);
  } else {
    const dispatchEntry* entry = nullptr;
    for (const dispatchEntry& e : kDispatch) {
      if (e.type == type) {
        entry = &e;
        break;
      }
    }
    if (entry == nullptr) {
      return base::Fail(base::Errorf("signaling message: type %q: %w", type, ErrUnknownType));
    }
    if (side == MessageSide::kService) {
      if (entry->service == nullptr) {
        return base::Fail(base::Errorf("signaling message: %q is not sent by the server: %w", type,
                                       ErrBadMessage));
      }
      msg = entry->service(d, *obj);
    } else {
      if (entry->client == nullptr) {
        return base::Fail(
            base::Errorf("signaling message: %q is not sent by a client: %w", type, ErrBadMessage));
      }
      msg = entry->client(d, *obj);
    }
  }
  if (d.err()) return base::Fail(d.err());
  if (base::Error err = msg->validate()) return base::Fail(std::move(err));
  return msg;
}

base::Result<std::unique_ptr<Message>> ParseServerMessage(std::string_view data) {
  return parseMessage(data, MessageSide::kService);
}

}  // namespace kestrova::kep
