#include "agent/consent/reply.h"

#include <array>
#include <span>

#include "base/format.h"
#include "base/random.h"
#include "kep/jcs.h"

namespace kestrova::consent {
namespace {

using kep::jsonKind;
using kep::jsonValue;

base::Error badReply(const base::Error& cause) {
  return base::Errorf("prompt reply: %w: %w", ErrBadPromptReply, cause);
}

base::Error wantKind(const jsonValue& v, jsonKind want) {
  if (v.kind == want) return {};
  return base::Errorf("expected %s, found %s", kep::jsonKindName(want), kep::jsonKindName(v.kind));
}

// The object's members, refusing names outside allowed. The reader has already refused
// duplicate names and anything after the value.
base::Error strictMembers(const jsonValue& v, std::span<const std::string_view> allowed) {
  if (v.kind != jsonKind::kObject) return base::Error::New("not a JSON object");
  for (const kep::jsonMember& m : v.obj) {
    bool known = false;
    for (std::string_view a : allowed) known = known || m.key == a;
    if (!known) return base::Errorf("unknown key %q", m.key);
  }
  return {};
}

base::Error decodeChoice(const jsonValue& v, ScopeChoice& out) {
  static constexpr std::array<std::string_view, 9> kAllowed = {
      "caps", "roots", "path", "recursive", "name", "size", "mtime", "sha256", "dest"};
  if (base::Error err = strictMembers(v, kAllowed)) return base::Errorf("scope_choice: %w", err);
  for (const kep::jsonMember& m : v.obj) {
    const jsonValue& x = m.value;
    base::Error err;
    const std::string& k = m.key;
    if (k == "caps") {
      err = wantKind(x, jsonKind::kArray);
      for (size_t i = 0; !err && i < x.arr.size(); ++i) {
        err = wantKind(x.arr[i], jsonKind::kString);
        if (!err) out.Caps.push_back(x.arr[i].s);
      }
    } else if (k == "roots" || k == "recursive") {
      err = wantKind(x, jsonKind::kBool);
      (k == "roots" ? out.scope.Roots : out.scope.Recursive) = x.b;
    } else if (k == "size" || k == "mtime") {
      err = wantKind(x, jsonKind::kNumber);
      (k == "size" ? out.scope.Size : out.scope.MTime) = x.n;
    } else {
      err = wantKind(x, jsonKind::kString);
      std::string& field = k == "path"     ? out.scope.Path
                           : k == "name"   ? out.scope.Name
                           : k == "sha256" ? out.scope.SHA256
                                           : out.Dest;
      field = x.s;
    }
    if (err) return base::Errorf("scope_choice.%s: %w", k, err);
  }
  return {};
}

}  // namespace

base::Result<PromptReply> ParsePromptReply(std::string_view data) {
  if (data.size() > kMaxPromptReply) {
    return base::Fail(
        base::Errorf("prompt reply larger than %d bytes: %w", kMaxPromptReply, ErrBadPromptReply));
  }
  auto parsed = kep::parseJSON(data);
  if (!parsed) return base::Fail(badReply(parsed.error()));
  static constexpr std::array<std::string_view, 3> kAllowed = {"prompt_id", "decision",
                                                               "scope_choice"};
  if (base::Error err = strictMembers(*parsed, kAllowed)) return base::Fail(badReply(err));
  PromptReply out;
  for (const kep::jsonMember& m : parsed->obj) {
    if (m.key == "prompt_id" || m.key == "decision") {
      if (base::Error err = wantKind(m.value, jsonKind::kString)) {
        return base::Fail(badReply(base::Errorf("%s: %w", m.key, err)));
      }
      if (m.key == "prompt_id") {
        out.promptID = m.value.s;
      } else {
        out.decision = Decision(m.value.s);
      }
    } else if (m.value.kind != jsonKind::kNull) {
      ScopeChoice choice;
      if (base::Error err = decodeChoice(m.value, choice)) return base::Fail(badReply(err));
      out.choice = std::move(choice);
    }
  }
  return out;
}

PromptID newPromptID() {
  std::array<uint8_t, 16> b;
  base::RandomFill(b);  // aborts the process when the system's random source fails
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (uint8_t x : b) {
    id.push_back(kHex[x >> 4]);
    id.push_back(kHex[x & 15]);
  }
  return id;
}

}  // namespace kestrova::consent
