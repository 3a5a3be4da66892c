// The viewer side of a session: asking a partner for it and judging the answer.
#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "base/random.h"
#include "kep/cert.h"
#include "kep/envelope.h"
#include "kep/id.h"
#include "signalclient/client.h"
#include "signalclient/session_internal.h"

namespace kestrova::signalclient {
namespace internal {

namespace {

bool hasCap(const std::vector<kep::Cap>& caps, const kep::Cap& c) {
  return std::find(caps.begin(), caps.end(), c) != caps.end();
}

bool sameKey(crypto::ByteView a, const std::array<uint8_t, 32>& b) {
  return a.size() == b.size() && crypto::ConstantTimeEqual(a, crypto::ByteView(b.data(), b.size()));
}

}  // namespace

std::optional<std::string> withScreenViewGranted(std::string_view body) {
  auto obj = base::ParseJSON(body);
  if (!obj || !obj->IsObject()) return std::nullopt;
  const base::JSONValue* granted = obj->FindExact("granted");
  if (granted == nullptr || granted->kind != base::JSONKind::kArray) return std::nullopt;
  for (const base::JSONValue& item : granted->items) {
    if (item.kind != base::JSONKind::kString || item.text == kep::CapScreenView.String()) {
      return std::nullopt;
    }
  }
  // The array's own text is a view into body, so its offset tells where to splice.
  const size_t at = static_cast<size_t>(granted->raw.data() - body.data());
  std::string out(body.substr(0, at));
  out += "[\"screen.view\"";
  for (const base::JSONValue& item : granted->items) {
    out += ',';
    out += item.raw;
  }
  out += ']';
  out += body.substr(at + granted->raw.size());
  return out;
}

base::Result<crypto::Bytes> sessionLayer::acceptKey(const Session& s, const kep::Envelope& env,
                                                    const kep::SessionBody* body) {
  const auto* a = dynamic_cast<const kep::SessionAccept*>(body);
  if (a == nullptr)
    return base::Fail(base::Errorf("session.accept: no body: %w", kep::ErrBadMessage));
  auto v = c_->verifyDevice(a->Chain, env.From, env.FromPub);
  if (!v) return base::Fail(v.error());
  const auto& key = v->first.Key;
  if (!sameKey(crypto::ByteView(key.data(), key.size()), s.peer_->Key)) {
    return base::Fail(base::Errorf("session.accept key differs from lookup.result: %w",
                                   kep::ErrSenderKeyMismatch));
  }
  return crypto::Bytes(key.begin(), key.end());
}

bool sessionLayer::verifiedAcceptWithoutView(const Session& s, std::string_view raw) {
  auto env = kep::ParseEnvelope(raw);
  if (!env || env->Type != kep::kTypeSessionAccept || env->To != cfg().c.Device->ID() ||
      env->Verify()) {
    return false;
  }
  auto parsed = kep::ParseSessionBody(env->Type, env->Body);
  if (parsed || !base::Is(parsed.error(), kep::ErrGrantLacksScreenView)) return false;
  // Read the body as plain JSON, and let the protocol's own reader judge it once "screen.view"
  // joins its granted list: that passes only when nothing else is wrong with the body.
  auto fixed = withScreenViewGranted(env->Body);
  if (!fixed) return false;
  auto whole = kep::ParseSessionBody(env->Type, *fixed);
  if (!whole) return false;
  const auto* a = dynamic_cast<const kep::SessionAccept*>(whole->get());
  if (a == nullptr) return false;
  auto v = c_->verifyDevice(a->Chain, env->From, env->FromPub);
  if (!v) return false;
  const auto& key = v->first.Key;
  if (!sameKey(crypto::ByteView(key.data(), key.size()), s.peer_->Key) ||
      !sameKey(env->FromPub, key)) {
    return false;
  }
  return !c_->guard().Check(*env);
}

void sessionLayer::rejectGrant(const std::shared_ptr<Session>& s) {
  base::Error err =
      base::Errorf("session.accept: granted lacks %q: %w", kep::CapScreenView, kep::ErrBadMessage);
  rejected(std::make_shared<const Peer>(*s->peer_), err);
  // The host has already counted its side as accepted, so it is told.
  kep::SessionEnd end;
  end.Reason = kep::EndError;
  // not an error: false when the session had already ended
  (void)finishFromWith(s, State::Requesting, err, end);
}

void sessionLayer::applyAccept(const std::shared_ptr<Session>& s, const kep::SessionAccept& a) {
  kep::SessionEnd end;
  end.Reason = kep::EndError;
  if (!hasCap(a.Granted, kep::CapScreenView)) {
    rejectGrant(s);
    return;
  }
  if (base::Error err = kep::CheckGranted(s->caps_, a.Granted)) {
    finishWith(s, base::Errorf("session.accept: %w", err), end);
    return;
  }
  if (a.Proto != "kep/1") {
    finishWith(
        s, base::Errorf("session.accept proto %q was not offered: %w", a.Proto, kep::ErrBadMessage),
        end);
    return;
  }
  std::string partner;
  {
    std::lock_guard lock(s->mu_);
    if (s->state_ != State::Requesting) return;
    s->state_ = State::Accepted;
    s->accept_ = std::make_shared<const kep::SessionAccept>(a);
    s->closeAccepted_();
    partner = s->peer_->ID;
  }
  c_->observeTransparency(partner, a.Chain);
}

void sessionLayer::requestTimedOut(const std::shared_ptr<Session>& s) {
  kep::SessionCancel c;
  c.Reason = kep::CancelTimeout;
  // not an error: false when the session had already ended
  (void)finishFromWith(s, State::Requesting,
                       base::Errorf("no session.accept within %s: %w",
                                    base::FormatDuration(kRequestTimeout), ErrTimeout),
                       c);
}

base::Result<std::shared_ptr<Session>> sessionLayer::requestSession(
    const base::Context& ctx, Client& client, std::string_view partnerID,
    std::vector<kep::Cap> caps, std::string_view viewerName, std::string_view reason) {
  auto id = kep::ParseID(partnerID);
  if (!id) return base::Fail(base::Errorf("signalclient: request session: %w", id.error()));
  const auto& dev = *cfg().c.Device;
  if (*id == dev.ID()) {
    return base::Fail(
        base::Errorf("signalclient: request session with own ID: %w", kep::ErrInvalidID));
  }
  kep::SessionRequest req;
  req.ViewerName = std::string(viewerName);
  req.Caps = caps;
  req.Client = {cfg().c.App.name, cfg().c.App.version, cfg().c.App.platform};
  req.Protos = {"kep/1"};
  req.Features = cfg().c.Features;
  req.Chain = dev.Chain();
  req.Reason = kep::CleanReason(reason);
  if (auto m = kep::MarshalSessionBody(req); !m) {
    return base::Fail(base::Errorf("signalclient: request session: %w", m.error()));
  }
  auto look = client.Lookup(ctx, *id);
  if (!look) return base::Fail(base::Errorf("signalclient: request session: %w", look.error()));
  const bool webOnly = look->Platform == "web";
  if (!look->Online) {
    return base::Fail(
        base::Errorf("signalclient: request session with %s: %w", *id, ErrPartnerOffline));
  }
  if (webOnly && !hasCap(caps, kep::CapScreenView)) {
    return base::Fail(base::Errorf("signalclient: request session with %s: %w", *id, ErrNotHost));
  }
  if (look->Revoked) {
    return base::Fail(
        base::Errorf("signalclient: request session with %s: server reports revocation: %w", *id,
                     kep::ErrCertRevoked));
  }
  if (!look->Peer) {
    return base::Fail(
        base::Errorf("signalclient: request session with %s: no certificate chain: %w", *id,
                     kep::ErrCertMalformed));
  }
  if (look->Peer->Pin == PinChanged) {
    base::Error err =
        base::Errorf("signalclient: request session with %s: %w", *id, kep::ErrKeyChanged);
    c_->emit(EventKeyChanged, err, {}, look->Peer);
    return base::Fail(err);
  }
  if (webOnly) {
    caps = {kep::CapScreenView};
    req.Caps = caps;
  }
  kep::SessionID sid{};
  if (base::Error err = base::TryRandomFill(sid)) {
    return base::Fail(
        base::Errorf("signalclient: request session: %w", base::Errorf("session ID: %w", err)));
  }
  if (base::Error err = c_->guard().Register(sid, *id)) {
    return base::Fail(base::Errorf("signalclient: request session: %w", err));
  }
  const auto& pk = look->Peer->Key;
  auto sas = kep::SAS(sid, crypto::ByteView(pk.data(), pk.size()), dev.PublicKey());
  if (!sas) {
    c_->guard().Close(sid);
    return base::Fail(base::Errorf("signalclient: request session: %w", sas.error()));
  }
  auto s =
      std::make_shared<Session>(shared_from_this(), Role::Viewer, sid, look->Peer, std::move(*sas),
                                caps, webOnly, std::vector<crypto::Bytes>{}, State::Requesting);
  if (!addSession(s, kRequestTimeout,
                  [this](const std::shared_ptr<Session>& x) { requestTimedOut(x); })) {
    c_->guard().Close(sid);
    return base::Fail(ErrClosed);
  }
  if (base::Error err = sendBody(ctx, *s, req)) {
    finish(s, err);
    return base::Fail(base::Errorf("signalclient: send session.request: %w", err));
  }
  return s;
}

}  // namespace internal
}  // namespace kestrova::signalclient
