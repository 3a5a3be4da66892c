#include "desktop/netdiag/netdiag.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "base/time.h"
#include "base/utf8.h"
#include "platform/unicode/unicode.h"

namespace kestrova::netdiag {
namespace {

constexpr base::Duration kCheckLimit = base::seconds(20);
constexpr size_t kMaxCommandPath = 1024;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

base::Result<int64_t> IntMember(const base::JSONValue& obj, std::string_view name) {
  const base::JSONValue* v = obj.Find(name);
  if (v == nullptr || v->kind == base::JSONKind::kNull) return 0;
  auto i = v->Int();
  if (!i.has_value()) return base::Fail(base::Errorf("%s: want an integer", name));
  return *i;
}

base::Result<std::string> StringMember(const base::JSONValue& obj, std::string_view name) {
  const base::JSONValue* v = obj.Find(name);
  if (v == nullptr || v->kind == base::JSONKind::kNull) return std::string();
  if (v->kind != base::JSONKind::kString) return base::Fail(base::Errorf("%s: want a text", name));
  return v->text;
}

// A list member; a single object where a list is expected counts as a list of one, the form a
// serializer gives a one-element list.
base::Result<std::vector<const base::JSONValue*>> ListMember(const base::JSONValue& obj,
                                                             std::string_view name) {
  std::vector<const base::JSONValue*> out;
  const base::JSONValue* v = obj.Find(name);
  if (v == nullptr || v->kind == base::JSONKind::kNull) return out;
  if (v->kind != base::JSONKind::kArray) {
    out.push_back(v);
    return out;
  }
  for (const auto& item : v->items) out.push_back(&item);
  return out;
}

base::Result<Snapshot> Decode(std::string_view bytes) {
  auto doc = base::ParseJSON(bytes);
  if (!doc.has_value()) return base::Fail(doc.error());
  if (!doc->IsObject()) return base::Fail(base::Error::New("want an object"));
  Snapshot s;
  auto rules = ListMember(*doc, "Rules");
  if (!rules.has_value()) return base::Fail(rules.error());
  for (const base::JSONValue* r : *rules) {
    if (!r->IsObject()) return base::Fail(base::Error::New("Rules: want objects"));
    Rule rule;
    for (auto [field, name] : {std::pair{&rule.Enabled, "Enabled"},
                               {&rule.Direction, "Direction"},
                               {&rule.Action, "Action"},
                               {&rule.Profile, "Profile"}}) {
      auto v = IntMember(*r, name);
      if (!v.has_value()) return base::Fail(base::Errorf("Rules: %w", v.error()));
      *field = *v;
    }
    auto proto = StringMember(*r, "Protocol");
    if (!proto.has_value()) return base::Fail(base::Errorf("Rules: %w", proto.error()));
    rule.Protocol = std::move(*proto);
    s.Rules.push_back(std::move(rule));
  }
  auto profiles = ListMember(*doc, "Profiles");
  if (!profiles.has_value()) return base::Fail(profiles.error());
  for (const base::JSONValue* p : *profiles) {
    if (!p->IsObject()) return base::Fail(base::Error::New("Profiles: want objects"));
    Profile profile;
    auto name = StringMember(*p, "Name");
    if (!name.has_value()) return base::Fail(base::Errorf("Profiles: %w", name.error()));
    profile.Name = std::move(*name);
    for (auto [field, key] :
         {std::pair{&profile.Enabled, "Enabled"}, {&profile.DefaultInbound, "DefaultInbound"}}) {
      auto v = IntMember(*p, key);
      if (!v.has_value()) return base::Fail(base::Errorf("Profiles: %w", v.error()));
      *field = *v;
    }
    s.Profiles.push_back(std::move(profile));
  }
  auto active = ListMember(*doc, "Active");
  if (!active.has_value()) return base::Fail(active.error());
  for (const base::JSONValue* a : *active) {
    auto v = a->Int();
    if (!v.has_value()) return base::Fail(base::Error::New("Active: want integers"));
    s.Active.push_back(*v);
  }
  return s;
}

int64_t CategoryBit(int64_t category) {
  switch (category) {
    case 0:
      return 4;
    case 1:
      return 2;
    case 2:
      return 1;
    default:
      return 0;
  }
}

Result Unknown(std::string_view reason) {
  return Result{std::string(kStateUnknown), std::string(reason), ""};
}

// The snapshot firewalld describes, or an error (ErrUnavailable when it is not there).
base::Result<Snapshot> FirewalldSnapshot(const base::Context& ctx, netinfo::Sources& src,
                                         const std::vector<std::string>& ifaces) {
  auto def = src.FirewalldDefaultZone(ctx);
  if (!def.has_value()) return base::Fail(def.error());
  std::vector<std::string> zones;
  for (const auto& iface : ifaces) {
    auto zone = src.FirewalldZoneOf(ctx, iface);
    if (!zone.has_value()) return base::Fail(zone.error());
    std::string z = zone->empty() ? *def : *zone;
    if (std::find(zones.begin(), zones.end(), z) == zones.end()) zones.push_back(std::move(z));
  }
  Snapshot s;
  for (const auto& zone : zones) {
    auto target = src.FirewalldZoneTarget(ctx, zone);
    if (!target.has_value()) return base::Fail(target.error());
    const bool pub = internal::PublicZone(zone);
    s.Active.push_back(pub ? 0 : 1);
    s.Profiles.push_back(Profile{pub ? "Public" : "Private", 1, *target == "ACCEPT" ? 2 : 4});
  }
  return s;
}

}  // namespace

bool Rule::coversUDP() const {
  std::string p;
  for (char c : Protocol) {
    if (IsSpace(c)) continue;
    p.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return p.empty() || p == "17" || p == "ANY" || p == "UDP";
}

bool Rule::appliesTo(int64_t profile_bit) const {
  return Profile == 0 || (Profile & profile_bit) != 0;
}

int64_t ProfileBit(std::string_view name) {
  if (name == "Domain") return 1;
  if (name == "Private") return 2;
  if (name == "Public") return 4;
  return 0;
}

std::string Result::ToJSON() const {
  base::JSONWriter w;
  w.BeginObject().Key("state").String(state).Key("reason").String(reason);
  w.Key("command").String(command).EndObject();
  return w.Take();
}

base::Result<Snapshot> ParseSnapshot(std::string_view bytes) {
  auto s = Decode(bytes);
  // The same text as "netdiag: firewall snapshot: %w", with the sentinel in the chain.
  if (!s.has_value()) return base::Fail(base::Errorf("%w: %w", ErrSnapshot, s.error()));
  return s;
}

std::pair<State, std::string> Decide(const Snapshot& s) {
  int64_t active = 0;
  for (int64_t c : s.Active) active |= CategoryBit(c);
  if (active == 0) return {std::string(kStateUnknown), std::string(kReasonNoActiveNetwork)};
  std::string reason(kReasonAllowed);
  bool pub = false;
  for (const Profile& p : s.Profiles) {
    const int64_t bit = ProfileBit(p.Name);
    if ((bit & active) == 0) continue;
    if (p.Enabled != 1) {
      reason = kReasonFirewallOff;
      continue;
    }
    bool block = false;
    bool allow = false;
    for (const Rule& r : s.Rules) {
      if (r.Enabled != 1 || r.Direction != 1 || !r.coversUDP() || !r.appliesTo(bit)) continue;
      if (r.Action == 4) block = true;
      if (r.Action == 2) allow = true;
    }
    if (block) return {std::string(kStateBlocked), std::string(kReasonBlockRule)};
    if (allow) {
      reason = kReasonAllowed;
      continue;
    }
    if (p.DefaultInbound != 2) {
      if (bit == 4) {
        pub = true;
      } else {
        return {std::string(kStateBlocked), std::string(kReasonNoAllowRule)};
      }
    }
  }
  if (pub) return {std::string(kStatePublic), std::string(kReasonPublicNetwork)};
  return {std::string(kStateOK), reason};
}

Result Verdict(const Snapshot& s, std::string_view exe) {
  auto [state, reason] = Decide(s);
  Result r{std::move(state), std::move(reason), ""};
  if (r.state == kStateBlocked && safeCommandPath(exe)) {
    r.command =
        "New-NetFirewallRule -DisplayName \"Kestrova (inbound UDP)\" -Direction Inbound -Program '";
    r.command += exe;
    r.command += "' -Protocol UDP -Action Allow -Profile Private,Domain";
  }
  return r;
}

bool safeCommandPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxCommandPath || !base::ValidUTF8(path)) return false;
  while (!path.empty()) {
    auto [r, n] = base::DecodeRune(path);
    path.remove_prefix(n);
    if (r < 0x80) {
      const bool ok = (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') ||
                      r == ' ' || r == '_' || r == '.' || r == '-' || r == ':' || r == '\\' ||
                      r == '(' || r == ')';
      if (!ok) return false;
      continue;
    }
    if (!unicode::IsLetter(r) && !unicode::IsDecimalDigit(r)) return false;
  }
  return true;
}

Result Check(const base::Context& parent, std::string_view exe, netinfo::Sources& src,
             base::Clock& clock) {
  static_cast<void>(exe);
  auto [ctx, cancel] = base::WithTimeout(parent, clock, kCheckLimit);
  struct Cancel {
    base::CancelFunc& fn;
    ~Cancel() { fn(); }
  } done{cancel};

  auto ifaces = src.ActiveInterfaces(ctx);
  if (!ifaces.has_value() || ctx.Done()) return Unknown(kReasonQueryFailed);
  if (ifaces->empty()) return Verdict(Snapshot{}, "");

  auto fw = FirewalldSnapshot(ctx, src, *ifaces);
  if (ctx.Done()) return Unknown(kReasonQueryFailed);
  if (fw.has_value()) return Verdict(*fw, "");
  if (!base::Is(fw.error(), netinfo::ErrUnavailable)) return Unknown(kReasonQueryFailed);

  auto conf = src.ReadFile("/etc/ufw/ufw.conf");
  if (!conf.has_value() || internal::ShellVar(*conf, "ENABLED") != "yes") {
    return Unknown(kReasonQueryFailed);
  }
  auto defaults = src.ReadFile("/etc/default/ufw");
  if (!defaults.has_value()) return Unknown(kReasonQueryFailed);
  if (internal::ShellVar(*defaults, "DEFAULT_INPUT_POLICY") != "ACCEPT") {
    return Unknown(kReasonQueryFailed);
  }
  // ufw has no network categories: every active network is a private one it lets in.
  Snapshot s;
  s.Active.assign(ifaces->size(), 1);
  s.Profiles.push_back(Profile{"Private", 1, 2});
  return Verdict(s, "");
}

Result Check(const base::Context& ctx, std::string_view exe) {
  auto sources = netinfo::SystemSources();
  return Check(ctx, exe, *sources);
}

namespace internal {

std::string ShellVar(std::string_view file, std::string_view key) {
  std::string value;
  while (!file.empty()) {
    const size_t nl = file.find('\n');
    std::string_view line = Trim(file.substr(0, nl));
    file = nl == std::string_view::npos ? std::string_view() : file.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || Trim(line.substr(0, eq)) != key) continue;
    std::string_view v = Trim(line.substr(eq + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    value = v;
  }
  return value;
}

bool PublicZone(std::string_view zone) {
  return zone == "public" || zone == "external" || zone == "dmz" || zone == "block" ||
         zone == "drop";
}

}  // namespace internal

}  // namespace kestrova::netdiag
