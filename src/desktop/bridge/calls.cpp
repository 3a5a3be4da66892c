// The bound calls as the shell delivers them: a method name and the page's arguments as a JSON
// array. The page is our own code, but its arguments still arrive as text from a browser
// engine, so every shape is checked before an operation sees it. Like the page's own JSON
// bindings, a missing member or a null counts as the zero value; a value of another kind fails.
#include <array>

#include "base/format.h"
#include "base/json.h"
#include "desktop/bridge/bridge.h"

namespace kestrova::bridge {
namespace {

base::Error badArgs(std::string_view method, std::string_view what) {
  return base::Errorf("bridge: %s: arguments: %s: %w", method, what, ErrBadArgument);
}

struct args {
  std::string_view method;
  const base::JSONValue* list = nullptr;

  base::Result<std::string> str(size_t i, std::string_view name) const {
    const base::JSONValue& v = list->items[i];
    if (v.kind == base::JSONKind::kNull) return std::string();
    if (v.kind != base::JSONKind::kString) {
      return base::Fail(badArgs(method, base::Sprintf("%s is not a string", name)));
    }
    return v.text;
  }

  base::Result<std::vector<std::string>> strs(size_t i, std::string_view name) const {
    const base::JSONValue& v = list->items[i];
    std::vector<std::string> out;
    if (v.kind == base::JSONKind::kNull) return out;
    if (v.kind != base::JSONKind::kArray) {
      return base::Fail(badArgs(method, base::Sprintf("%s is not a list", name)));
    }
    for (const base::JSONValue& e : v.items) {
      if (e.kind != base::JSONKind::kString) {
        return base::Fail(
            badArgs(method, base::Sprintf("%s holds a value that is not a string", name)));
      }
      out.push_back(e.text);
    }
    return out;
  }

  base::Result<Candidate> candidate(size_t i) const {
    const base::JSONValue& v = list->items[i];
    Candidate c;
    if (v.kind == base::JSONKind::kNull) return c;
    if (v.kind != base::JSONKind::kObject) {
      return base::Fail(badArgs(method, "candidate is not an object"));
    }
    const std::array<std::pair<std::string_view, std::string*>, 3> texts = {
        std::pair<std::string_view, std::string*>{"candidate", &c.candidate},
        {"sdp_mid", &c.sdp_mid},
        {"ufrag", &c.ufrag}};
    for (const auto& [name, dst] : texts) {
      const base::JSONValue* m = v.Find(name);
      if (m == nullptr || m->kind == base::JSONKind::kNull) continue;
      if (m->kind != base::JSONKind::kString) {
        return base::Fail(badArgs(method, base::Sprintf("candidate.%s is not a string", name)));
      }
      *dst = m->text;
    }
    if (const base::JSONValue* m = v.Find("sdp_mline_index");
        m != nullptr && m->kind != base::JSONKind::kNull) {
      auto n = m->Int();
      if (m->kind != base::JSONKind::kNumber || !n) {
        return base::Fail(badArgs(method, "candidate.sdp_mline_index is not an integer"));
      }
      c.sdp_mline_index = *n;
    }
    return c;
  }
};

base::Result<std::string> done(const base::Error& err) {
  if (err) return base::Fail(err);
  return std::string("null");
}

std::string jsonText(std::string_view s) {
  base::JSONWriter w;
  w.String(s);
  return w.Take();
}

}  // namespace

base::Result<std::string> Call(ViewerService& svc, std::string_view method, std::string_view text) {
  struct shape {
    std::string_view name;
    size_t count;
  };
  static constexpr std::array<shape, 10> kMethods = {{
      {"Connect", 3},
      {"ConfirmKeyChange", 1},
      {"SendAnswer", 2},
      {"SendIce", 2},
      {"SendIceDone", 1},
      {"Activate", 1},
      {"IceServers", 0},
      {"ReportTransport", 3},
      {"Cancel", 1},
      {"End", 2},
  }};
  const shape* found = nullptr;
  for (const shape& s : kMethods) {
    if (s.name == method) found = &s;
  }
  if (found == nullptr) {
    return base::Fail(base::Errorf("bridge: unknown method %q: %w", method, ErrBadArgument));
  }
  auto parsed = base::ParseJSON(text);
  if (!parsed) {
    return base::Fail(
        base::Errorf("bridge: %s: arguments: %w: %w", method, ErrBadArgument, parsed.error()));
  }
  if (parsed->kind != base::JSONKind::kArray || parsed->items.size() != found->count) {
    return base::Fail(
        badArgs(method, base::Sprintf("want a list of %d values", static_cast<int>(found->count))));
  }
  const args a{method, &*parsed};

  if (method == "Connect") {
    auto peer = a.str(0, "peer");
    if (!peer) return base::Fail(peer.error());
    auto caps = a.strs(1, "caps");
    if (!caps) return base::Fail(caps.error());
    auto name = a.str(2, "viewer name");
    if (!name) return base::Fail(name.error());
    auto sid = svc.Connect(*peer, *caps, *name);
    if (!sid) return base::Fail(sid.error());
    return jsonText(*sid);
  }
  if (method == "IceServers") return IceServersJSON(svc.IceServers());
  if (method == "ConfirmKeyChange") {
    auto peer = a.str(0, "peer");
    if (!peer) return base::Fail(peer.error());
    return done(svc.ConfirmKeyChange(*peer));
  }
  auto sid = a.str(0, "sid");
  if (!sid) return base::Fail(sid.error());
  if (method == "SendAnswer") {
    auto sdp = a.str(1, "sdp");
    if (!sdp) return base::Fail(sdp.error());
    return done(svc.SendAnswer(*sid, *sdp));
  }
  if (method == "SendIce") {
    auto c = a.candidate(1);
    if (!c) return base::Fail(c.error());
    return done(svc.SendIce(*sid, *c));
  }
  if (method == "SendIceDone") return done(svc.SendIceDone(*sid));
  if (method == "Activate") return done(svc.Activate(*sid));
  if (method == "ReportTransport") {
    auto local = a.str(1, "local candidate type");
    if (!local) return base::Fail(local.error());
    auto remote = a.str(2, "remote candidate type");
    if (!remote) return base::Fail(remote.error());
    return done(svc.ReportTransport(*sid, *local, *remote));
  }
  if (method == "Cancel") return done(svc.Cancel(*sid));
  auto reason = a.str(1, "reason");
  if (!reason) return base::Fail(reason.error());
  return done(svc.End(*sid, *reason));
}

}  // namespace kestrova::bridge
