// The session beacon: a small signalling message a device sends the service about one of its
// sessions (started, still alive, ended), with its role, the kind of session, the media route
// and the application's version and platform. It carries no peer identity and no content.
//
// Unlike every other signalling message, a beacon read as a client message refuses members it
// does not know, at the top level and inside "client".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kep/b64u.h"
#include "kep/codes.h"
#include "kep/jcs.h"
#include "kep/messages.h"
#include "kep/msgcodec.h"
#include "kep/msgwriter.h"

namespace kestrova::kep {

// The sending device's role in the session.
struct BeaconRole : TextEnum<BeaconRole> {
  using TextEnum::TextEnum;
  bool Valid() const;
};
inline const BeaconRole BeaconRoleHost{"host"};
inline const BeaconRole BeaconRoleViewer{"viewer"};

struct BeaconPhase : TextEnum<BeaconPhase> {
  using TextEnum::TextEnum;
  bool Valid() const;
};
inline const BeaconPhase BeaconPhaseStart{"start"};
inline const BeaconPhase BeaconPhaseAlive{"alive"};
inline const BeaconPhase BeaconPhaseEnd{"end"};

// The kind of session.
struct BeaconMode : TextEnum<BeaconMode> {
  using TextEnum::TextEnum;
  bool Valid() const;
};
inline const BeaconMode BeaconModeScreen{"screen"};
inline const BeaconMode BeaconModeFiles{"files"};

// Whether the media flow peer to peer or through a relay server.
struct BeaconRoute : TextEnum<BeaconRoute> {
  using TextEnum::TextEnum;
  bool Valid() const;
};
inline const BeaconRoute BeaconRouteP2P{"p2p"};
inline const BeaconRoute BeaconRouteRelay{"relay"};

// The application that sends the beacon.
struct BeaconClient {
  std::string Version;  // major.minor.patch as ParseBeaconVersion accepts it
  std::string Platform;

  friend bool operator==(const BeaconClient&, const BeaconClient&) = default;
};

struct SessionBeacon final : Message {
  static constexpr std::string_view kType = "session.beacon";
  B64u SID;  // the session's 16-byte id
  BeaconRole Role;
  BeaconPhase Phase;
  BeaconMode Mode;
  BeaconRoute Route;
  BeaconClient Client;

  std::string_view MessageType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  bool operator==(const SessionBeacon&) const = default;
};

// The members a beacon may hold when read as a client message.
inline constexpr std::string_view kBeaconKeys[] = {"t",    "sid",   "role",  "phase",
                                                   "mode", "route", "client"};
inline constexpr std::string_view kBeaconClientKeys[] = {"version", "platform"};

// Records, under the key "*", "unknown member" for the first member of obj whose key is not in
// allowed; nothing when d already holds a failure.
void onlyKeys(fieldDecoder& d, const jsonValue& obj, std::span<const std::string_view> allowed);

// The client-side reader of a beacon (d's label is the type).
SessionBeacon decodeSessionBeacon(fieldDecoder& d, const jsonValue& obj);

// The largest number of one version part.
inline constexpr int64_t kMaxBeaconVersionPart = 9999;

struct BeaconVersion {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;

  friend bool operator==(const BeaconVersion&, const BeaconVersion&) = default;
};

// Three dot-separated numbers of 1..4 digits each, without leading zeros ("0" itself passes).
// Failures wrap ErrBadMessage.
base::Result<BeaconVersion> ParseBeaconVersion(std::string_view text);

}  // namespace kestrova::kep
