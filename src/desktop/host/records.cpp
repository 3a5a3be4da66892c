// The records the pages send and receive, apart from the service that serves them: reading and
// writing them needs only the settings, the network preferences and the audit values, so the
// fuzz target that reads them links no more than that.
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "desktop/host/service_internal.h"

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

}  // namespace kestrova::host
