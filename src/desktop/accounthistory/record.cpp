#include <algorithm>
#include <array>

#include "base/json.h"
#include "desktop/accounthistory/accounthistory.h"
#include "kep/id.h"

namespace kestrova::accounthistory {

namespace {

constexpr std::array<std::string_view, 5> kReasons = {"user", "error", "revoked", "timeout",
                                                      "host_closed"};
constexpr std::array<std::string_view, 3> kModes = {"control", "view", "files"};

template <size_t N>
bool oneOf(std::string_view v, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool has(const std::vector<std::string>& caps, std::string_view c) {
  return std::find(caps.begin(), caps.end(), c) != caps.end();
}

bool validDirection(std::string_view d) { return d == kIncoming || d == kOutgoing; }
bool validTransport(std::string_view t) { return t == kP2P || t == kTURN; }

}  // namespace

bool Record::Valid() const {
  return kep::ValidID(partner) && validDirection(direction) && oneOf(mode, kModes) &&
         started_at >= 1 && started_at <= kMaxStartedAt && started_at % 60000 == 0 &&
         duration_s >= 0 && duration_s <= kMaxDurationS && oneOf(end_reason, kReasons) &&
         validTransport(transport);
}

std::string Record::JSON() const {
  base::JSONWriter w;
  w.BeginObject()
      .Key("partner")
      .String(partner)
      .Key("direction")
      .String(direction)
      .Key("mode")
      .String(mode)
      .Key("started_at")
      .Int(started_at)
      .Key("duration_s")
      .Int(duration_s)
      .Key("end_reason")
      .String(end_reason)
      .Key("transport")
      .String(transport)
      .EndObject();
  return w.Take();
}

std::string ModeOf(const std::vector<std::string>& caps) {
  if (has(caps, "input.control")) return "control";
  bool files = has(caps, "fs.browse") || has(caps, "file.download") || has(caps, "file.upload");
  if (files && !has(caps, "screen.view")) return "files";
  return "view";
}

base::Result<Record> BuildRecord(std::string_view partner, std::string_view direction,
                                 const std::vector<std::string>& caps, base::Time start,
                                 base::Duration duration, std::string_view endReason,
                                 std::string_view transport) {
  std::string tr(transport.empty() ? kP2P : transport);
  if (!kep::ValidID(partner) || !validDirection(direction) || !validTransport(tr) ||
      start < base::FromUnixMilli(1)) {
    return base::Fail(ErrUnreportable);
  }
  Record r;
  r.partner = std::string(partner);
  r.direction = std::string(direction);
  r.transport = tr;
  r.end_reason = oneOf(endReason, kReasons) ? std::string(endReason) : "error";
  r.mode = ModeOf(caps);
  int64_t ms = base::UnixMilli(start);
  r.started_at = ms - ms % 60000;
  // Whole seconds, a half second rounding up; negative durations (a clock step) count as 0.
  int64_t ns = duration.count();
  int64_t secs = ns <= 0 ? 0 : ns / 1'000'000'000 + (ns % 1'000'000'000 >= 500'000'000 ? 1 : 0);
  r.duration_s = std::clamp<int64_t>(secs, 0, kMaxDurationS);
  return r;
}

}  // namespace kestrova::accounthistory
