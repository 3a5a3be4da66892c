// The runtime's links to the rest of the program: the identity summary, the operations that
// reach the served signalling client, the memory of confirmed partner keys and the handling of
// failed transparency checks.
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "desktop/app/runtime_internal.h"
#include "kep/codes.h"
#include "kep/fingerprint.h"
#include "kep/id.h"

namespace kestrova::app {
namespace {

void appendField(std::string& out, std::string_view key, std::string_view value) {
  if (out.size() > 1) out.push_back(',');
  base::AppendSafeJSONString(out, key);
  out.push_back(':');
  base::AppendSafeJSONString(out, value);
}

void appendBool(std::string& out, std::string_view key, bool value) {
  if (out.size() > 1) out.push_back(',');
  base::AppendSafeJSONString(out, key);
  out += value ? ":true" : ":false";
}

}  // namespace

std::string IdentityInfo::ToJSON() const {
  std::string out = "{";
  appendBool(out, "enrolled", Enrolled);
  appendField(out, "id", ID);
  appendField(out, "fingerprint", Fingerprint);
  appendField(out, "certNotAfter", CertNotAfter);
  appendBool(out, "ephemeral", Ephemeral);
  appendBool(out, "ephemeralExpired", EphemeralExpired);
  appendField(out, "status", Status);
  appendField(out, "version", Version);
  appendField(out, "server", Server);
  out.push_back('}');
  return out;
}

std::string NoticeEvent::ToJSON() const {
  std::string out = "{";
  appendField(out, "code", Code);
  if (!Peer.empty()) appendField(out, "peer", Peer);
  out.push_back('}');
  return out;
}

base::Error NewKeyChangedError(KeyChangedError e) {
  std::string text = base::Sprintf("bridge: key of %s differs from its pin: %v", e.ID,
                                   e.Err ? e.Err.Text() : std::string("refused"));
  base::Error cause = e.Err;
  return base::Error::Typed(std::move(text), std::move(e),
                            cause ? std::vector<base::Error>{cause} : std::vector<base::Error>{});
}

TransparencySink NewTLogSink(TransparencyRecorder record, base::Logger log, PageEmitter emit) {
  return [record = std::move(record), log = std::move(log),
          emit = std::move(emit)](const TransparencyFailure& f) {
    if (record) {
      if (base::Error err = record(f)) {
        log.Warn("transparency failure not recorded in the audit log", {{"err", err}});
      }
    }
    if (emit) {
      NoticeEvent n{std::string(internal::tlogNoticeCode(f.Kind)), f.PeerID};
      emit(kNoticeEventName, n.ToJSON());
    }
  };
}

namespace internal {

std::string_view tlogNoticeCode(std::string_view kind) {
  return kind == "missing" ? kNoticeTLogMissing : kNoticeTLogLog;
}

// ---- Key trust and pins

void keyTrust::Allow(std::string_view id, const std::array<uint8_t, 32>& key) {
  base::Time until = now_() + kKeyTrustFor;
  std::lock_guard lock(mu_);
  id_ = std::string(id);
  key_ = key;
  until_ = until;
}

void keyTrust::Clear() {
  std::lock_guard lock(mu_);
  id_.clear();
  key_.reset();
  until_ = base::Time{};
}

std::optional<std::array<uint8_t, 32>> keyTrust::confirmed(std::string_view id) const {
  base::Time now = now_();
  std::lock_guard lock(mu_);
  if (!key_ || id_ != id || now >= until_) return std::nullopt;
  return key_;
}

base::Result<std::optional<crypto::Bytes>> devicePins::Pinned(std::string_view id) const {
  if (trust_) {
    if (auto k = trust_->confirmed(id)) {
      return std::optional<crypto::Bytes>(crypto::Bytes(k->begin(), k->end()));
    }
  }
  auto store = dev_->Pins();
  if (!store) return base::Fail(store.error());
  auto key = (*store)->Get(id);
  if (!key) return std::optional<crypto::Bytes>();
  return std::optional<crypto::Bytes>(crypto::Bytes(key->begin(), key->end()));
}

// ---- Identity summary

IdentityInfo runtime::identity() const {
  IdentityInfo info;
  info.Fingerprint = dev->Fingerprint();
  info.Status = track->current().Code;
  info.Version = cfg.AppVersion;
  info.Server = base;
  if (!dev->Enrolled()) return info;
  info.Enrolled = true;
  info.ID = dev->ID();
  base::Time end = dev->NotAfter();
  bool known = end != base::Time{};
  if (known) info.CertNotAfter = base::FormatRFC3339(end);
  if (auto* e = dynamic_cast<const ephemeralDevice*>(dev.get())) info.Ephemeral = e->Ephemeral();
  info.EphemeralExpired = info.Ephemeral && (ephemeralEnded.load() || (known && !(now() < end)));
  return info;
}

// ---- The served client

base::Result<std::shared_ptr<signalclient::Session>> runtime::requestSession(
    const base::Context& ctx, std::string_view partnerID, std::vector<kep::Cap> caps,
    std::string_view viewerName) {
  auto cur = current.load();
  std::shared_ptr<signaling> client = cur ? *cur : nullptr;
  auto* req = dynamic_cast<sessionRequester*>(client.get());
  if (!req) return base::Fail(ErrNotConnectedSignaling);
  auto s = req->RequestSession(ctx, partnerID, std::move(caps), viewerName);
  if (s) return s;
  if (base::Is(s.error(), kep::ErrKeyChanged)) {
    return base::Fail(keyChanged(ctx, *req, partnerID, s.error()));
  }
  return s;
}

base::Error runtime::keyChanged(const base::Context& ctx, sessionRequester& client,
                                std::string_view partnerID, const base::Error& refusal) {
  auto id = kep::ParseID(partnerID);
  if (!id) return refusal;
  auto found = client.Lookup(ctx, *id);
  if (!found || !found->Peer) return refusal;
  auto store = dev->Pins();
  if (!store) return refusal;
  auto old = (*store)->Get(*id);
  if (!old) return refusal;
  auto oldFP = kep::Fingerprint(crypto::ByteView(old->data(), old->size()));
  if (!oldFP) return refusal;
  return NewKeyChangedError(KeyChangedError{
      .ID = *id,
      .OldFingerprint = *oldFP,
      .NewFingerprint = found->Peer->Fingerprint,
      .NewKey = found->Peer->Key,
      .Err = refusal,
  });
}

// ---- Transparency

void runtime::onTransparency(const std::shared_ptr<const signalclient::TransparencyResult>& r) {
  if (!r) return;
  if (auto f = tlogwire::FailureOf(*r)) onTransparencyFailure(*f);
}

void runtime::onTransparencyFailure(const TransparencyFailure& f) {
  log.Warn("partner certificate is not confirmed by the transparency log",
           {{"peer", f.PeerID}, {"reason", f.Reason.value}});
  std::shared_ptr<const TransparencySink> s = tlogSink.load();
  if (!s) return;
  tlogTasks.Go([this, s, f](const base::Context&) {
    base::Error err = base::CatchPanicVoid([&] { (*s)(f); });
    if (err) log.Error("transparency sink panicked", {{"panic", err}});
    return base::Error();
  });
}

}  // namespace internal

// ---- Public operations

IdentityInfo Runtime::Identity() const { return r_->identity(); }

std::string Runtime::UILanguage() const {
  auto source = r_->uiLanguage.load();
  if (!source) return {};
  std::string lang;
  base::Error err = base::CatchPanicVoid([&] { lang = (*source)(); });
  if (err) r_->log.Error("language source panicked", {{"panic", err}});
  return lang;
}

std::pair<kep::TURNInfo, bool> Runtime::TURN() const {
  auto cur = r_->current.load();
  auto* t = cur ? dynamic_cast<const internal::turnSource*>(cur->get()) : nullptr;
  if (!t) return {kep::TURNInfo{}, false};
  return t->TURN();
}

base::Result<std::shared_ptr<signalclient::Session>> Runtime::RequestSession(
    const base::Context& ctx, std::string_view partnerID, std::vector<kep::Cap> caps,
    std::string_view viewerName) {
  return r_->requestSession(ctx, partnerID, std::move(caps), viewerName);
}

base::Error Runtime::PresenceSync(const base::Context& ctx) {
  auto cur = r_->current.load();
  if (!cur || !*cur) return ErrNotConnected;
  auto* a = dynamic_cast<internal::accountMessages*>(cur->get());
  if (!a) return ErrNoAccounts;
  return a->PresenceSync(ctx);
}

std::shared_ptr<KeyTrust> Runtime::Trust() const { return r_->trust; }

base::Result<std::shared_ptr<identity::PinStore>> Runtime::Pins() const { return r_->dev->Pins(); }

base::Result<std::shared_ptr<identity::TrustStore>> Runtime::ExtraTrustStore() const {
  auto* t = dynamic_cast<const internal::extraTrustDevice*>(r_->dev.get());
  if (!t) return base::Fail(ErrNoExtraTrust);
  return t->Trust();
}

}  // namespace kestrova::app
