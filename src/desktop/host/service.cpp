#include "desktop/host/service.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <map>
#include <system_error>
#include <utility>

#include "agent/audit/events.h"
#include "base/format.h"
#include "base/json.h"
#include "base/time.h"
#include "desktop/host/service_internal.h"
#include "desktop/syslang/syslang.h"
#include "kep/fingerprint.h"

namespace kestrova::host {
namespace {

void omitEmpty(base::JSONWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}

void writeAutostart(base::JSONWriter& w, const AutostartState& s) {
  w.BeginObject();
  w.Key("available").Bool(s.available);
  w.Key("enabled").Bool(s.enabled);
  omitEmpty(w, "target", s.target);
  w.Key("portable").Bool(s.portable);
  omitEmpty(w, "error", s.error);
  w.EndObject();
}

std::string codeOfSettingsError(const base::Error& err) {
  if (base::Is(err, settings::ErrWeakeningRefused)) return std::string(kCodeLocked);
  if (base::Is(err, settings::ErrInvalid)) return std::string(kCodeInvalid);
  if (base::Is(err, settings::ErrUnattended)) return std::string(kCodeUnattended);
  return std::string(kCodeFailed);
}

std::string codeOfNetworkError(const base::Error& err) {
  if (base::Is(err, netprefs::ErrInvalid)) return std::string(kCodeInvalid);
  if (base::Is(err, ErrNetworkLocked)) return std::string(kCodeLocked);
  return std::string(kCodeFailed);
}

// Runs a hook handed to us; an exception becomes an error.
template <class F>
base::Error guarded(F&& f) {
  try {
    f();
    return {};
  } catch (const std::exception& e) {
    return base::Errorf("hook threw: %s", e.what());
  } catch (...) {
    return base::Error::New("hook threw");
  }
}

settings::Settings defaults() { return settings::Default(); }

}  // namespace

std::string SettingsResult::JSON() const {
  base::JSONWriter w;
  w.BeginObject().Key("settings");
  internal::writeSettings(w, settings);
  omitEmpty(w, "error", error);
  w.EndObject();
  return w.Take();
}

std::string NetworkResult::JSON() const {
  base::JSONWriter w;
  w.BeginObject().Key("network");
  internal::writePrefs(w, network);
  omitEmpty(w, "error", error);
  w.EndObject();
  return w.Take();
}

std::string AutostartState::JSON() const {
  base::JSONWriter w;
  writeAutostart(w, *this);
  return w.Take();
}

std::string AutostartResult::JSON() const {
  base::JSONWriter w;
  w.BeginObject().Key("state");
  writeAutostart(w, state);
  omitEmpty(w, "error", error);
  w.EndObject();
  return w.Take();
}

std::string AuditRecord::JSON() const {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("seq").Uint(seq);
  w.Key("time_ms").Int(time_ms);
  w.Key("event").String(event);
  omitEmpty(w, "peer_id", peer_id);
  omitEmpty(w, "sid", sid);
  w.Key("details").BeginObject();
  for (const auto& [k, v] : details) w.Key(k).String(v);
  w.EndObject().EndObject();
  return w.Take();
}

std::string KnownDevice::JSON() const {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("id").String(id);
  w.Key("fingerprint").String(fingerprint);
  w.Key("connections").Int(connections);
  w.EndObject();
  return w.Take();
}

Service::Service(ServiceDeps deps) : d_(std::move(deps)) {
  if (d_.Clock == nullptr) d_.Clock = &base::SystemClock();
}

void Service::warn(std::string_view msg, const base::Error& err) {
  if (d_.Log) d_.Log->Warn(msg, {{"err", err}});
}

void Service::emit(std::string_view event, std::string_view payload) {
  if (!d_.Emit) return;
  if (auto err = guarded([&] { d_.Emit(event, payload); }))
    if (d_.Log) d_.Log->Warn("emit a page event", {{"event", event}, {"err", err}});
}

std::optional<std::string> Service::GetCodecQuestion() {
  if (!d_.CodecQuestion) return std::nullopt;
  std::optional<std::string> q;
  if (auto err = guarded([&] { q = d_.CodecQuestion(); })) {
    warn("read the codec question", err);
    return std::nullopt;
  }
  return q;
}

base::Error Service::AnswerCodec(std::string_view id, bool yes) {
  // Without the codec question nothing can be pending, so every ID is unknown.
  if (!d_.AnswerCodec) return base::Error::New("host: no such codec question");
  base::Error result;
  if (auto err = guarded([&] { result = d_.AnswerCodec(id, yes); })) return err;
  return result;
}

settings::Settings Service::readSettings() {
  if (d_.Settings == nullptr) return defaults();
  return d_.Settings->Get();
}

settings::Settings Service::GetSettings() { return readSettings(); }

SettingsResult Service::UpdateSettings(const settings::Settings& next) {
  if (d_.Settings == nullptr) return {defaults(), std::string(kCodeFailed)};
  settings::Settings earlier;
  auto [now, err] = d_.Settings->Update([&](settings::Settings& s) {
    earlier = s;
    s = next;
    return base::Error{};
  });
  if (err) return {d_.Settings->Get(), codeOfSettingsError(err)};
  if (d_.Audit != nullptr) {
    if (auto aerr = session::RecordSettingsChange(d_.Audit, earlier, now, *d_.Clock))
      warn("record the settings change", aerr);
  }
  emit("host:settings", internal::settingsJSON(now));
  if (d_.FollowAnnotations) {
    const bool on = now.general.annotations_on;
    if (auto herr = guarded([&] { d_.FollowAnnotations(on); }))
      warn("follow the annotations setting", herr);
  }
  return {now, ""};
}

base::Result<std::vector<audit::Entry>> Service::readAudit() {
  auto [ctx, cancel] = base::WithTimeout(d_.Ctx, *d_.Clock, kAuditTimeout);
  base::Result<std::vector<audit::Entry>> entries = std::vector<audit::Entry>{};
  if (auto err = guarded([&] { entries = d_.Audit->Entries(ctx); })) entries = base::Fail(err);
  cancel();
  return entries;
}

std::vector<AuditRecord> Service::GetAuditHistory() {
  std::vector<AuditRecord> out;
  if (d_.Audit == nullptr) return out;
  auto entries = readAudit();
  if (!entries) {
    warn("read the audit history", entries.error());
    return out;
  }
  const size_t n = std::min(entries->size(), kHistoryLimit);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const audit::Entry& e = (*entries)[entries->size() - 1 - i];
    AuditRecord r;
    r.seq = e.Seq;
    r.time_ms = base::UnixMilli(e.Time);
    r.event = e.Event;
    r.peer_id = e.PeerID;
    r.sid = e.SID;
    for (const auto& [k, v] : e.Fields) {
      std::string text;
      if (internal::detailText(v, text))
        r.details.emplace_back(k, internal::cutText(text, kDetailLimit));
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<KnownDevice> Service::GetKnownDevices() {
  const settings::Settings s = readSettings();
  std::map<std::string, int64_t, std::less<>> counts;
  if (d_.Audit != nullptr) {
    auto entries = readAudit();
    if (!entries) {
      warn("count the sessions of the known devices", entries.error());
    } else {
      for (const auto& e : *entries)
        if (e.Event == "session.start" && !e.PeerID.empty()) ++counts[e.PeerID];
    }
  }
  std::vector<KnownDevice> out;
  out.reserve(s.security.known_devices.size());
  for (const auto& id : s.security.known_devices) {
    KnownDevice dev;
    dev.id = id;
    if (auto it = counts.find(id); it != counts.end()) dev.connections = it->second;
    if (d_.KnownPins) {
      std::optional<std::vector<uint8_t>> key;
      if (auto err = guarded([&] { key = d_.KnownPins(id); })) {
        warn("read the pin of a known device", err);
      } else if (key) {
        if (auto fp = kep::Fingerprint(*key)) dev.fingerprint = internal::shortFingerprint(*fp);
      }
    }
    out.push_back(std::move(dev));
  }
  return out;
}

std::string Service::GetSystemLanguage() {
  if (!d_.SystemLanguage) return syslang::Tag();
  std::string tag;
  if (auto err = guarded([&] { tag = d_.SystemLanguage(); })) {
    warn("read the system language", err);
    return "";
  }
  return tag;
}

netprefs::Prefs Service::GetNetwork() {
  if (d_.Network == nullptr) return netprefs::Default();
  return d_.Network->Get();
}

NetworkResult Service::UpdateNetwork(const netprefs::Prefs& next) {
  if (d_.Network == nullptr) return {netprefs::Default(), std::string(kCodeFailed)};
  NetworkPolicy policy;
  policy.Store = d_.Network;
  policy.Locked = d_.InputControlActive;
  policy.Audit = d_.Audit;
  policy.Log = d_.Log;
  policy.Clock = d_.Clock;
  auto [stored, err] = policy.Apply(next, "user");
  if (err) return {stored, codeOfNetworkError(err)};
  if (d_.NetworkChanged) {
    if (auto herr = guarded([&] { d_.NetworkChanged(stored); }))
      warn("tell the network change", herr);
  }
  emit("host:network", internal::prefsJSON(stored));
  if (d_.Log)
    d_.Log->Info("connection preferences changed", {{"paused", stored.paused_incoming},
                                                    {"force_turn", stored.force_turn},
                                                    {"proxy_mode", stored.proxy_mode}});
  return {stored, ""};
}

AutostartState Service::GetAutostart() {
  AutostartState st;
  if (d_.Autostart == nullptr) return st;
  st.available = true;
  auto status = d_.Autostart->Status();
  if (!status) {
    warn("read autostart", status.error());
    st.error = std::string(kCodeFailed);
    return st;
  }
  st.enabled = status->Enabled;
  st.target = status->Target;
  st.portable = status->Portable;
  return st;
}

AutostartResult Service::SetAutostart(bool on) {
  if (d_.Autostart == nullptr) return {AutostartState{}, std::string(kCodeFailed)};
  if (auto err = d_.Autostart->Set(on)) {
    if (d_.Log) d_.Log->Warn("change autostart", {{"on", on}, {"err", err}});
    return {GetAutostart(), std::string(kCodeFailed)};
  }
  if (d_.Log) d_.Log->Info("autostart changed", {{"on", on}});
  return {GetAutostart(), ""};
}

base::Error Service::BlockID(std::string_view id) {
  if (d_.Settings == nullptr) return base::Errorf("host: block %s: no settings store", id);
  settings::Settings earlier;
  auto [now, err] = d_.Settings->Update([&](settings::Settings& s) {
    earlier = s;
    auto& ids = s.security.blocked_ids;
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
      ids.emplace_back(id);
      std::sort(ids.begin(), ids.end());
    }
    return base::Error{};
  });
  if (err) return base::Errorf("host: block %s: %w", id, err);
  if (d_.Audit != nullptr) {
    auto [ctx, cancel] = base::WithTimeout(d_.Ctx, *d_.Clock, kAuditTimeout);
    audit::PeerBlocked rec;
    rec.Reason = "blocked_by_owner";
    rec.By = "user";
    audit::Subject subject;
    subject.PeerID = id;
    base::Error werr;
    if (auto herr = guarded([&] { werr = d_.Audit->Write(ctx, subject, rec); })) werr = herr;
    base::IgnoreError(werr, "the block is stored; its record is informative only");
    cancel();
    if (auto aerr = session::RecordSettingsChange(d_.Audit, earlier, now, *d_.Clock))
      warn("record the settings change", aerr);
  }
  emit("host:settings", internal::settingsJSON(now));
  return {};
}

void Service::blockPeer(std::string_view id) {
  auto err = BlockID(id);
  if (!err) return;
  warn("block this ID failed", err);
  base::JSONWriter w;
  w.BeginObject().Key("code").String("block_failed");
  if (!id.empty()) w.Key("peer").String(id);
  w.EndObject();
  emit("host:notice", w.str());
}

namespace {

constexpr std::string_view kServiceName = "/internal/desktop/host.Service";

base::Result<base::JSONValue> parseArgsArray(std::string_view args) {
  auto v = base::ParseJSON(args);
  if (!v) return base::Fail(v.error());
  if (v->kind != base::JSONKind::kArray)
    return base::Fail(base::Error::New("host: arguments are not an array"));
  return v;
}

// The i-th argument, or null when the page sent fewer.
const base::JSONValue& arg(const base::JSONValue& args, size_t i) {
  static const base::JSONValue kNull;
  return i < args.items.size() ? args.items[i] : kNull;
}

base::Result<bool> flagArg(const base::JSONValue& args, size_t i) {
  const auto& v = arg(args, i);
  if (v.kind != base::JSONKind::kBool)
    return base::Fail(base::Errorf("host: argument %d is not a flag", i + 1));
  return v.boolean;
}

template <class T, class F>
std::string listJSON(const std::vector<T>& items, F&& one) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += one(items[i]);
  }
  out += ']';
  return out;
}

std::string stringJSON(std::string_view s) {
  base::JSONWriter w;
  w.String(s);
  return w.Take();
}

}  // namespace

webview::Service Service::Binding() {
  webview::Service svc;
  svc.name = std::string(kServiceName);
  Service* self = this;
  using R = base::Result<std::string>;
  auto add = [&svc](std::string name, std::function<R(const base::JSONValue&)> fn) {
    svc.methods.emplace_back(
        std::move(name),
        [fn = std::move(fn)](const webview::CallContext&, std::string_view args) -> R {
          auto v = parseArgsArray(args);
          if (!v) return base::Fail(v.error());
          return fn(*v);
        });
  };
  add("GetCodecQuestion", [self](const base::JSONValue&) -> R {
    auto q = self->GetCodecQuestion();
    return q ? *q : std::string("null");
  });
  add("AnswerCodec", [self](const base::JSONValue& a) -> R {
    const auto& id = arg(a, 0);
    if (id.kind != base::JSONKind::kString)
      return base::Fail(base::Error::New("host: argument 1 is not a text"));
    auto yes = flagArg(a, 1);
    if (!yes) return base::Fail(yes.error());
    if (auto err = self->AnswerCodec(id.text, *yes)) return base::Fail(err);
    return std::string("null");
  });
  add("GetSettings",
      [self](const base::JSONValue&) -> R { return internal::settingsJSON(self->GetSettings()); });
  add("UpdateSettings", [self](const base::JSONValue& a) -> R {
    auto s = internal::parseSettings(arg(a, 0));
    if (!s) return base::Fail(s.error());
    return self->UpdateSettings(*s).JSON();
  });
  add("GetAuditHistory", [self](const base::JSONValue&) -> R {
    return listJSON(self->GetAuditHistory(), [](const AuditRecord& r) { return r.JSON(); });
  });
  add("GetKnownDevices", [self](const base::JSONValue&) -> R {
    return listJSON(self->GetKnownDevices(), [](const KnownDevice& d) { return d.JSON(); });
  });
  add("GetSystemLanguage",
      [self](const base::JSONValue&) -> R { return stringJSON(self->GetSystemLanguage()); });
  add("GetNetwork",
      [self](const base::JSONValue&) -> R { return internal::prefsJSON(self->GetNetwork()); });
  add("UpdateNetwork", [self](const base::JSONValue& a) -> R {
    auto p = internal::parsePrefs(arg(a, 0));
    if (!p) return base::Fail(p.error());
    return self->UpdateNetwork(*p).JSON();
  });
  add("GetAutostart", [self](const base::JSONValue&) -> R { return self->GetAutostart().JSON(); });
  add("SetAutostart", [self](const base::JSONValue& a) -> R {
    auto on = flagArg(a, 0);
    if (!on) return base::Fail(on.error());
    return self->SetAutostart(*on).JSON();
  });
  return svc;
}

std::string SettingsJSON(const settings::Settings& s) { return internal::settingsJSON(s); }
std::string PrefsJSON(const netprefs::Prefs& p) { return internal::prefsJSON(p); }

}  // namespace kestrova::host
