#include "desktop/host/extratrust.h"

#include <algorithm>
#include <utility>

#include "agent/audit/events.h"
#include "agent/session/host.h"
#include "base/format.h"
#include "base/json.h"
#include "base/random.h"
#include "base/task.h"
#include "base/utf8.h"
#include "desktop/host/extratrust_internal.h"
#include "desktop/syslang/syslang.h"
#include "kep/b64u.h"
#include "kep/id.h"

namespace kestrova::host {

// A started confirmation.
struct ExtraTrust::pending {
  kep::SessionID sid{};
  std::string peerID;
  std::array<uint8_t, 32> key{};
  std::string name;
  std::string sas;
  base::Duration start{};  // monotonic
  protect::Release release;
};

namespace internal {
namespace {

struct runeRange {
  char32_t first;
  char32_t last;
};

constexpr runeRange kFormatRanges[] = {
#include "desktop/host/extratrust_cf.inc"
};

constexpr bool sortedRanges() {
  for (size_t i = 0; i < std::size(kFormatRanges); ++i) {
    if (kFormatRanges[i].first > kFormatRanges[i].last) return false;
    if (i > 0 && kFormatRanges[i - 1].last >= kFormatRanges[i].first) return false;
  }
  return true;
}
static_assert(sortedRanges(), "the format-character ranges must be ascending and disjoint");

bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

struct langTemplate {
  std::string_view lang;
  std::string_view text;
};

constexpr langTemplate kTemplates[] = {
    {"en",
     "Kestrova: make the computer with ID %[1]s extra-trusted (name \"%[2]s\" is not verified). "
     "Session code: %[3]s"},
    {"ru",
     "Kestrova: сделать экстрадоверенным компьютер с ID %[1]s (имя «%[2]s» не проверено). Код "
     "сессии: %[3]s"},
    {"uk",
     "Kestrova: зробити екстрадовіреним комп’ютер з ID %[1]s (ім’я «%[2]s» не перевірено). Код "
     "сесії: %[3]s"},
    {"de",
     "Kestrova: Computer mit ID %[1]s als extra vertrauenswürdig festlegen (Name „%[2]s“ nicht "
     "geprüft). Sitzungscode: %[3]s"},
    {"es",
     "Kestrova: hacer de máxima confianza el equipo con ID %[1]s (nombre «%[2]s» sin verificar). "
     "Código de sesión: %[3]s"},
    {"tr",
     "Kestrova: ID %[1]s olan bilgisayarı ekstra güvenilir yap (\"%[2]s\" adı doğrulanmadı). "
     "Oturum kodu: %[3]s"},
    {"bg",
     "Kestrova: направи компютъра с ID %[1]s свръхдоверен (името „%[2]s“ не е проверено). Код на "
     "сесията: %[3]s"},
    {"he",
     "Kestrova: להפוך את המחשב עם מזהה %[1]s לאמין במיוחד (השם \"%[2]s\" לא אומת). קוד הסשן: "
     "%[3]s"},
    {"ja",
     "Kestrova: ID %[1]s "
     "のコンピューターを特別に信頼する（名前「%[2]s」は未確認）。セッションコード: %[3]s"},
    {"zh", "Kestrova: 将 ID 为 %[1]s 的计算机设为特别信任（名称“%[2]s”未经验证）。会话码：%[3]s"},
};

}  // namespace

bool isFormatChar(char32_t r) {
  auto it = std::upper_bound(std::begin(kFormatRanges), std::end(kFormatRanges), r,
                             [](char32_t v, const runeRange& rr) { return v < rr.first; });
  if (it == std::begin(kFormatRanges)) return false;
  --it;
  return r <= it->last;
}

std::string displayName(std::string_view name) {
  std::string out;
  size_t kept = 0;
  while (!name.empty()) {
    auto [r, width] = base::DecodeRune(name);
    name.remove_prefix(width);
    if (r == base::kRuneError || isControl(r) || isFormatChar(r)) continue;
    if (kept == kExtraNameMax) {
      out += "…";
      break;
    }
    base::AppendRune(out, r);
    ++kept;
  }
  // Trim white space at both ends, rune by rune.
  std::string_view s = out;
  while (!s.empty()) {
    auto [r, w] = base::DecodeRune(s);
    if (!base::IsSpace(r)) break;
    s.remove_prefix(w);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [r, w] = base::DecodeRune(s.substr(start));
    if (!base::IsSpace(r)) break;
    s.remove_suffix(s.size() - start);
  }
  return std::string(s);
}

std::string codeDigits(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

std::string displayCode(std::string_view code) {
  const std::string digits = codeDigits(code);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && i % 3 == 0) out += ' ';
    out += digits[i];
  }
  return out;
}

std::string confirmMessage(std::string_view lang, std::string_view peerID,
                           std::string_view viewerName, std::string_view code) {
  std::string_view tmpl = kTemplates[0].text;
  const std::string tag = syslang::FromName(lang);
  if (!syslang::IsHidden(tag)) {
    for (const auto& t : kTemplates) {
      if (t.lang == tag) tmpl = t.text;
    }
  }
  const std::string args[3] = {kep::FormatID(peerID), displayName(viewerName), displayCode(code)};
  std::string out;
  while (!tmpl.empty()) {
    if (tmpl.size() >= 5 && tmpl.substr(0, 2) == "%[" && tmpl.substr(3, 2) == "]s" &&
        tmpl[2] >= '1' && tmpl[2] <= '3') {
      out += args[tmpl[2] - '1'];
      tmpl.remove_prefix(5);
      continue;
    }
    out += tmpl.front();
    tmpl.remove_prefix(1);
  }
  return out;
}

base::Result<std::vector<kep::Cap>> normalRights(const std::vector<std::string>& rights) {
  bool want[std::size(kExtraEligibleRights)] = {};
  for (const auto& r : rights) {
    auto it = std::find(kExtraEligibleRights.begin(), kExtraEligibleRights.end(), r);
    if (it == kExtraEligibleRights.end())
      return base::Fail(base::Errorf("%w: %q", ErrExtraRights, r));
    want[it - kExtraEligibleRights.begin()] = true;
  }
  if (!want[0]) return base::Fail(base::Errorf("%w: screen.view is required", ErrExtraRights));
  std::vector<kep::Cap> out;
  for (size_t i = 0; i < std::size(want); ++i) {
    if (want[i]) out.push_back(kExtraEligibleRights[i]);
  }
  return out;
}

}  // namespace internal

namespace {

// An edit's answer that the record was left as it was, so the store need not write it.
const base::Error errUnchanged = base::Error::New("host: extra trust: nothing to change");

base::Error update(ExtraTrustStore& store, const identity::TrustEdit& edit, bool& changed) {
  changed = false;
  base::Error err = store.Update([&](identity::TrustRecord& rec) -> base::Error {
    if (base::Error e = edit(rec)) return e;
    changed = true;
    return {};
  });
  if (base::Is(err, errUnchanged)) return {};
  if (err) changed = false;
  return err;
}

std::vector<std::string> names(const std::vector<kep::Cap>& caps) {
  std::vector<std::string> out;
  out.reserve(caps.size());
  for (const auto& c : caps) out.push_back(c.String());
  return out;
}

std::string sidText(const kep::SessionID& sid) { return kep::EncodeB64u(sid); }

class hostAdapter final : public trustHost {
 public:
  explicit hostAdapter(session::Host* h) : h_(h) {}
  std::vector<session::Info> Sessions() override { return h_->Sessions(); }
  base::Error EndSession(std::string_view reason, const kep::SessionID& sid) override {
    return h_->Disconnect(sid, reason);
  }
  bool InputControlActive() override { return h_->Engine().InputControlActive(); }

 private:
  session::Host* h_;
};

void writeStrings(base::JSONWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

}  // namespace

std::string ExtraBeginResult::MarshalJSON() const {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("token").String(Token);
  w.Key("sid").String(SID);
  w.Key("peer_id").String(PeerID);
  w.Key("name").String(Name);
  w.Key("delay_ms").Int(DelayMs);
  w.Key("sas").String(SAS);
  w.EndObject();
  return w.Take();
}

std::string ExtraTrustView::MarshalJSON() const {
  base::JSONWriter w;
  w.BeginObject();
  if (Binding) {
    w.Key("binding").BeginObject();
    w.Key("peer_id").String(Binding->PeerID);
    w.Key("name").String(Binding->Name);
    w.Key("enabled").Bool(Binding->Enabled);
    w.Key("expires_ms").Int(Binding->ExpiresMs);
    w.Key("rights");
    writeStrings(w, Binding->Rights);
    w.EndObject();
  }
  w.Key("connected").Bool(Connected);
  w.Key("candidates").BeginArray();
  for (const auto& c : Candidates) {
    w.BeginObject();
    w.Key("sid").String(c.SID);
    w.Key("peer_id").String(c.PeerID);
    w.Key("name").String(c.Name);
    w.EndObject();
  }
  w.EndArray();
  w.Key("pending").BeginArray();
  for (const auto& n : Pending) {
    w.BeginObject();
    w.Key("sid").String(n.SID);
    w.Key("peer_id").String(n.PeerID);
    w.Key("name").String(n.Name);
    w.Key("start_ms").Int(n.StartMs);
    w.Key("end_ms").Int(n.EndMs);
    w.Key("rights");
    writeStrings(w, n.Rights);
    w.Key("files").Int(n.Files);
    w.EndObject();
  }
  w.EndArray();
  w.Key("pending_dropped").Int(PendingDropped);
  w.Key("unreadable").Bool(Unreadable);
  w.EndObject();
  return w.Take();
}

ExtraTrust::ExtraTrust(std::shared_ptr<ExtraTrustStore> store, std::shared_ptr<UserCheck> check,
                       session::AuditWriter* audit, base::Clock& clock, base::Logger log,
                       ExtraNotify notify, std::function<std::string()> lang)
    : store_(std::move(store)),
      auth_(check ? std::make_shared<osCheck>(std::move(check)) : nullptr),
      audit_(audit),
      clock_(&clock),
      log_(std::move(log)),
      notify_(std::move(notify)),
      lang_(std::move(lang)) {}

ExtraTrust::~ExtraTrust() {
  for (auto& [token, p] : tokens_) p->release();
}

std::unique_ptr<ExtraTrust> NewExtraTrust(std::shared_ptr<ExtraTrustStore> store,
                                          std::shared_ptr<UserCheck> check,
                                          session::AuditWriter* audit, base::Clock& clock,
                                          base::Logger log, ExtraNotify notify,
                                          std::function<std::string()> lang) {
  return std::make_unique<ExtraTrust>(std::move(store), std::move(check), audit, clock,
                                      std::move(log), std::move(notify), std::move(lang));
}

void ExtraTrust::Attach(session::Host* host) {
  Attach(host ? std::make_shared<hostAdapter>(host) : std::shared_ptr<trustHost>());
}

void ExtraTrust::Attach(std::shared_ptr<trustHost> host) {
  std::lock_guard lock(mu_);
  host_ = std::move(host);
}

std::shared_ptr<trustHost> ExtraTrust::host() {
  std::lock_guard lock(mu_);
  return host_;
}

void ExtraTrust::audit(std::string_view peerID, std::string_view sid, const audit::Event& ev,
                       std::string_view setting) {
  if (audit_ == nullptr) return;
  audit::Subject subject;
  subject.SID = audit::SessionID(sid);
  subject.PeerID = audit::PeerID(peerID);
  base::Error err =
      base::CatchPanic([&] { return audit_->Write(base::Context::Background(), subject, ev); });
  if (!err) return;
  if (!setting.empty()) {
    log_.Error("extra trust: audit record", {{"setting", setting}, {"err", err}});
  } else {
    log_.Error("extra trust: audit record", {{"event", ev.EventName()}, {"err", err}});
  }
}

void ExtraTrust::settingsChange(std::string_view peerID, std::string_view setting,
                                std::string_view by) {
  audit::SettingsChange ev;
  ev.Setting = audit::Code(setting);
  ev.By = audit::Actor(by);
  audit(peerID, {}, ev, setting);
}

consent::TrustDecision ExtraTrust::Trust(std::string_view peerID, crypto::ByteView key,
                                         base::Time now) {
  consent::TrustDecision none{consent::TrustNone, {}};
  if (!store_) return none;
  auto rec = store_->Load();
  if (!rec) {
    log_.Warn("extra trust: record unreadable, no binding applies", {{"err", rec.error()}});
    return none;
  }
  const auto& b = rec->Binding;
  if (!b || !b->Enabled || b->PeerID != peerID) return none;
  if (key.size() != 32 || b->Key.size() != 32 ||
      !std::equal(key.begin(), key.end(), b->Key.begin())) {
    return {consent::TrustKeyChanged, {}};
  }
  if (base::UnixMilli(now) >= b->ExpiresMs) return {consent::TrustExpired, {}};
  auto rights = internal::normalRights(b->Rights);
  if (!rights) return none;
  return {consent::TrustBound, std::move(*rights)};
}

void ExtraTrust::Refused(std::string_view peerID, consent::TrustState state) {
  if (!store_) return;
  std::string name;
  bool removed = false;
  base::Error err;
  {
    std::lock_guard seen(seenMu_);
    err = update(
        *store_,
        [&](identity::TrustRecord& rec) -> base::Error {
          if (!rec.Binding || rec.Binding->PeerID != peerID) return errUnchanged;
          name = rec.Binding->Name;
          rec.Binding.reset();
          return {};
        },
        removed);
    if (!err && removed) seenPeer_.clear();
  }
  if (err) {
    log_.Error("extra trust: removing the binding failed", {{"err", err}});
    return;
  }
  if (!removed) return;
  settingsChange(peerID, "extra_trust.removed", "auto");
  audit::TrustRevoke ev;
  ev.Reason = audit::Code("removed");
  ev.By = audit::Actor("auto");
  audit(peerID, {}, ev);
  if (notify_) {
    notify_(state == consent::TrustExpired ? kExtraRefusedExpired : kExtraRefusedKeyChanged, peerID,
            name);
  }
}

base::Result<ExtraBeginResult> ExtraTrust::Begin(const kep::SessionID& sid) {
  auto h = host();
  if (!h) return base::Fail(ErrExtraNotReady);
  if (h->InputControlActive()) return base::Fail(ErrExtraInputActive);
  std::optional<session::Info> found;
  for (auto& s : h->Sessions()) {
    if (s.SID == sid && s.Active && !s.ExtraTrust) {
      found = std::move(s);
      break;
    }
  }
  if (!found) return base::Fail(ErrExtraNoSession);
  if (internal::codeDigits(found->SAS).empty()) return base::Fail(ErrExtraSAS);

  std::array<uint8_t, 16> raw{};
  if (base::Error err = base::TryRandomFill(raw)) {
    return base::Fail(base::Errorf("host: extra trust: token: %w", err));
  }
  std::string token;
  for (uint8_t b : raw) token += base::Sprintf("%02x", b);

  auto p = std::make_shared<pending>();
  p->sid = found->SID;
  p->peerID = found->PeerID;
  p->key = found->PeerKey;
  p->name = found->ViewerName;
  p->sas = found->SAS;

  std::vector<protect::Release> pruned;
  {
    std::lock_guard lock(mu_);
    const base::Duration now = clock_->Monotonic();
    for (auto it = tokens_.begin(); it != tokens_.end();) {
      if (now - it->second->start > kExtraConfirmWindow) {
        pruned.push_back(it->second->release);
        it = tokens_.erase(it);
      } else {
        ++it;
      }
    }
    p->release = protect::Enter();
    // The moment must not outlive the confirmation's window, committed or not.
    clock_->AfterFunc(kExtraConfirmWindow, p->release);
    p->start = now;
    tokens_[token] = p;
  }
  for (auto& r : pruned) r();

  ExtraBeginResult out;
  out.Token = std::move(token);
  out.SID = sidText(found->SID);
  out.PeerID = found->PeerID;
  out.Name = found->ViewerName;
  out.SAS = found->SAS;
  return out;
}

base::Error ExtraTrust::eligible(trustHost& h, const pending& p) {
  if (h.InputControlActive()) return ErrExtraInputActive;
  std::optional<session::Info> only;
  int count = 0;
  for (auto& s : h.Sessions()) {
    if (!s.Active || s.ExtraTrust) continue;
    ++count;
    only = std::move(s);
  }
  if (count != 1 || only->SID != p.sid || only->PeerKey != p.key ||
      internal::codeDigits(only->SAS) != internal::codeDigits(p.sas)) {
    return ErrExtraNoSession;
  }
  return {};
}

base::Result<ExtraTrustView> ExtraTrust::Commit(const base::Context& ctx, std::string_view token,
                                                const std::vector<std::string>& rights,
                                                std::string_view code) {
  auto caps = internal::normalRights(rights);
  if (!caps) return base::Fail(caps.error());

  std::shared_ptr<pending> p;
  {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(std::string(token));
    const base::Duration now = clock_->Monotonic();
    if (it == tokens_.end() || now - it->second->start > kExtraConfirmWindow) {
      return base::Fail(ErrExtraToken);
    }
    if (now - it->second->start < kExtraDelay) return base::Fail(ErrExtraDelay);
    p = it->second;
  }

  const std::string digits = internal::codeDigits(code);
  if (digits.empty() || digits != internal::codeDigits(p->sas)) return base::Fail(ErrExtraSAS);

  auto h = host();
  if (!h) return base::Fail(ErrExtraNotReady);
  if (base::Error err = eligible(*h, *p)) return base::Fail(err);

  if (!auth_) return base::Fail(ErrExtraAuth);
  auto avail = auth_->Available(ctx);
  if (!avail || !*avail) {
    const base::Error why = avail ? base::Error() : avail.error();
    return base::Fail(base::Errorf("%w: unavailable: %v", ErrExtraAuth, why));
  }
  const std::string message =
      internal::confirmMessage(lang_ ? lang_() : std::string(), p->peerID, p->name, p->sas);
  if (base::Error err = auth_->Verify(ctx, message)) {
    return base::Fail(base::Errorf("%w: %v", ErrExtraAuth, err));
  }

  if (base::Error err = eligible(*h, *p)) return base::Fail(err);

  if (!store_) return base::Fail(base::Errorf("host: extra trust: save: %w", ErrExtraNotReady));
  const int64_t nowMs = base::UnixMilli(clock_->Now());
  identity::ExtraTrustBinding b;
  b.PeerID = p->peerID;
  b.Key.assign(p->key.begin(), p->key.end());
  b.Name = p->name;
  b.Rights = names(*caps);
  b.CreatedMs = nowMs;
  b.ExpiresMs = nowMs + kExtraTrustLifeMs;
  b.Enabled = true;
  bool changed = false;
  base::Error err = update(
      *store_,
      [&](identity::TrustRecord& rec) -> base::Error {
        rec.Binding = b;
        return {};
      },
      changed);
  if (err) return base::Fail(base::Errorf("host: extra trust: save: %w", err));

  settingsChange(p->peerID, "extra_trust.bind", "user");
  audit::TrustBind bind;
  bind.By = audit::Actor("user");
  audit(p->peerID, {}, bind);
  {
    std::lock_guard lock(mu_);
    tokens_.erase(std::string(token));
  }
  p->release();
  return View();
}

void ExtraTrust::endTrusted(std::string_view reason) {
  auto h = host();
  if (!h) return;
  for (const auto& s : h->Sessions()) {
    if (!s.ExtraTrust) continue;
    if (base::Error err = h->EndSession(reason, s.SID)) {
      log_.Info("extra trust: end session", {{"err", err}});
    }
  }
}

base::Error ExtraTrust::Disable() {
  if (!store_) return base::Errorf("host: extra trust: disable: %w", ErrExtraNotReady);
  std::string name, peer;
  bool changed = false;
  base::Error err = update(
      *store_,
      [&](identity::TrustRecord& rec) -> base::Error {
        if (!rec.Binding) return errUnchanged;
        name = rec.Binding->Name;
        peer = rec.Binding->PeerID;
        rec.Binding->Enabled = false;
        return {};
      },
      changed);
  if (err) return base::Errorf("host: extra trust: disable: %w", err);
  if (!changed) return ErrExtraNoBinding;
  settingsChange(peer, "extra_trust.disable", "user");
  audit::TrustRevoke ev;
  ev.Reason = audit::Code("disable");
  ev.By = audit::Actor("user");
  audit(peer, {}, ev);
  endTrusted(kep::EndUser.String());
  if (notify_) notify_(kExtraRevoked, "", name);
  return {};
}

base::Error ExtraTrust::remove(std::string_view reason, bool notMe) {
  if (!store_) return base::Errorf("host: extra trust: revoke: %w", ErrExtraNotReady);
  std::string name, peer;
  bool removed = false;
  base::Error err;
  {
    std::lock_guard seen(seenMu_);
    err = update(
        *store_,
        [&](identity::TrustRecord& rec) -> base::Error {
          if (!rec.Binding) return errUnchanged;
          name = rec.Binding->Name;
          peer = rec.Binding->PeerID;
          rec.Binding.reset();
          return {};
        },
        removed);
    if (!err && removed) seenPeer_.clear();
  }
  if (err) return base::Errorf("host: extra trust: revoke: %w", err);
  if (removed) {
    settingsChange(peer, "extra_trust.revoke", "user");
    audit::TrustRevoke ev;
    ev.Reason = audit::Code(reason);
    ev.By = audit::Actor("user");
    audit(peer, {}, ev);
    endTrusted(kep::EndRevoked.String());
    if (notify_) notify_(kExtraRevoked, "", name);
  }
  if (notMe) settingsChange(peer, "extra_trust.not_me", "user");
  return {};
}

base::Error ExtraTrust::Revoke() { return remove("revoke", false); }

base::Error ExtraTrust::NotMe() { return remove("not_me", true); }

base::Error ExtraTrust::DismissNotice(std::string_view sid) {
  if (auto h = host(); h && h->InputControlActive()) return ErrExtraInputActive;
  if (!store_) return ErrExtraNotReady;
  bool changed = false;
  return update(
      *store_,
      [&](identity::TrustRecord& rec) -> base::Error {
        const size_t before = rec.Pending.size();
        std::erase_if(rec.Pending, [&](const identity::TrustNotice& n) { return n.SID == sid; });
        return rec.Pending.size() == before ? errUnchanged : base::Error();
      },
      changed);
}

}  // namespace kestrova::host
