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
namespace internal {

void writeSettings(base::JSONWriter& w, const settings::Settings& s) {
  const auto& g = s.general;
  const auto& c = s.security;
  auto list = [&w](const std::vector<std::string>& ids) {
    w.BeginArray();
    for (const auto& id : ids) w.String(id);
    w.EndArray();
  };
  w.BeginObject().Key("general").BeginObject();
  w.Key("device_name").String(g.device_name);
  w.Key("language").String(g.language);
  w.Key("theme").String(g.theme);
  w.Key("sound_on_request").Bool(g.sound_on_request);
  w.Key("hide_ip").Bool(g.hide_ip);
  w.Key("chat_mute").Bool(g.chat_mute);
  w.Key("chat_off").Bool(g.chat_off);
  w.Key("annotations_on").Bool(g.annotations_on);
  w.Key("hardware_encoding_off").Bool(g.hardware_encoding_off);
  w.EndObject().Key("security").BeginObject();
  w.Key("blocked_ids");
  list(c.blocked_ids);
  w.Key("known_devices");
  list(c.known_devices);
  w.Key("audit_retention_days").Int(c.audit_retention_days);
  w.Key("server_addr").String(c.server_addr);
  w.Key("update_check").Bool(c.update_check);
  w.Key("unattended").Bool(c.unattended);
  w.Key("files_max_size").Int(c.files_max_size);
  w.Key("files_per_session").Int(c.files_per_session);
  w.Key("files_default_dir").String(c.files_default_dir);
  w.Key("clipboard_allow").Bool(c.clipboard_allow);
  w.Key("android_sensitive_pause_known").Bool(c.android_sensitive_pause_known);
  w.EndObject().EndObject();
}

std::string settingsJSON(const settings::Settings& s) {
  base::JSONWriter w;
  writeSettings(w, s);
  return w.Take();
}

void writePrefs(base::JSONWriter& w, const netprefs::Prefs& p) {
  w.BeginObject();
  w.Key("paused_incoming").Bool(p.paused_incoming);
  w.Key("force_turn").Bool(p.force_turn);
  w.Key("proxy_mode").String(p.proxy_mode);
  w.Key("proxy_url").String(p.proxy_url);
  w.EndObject();
}

std::string prefsJSON(const netprefs::Prefs& p) {
  base::JSONWriter w;
  writePrefs(w, p);
  return w.Take();
}

namespace {

// Reads members of one object; the first member of a wrong kind is remembered and reported.
class reader {
 public:
  reader(const base::JSONValue* obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  void str(std::string_view name, std::string& out) {
    const auto* v = find(name);
    if (v == nullptr) return;
    if (v->kind != base::JSONKind::kString) return bad(name, "text");
    out = v->text;
  }
  void flag(std::string_view name, bool& out) {
    const auto* v = find(name);
    if (v == nullptr) return;
    if (v->kind != base::JSONKind::kBool) return bad(name, "flag");
    out = v->boolean;
  }
  void integer(std::string_view name, int64_t& out) {
    const auto* v = find(name);
    if (v == nullptr) return;
    auto n = v->Int();
    if (v->kind != base::JSONKind::kNumber || !n) return bad(name, "whole number");
    out = *n;
  }
  void list(std::string_view name, std::vector<std::string>& out) {
    const auto* v = find(name);
    if (v == nullptr) return;
    if (v->kind != base::JSONKind::kArray) return bad(name, "list of texts");
    for (const auto& item : v->items) {
      if (item.kind != base::JSONKind::kString) return bad(name, "list of texts");
      out.push_back(item.text);
    }
  }
  const base::JSONValue* object(std::string_view name) {
    const auto* v = find(name);
    if (v == nullptr) return nullptr;
    if (v->kind != base::JSONKind::kObject) {
      bad(name, "object");
      return nullptr;
    }
    return v;
  }
  base::Error err() const { return err_; }
  void take(const base::Error& e) {
    if (!err_) err_ = e;
  }

 private:
  // A missing member and an explicit null both leave the zero value, as for a record that
  // never set it.
  const base::JSONValue* find(std::string_view name) const {
    if (obj_ == nullptr) return nullptr;
    const auto* v = obj_->Find(name);
    if (v == nullptr || v->kind == base::JSONKind::kNull) return nullptr;
    return v;
  }
  void bad(std::string_view name, std::string_view want) {
    if (!err_) err_ = base::Errorf("%w: %s%s is not a %s", ErrBadRecord, path_, name, want);
  }

  const base::JSONValue* obj_;
  std::string path_;
  base::Error err_;
};

base::Error wantObject(const base::JSONValue& v, std::string_view what) {
  if (v.kind != base::JSONKind::kObject)
    return base::Errorf("%w: %s is not an object", ErrBadRecord, what);
  return {};
}

}  // namespace

base::Result<settings::Settings> parseSettings(const base::JSONValue& v) {
  if (auto err = wantObject(v, "settings")) return base::Fail(err);
  settings::Settings s;
  reader top(&v, "");
  const auto* gv = top.object("general");
  const auto* sv = top.object("security");
  reader g(gv, "general.");
  g.str("device_name", s.general.device_name);
  g.str("language", s.general.language);
  g.str("theme", s.general.theme);
  g.flag("sound_on_request", s.general.sound_on_request);
  g.flag("hide_ip", s.general.hide_ip);
  g.flag("chat_mute", s.general.chat_mute);
  g.flag("chat_off", s.general.chat_off);
  g.flag("annotations_on", s.general.annotations_on);
  g.flag("hardware_encoding_off", s.general.hardware_encoding_off);
  reader c(sv, "security.");
  c.list("blocked_ids", s.security.blocked_ids);
  c.list("known_devices", s.security.known_devices);
  c.integer("audit_retention_days", s.security.audit_retention_days);
  c.str("server_addr", s.security.server_addr);
  c.flag("update_check", s.security.update_check);
  c.flag("unattended", s.security.unattended);
  c.integer("files_max_size", s.security.files_max_size);
  c.integer("files_per_session", s.security.files_per_session);
  c.str("files_default_dir", s.security.files_default_dir);
  c.flag("clipboard_allow", s.security.clipboard_allow);
  c.flag("android_sensitive_pause_known", s.security.android_sensitive_pause_known);
  for (const auto& e : {top.err(), g.err(), c.err()})
    if (e) return base::Fail(e);
  return s;
}

base::Result<netprefs::Prefs> parsePrefs(const base::JSONValue& v) {
  if (auto err = wantObject(v, "network preferences")) return base::Fail(err);
  netprefs::Prefs p;
  p.proxy_mode.clear();
  reader r(&v, "");
  r.flag("paused_incoming", p.paused_incoming);
  r.flag("force_turn", p.force_turn);
  r.str("proxy_mode", p.proxy_mode);
  r.str("proxy_url", p.proxy_url);
  if (r.err()) return base::Fail(r.err());
  return p;
}

std::string plainDecimal(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e))
    if (ch != '.') digits += ch;
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // The decimal point sits after point digits of digits.
  const int point = exp + 1;
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

bool detailText(const audit::Value& v, std::string& out) {
  if (const auto* b = v.get<bool>()) {
    out = *b ? "true" : "false";
  } else if (const auto* i = v.get<int64_t>()) {
    out = std::to_string(*i);
  } else if (const auto* u = v.get<uint64_t>()) {
    out = std::to_string(*u);
  } else if (const auto* d = v.get<double>()) {
    out = plainDecimal(*d);
  } else if (const auto* num = v.get<audit::Number>()) {
    out = num->text;
  } else if (const auto* s = v.get<std::string>()) {
    out = *s;
  } else {
    return false;
  }
  return true;
}

std::string cutText(std::string_view s, size_t limit) {
  size_t points = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Each byte that does not continue a UTF-8 sequence begins a code point.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (points == limit) return std::string(s.substr(0, i)) + "...";
    ++points;
  }
  return std::string(s);
}

std::string shortFingerprint(std::string_view fingerprint) {
  std::vector<std::string_view> groups;
  size_t start = 0;
  while (true) {
    const size_t dash = fingerprint.find('-', start);
    groups.push_back(fingerprint.substr(start, dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (groups.size() >= 3) groups.resize(2);
  std::string out;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) out += ' ';
    out += groups[i];
  }
  return out;
}

}  // namespace internal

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
