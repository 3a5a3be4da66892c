#include "kep/beacon.h"

#include <algorithm>
#include <vector>

#include "base/format.h"

namespace kestrova::kep {

bool BeaconRole::Valid() const { return *this == BeaconRoleHost || *this == BeaconRoleViewer; }

bool BeaconPhase::Valid() const {
  return *this == BeaconPhaseStart || *this == BeaconPhaseAlive || *this == BeaconPhaseEnd;
}

bool BeaconMode::Valid() const { return *this == BeaconModeScreen || *this == BeaconModeFiles; }

bool BeaconRoute::Valid() const { return *this == BeaconRouteP2P || *this == BeaconRouteRelay; }

void SessionBeacon::appendFields(jsonWriter& w) const {
  w.b64u("sid", SID.bytes);
  w.str("role", Role.String());
  w.str("phase", Phase.String());
  w.str("mode", Mode.String());
  w.str("route", Route.String());
  w.key("client");
  w.begin();
  w.str("version", Client.Version);
  w.str("platform", Client.Platform);
  w.end();
}

base::Error SessionBeacon::validate() const {
  constexpr std::string_view ctx = kType;
  if (SID.bytes.size() != kSIDSize) {
    return base::Errorf("%s: sid is %d bytes, want %d: %w", ctx, SID.bytes.size(), kSIDSize,
                        ErrBadMessage);
  }
  if (!Role.Valid()) return base::Errorf("%s: role: %w", ctx, ErrBadMessage);
  if (!Phase.Valid()) return base::Errorf("%s: phase: %w", ctx, ErrBadMessage);
  if (!Mode.Valid()) return base::Errorf("%s: mode: %w", ctx, ErrBadMessage);
  if (!Route.Valid()) return base::Errorf("%s: path: %w", ctx, ErrBadMessage);
  if (!validToken(Client.Platform)) {
    return base::Errorf("%s: client platform %q: %w", ctx, Client.Platform, ErrBadMessage);
  }
  if (auto v = ParseBeaconVersion(Client.Version); !v) {
    return base::Errorf("%s: client: %w", ctx, v.error());
  }
  return {};
}

void onlyKeys(fieldDecoder& d, const jsonValue& obj, std::span<const std::string_view> allowed) {
  if (d.err()) return;
  for (const jsonMember& m : obj.obj) {
    if (std::find(allowed.begin(), allowed.end(), m.key) == allowed.end()) {
      d.fail("*", "unknown member");
      return;
    }
  }
}

SessionBeacon decodeSessionBeacon(fieldDecoder& d, const jsonValue& obj) {
  SessionBeacon m;
  onlyKeys(d, obj, kBeaconKeys);
  m.SID.bytes = d.b64u(obj, "sid", kSIDSize);
  m.Role = BeaconRole(d.str(obj, "role"));
  m.Phase = BeaconPhase(d.str(obj, "phase"));
  m.Mode = BeaconMode(d.str(obj, "mode"));
  m.Route = BeaconRoute(d.str(obj, "route"));
  if (const jsonValue* c = d.object(obj, "client", true)) {
    onlyKeys(d, *c, kBeaconClientKeys);
    m.Client.Version = d.str(*c, "version");
    m.Client.Platform = d.str(*c, "platform");
  }
  return m;
}

base::Result<BeaconVersion> ParseBeaconVersion(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  if (parts.size() != 3) {
    return base::Fail(base::Errorf("beacon version: want major.minor.patch: %w", ErrBadMessage));
  }
  int64_t values[3] = {};
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view p = parts[i];
    bool ok = !p.empty() && p.size() <= 4 && !(p.size() > 1 && p[0] == '0');
    int64_t v = 0;
    // Past the length check, more digits could only overflow.
    for (char c : ok ? p : std::string_view()) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    if (!ok || v > kMaxBeaconVersionPart) {
      return base::Fail(base::Errorf("beacon version: part %d: %w", i, ErrBadMessage));
    }
    values[i] = v;
  }
  return BeaconVersion{values[0], values[1], values[2]};
}

}  // namespace kestrova::kep
