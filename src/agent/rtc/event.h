// The peer's events and the values they carry.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kestrova::rtc {

// The selected candidate pair. Candidate types are "host", "srflx", "prflx", "relay" or
// "unknown"; the protocol "udp", "tcp" or "unknown".
struct Transport {
  std::string LocalType;
  std::string RemoteType;
  std::string Protocol;
  // True when either side is a relayed candidate.
  bool Relayed() const { return LocalType == "relay" || RemoteType == "relay"; }
  friend bool operator==(const Transport&, const Transport&) = default;
};

// One ICE candidate as signalled.
struct Candidate {
  std::string Candidate;
  std::string SDPMid;
  int64_t SDPMLineIndex = 0;
  std::string Ufrag;
};

enum class EventKind : int {
  ice_candidate = 1,
  ice_gathering_done = 2,
  connected = 3,
  restart_offer = 4,
  timeout = 5,
  failed = 6,
  keyframe_requested = 7,
  unexpected_channel = 8,
  closed = 9,
  transport = 10,
  candidate_rejected = 11,
};

// "ice_candidate", ..., "candidate_rejected"; "unknown" for any other value.
std::string String(EventKind kind);

struct Event {
  EventKind Kind{};
  rtc::Transport Transport;
  rtc::Candidate Candidate;
  std::string SDP;
  std::string Label;
  std::string Reason;
  base::Error Err;
};

}  // namespace kestrova::rtc
