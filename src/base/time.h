// Durations and wall-clock times.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kestrova::base {

using Duration = std::chrono::nanoseconds;
// A wall-clock instant with nanosecond resolution (Unix epoch based, UTC).
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

inline int64_t UnixMilli(Time t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}
inline int64_t UnixSeconds(Time t) {
  return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
}
inline Time FromUnixMilli(int64_t ms) { return Time(milliseconds(ms)); }
inline Time FromUnixSeconds(int64_t s) { return Time(seconds(s)); }

// The text of a duration as Go prints it: "720h5m0s", "1.5s", "20ms", "1µs", "0s".
std::string FormatDuration(Duration d);

// RFC 3339 in UTC, whole seconds ("2026-01-02T15:04:05Z").
std::string FormatRFC3339(Time t);
// RFC 3339 in UTC with exactly three fraction digits ("2026-01-02T15:04:05.000Z").
std::string FormatRFC3339Milli(Time t);

}  // namespace kestrova::base
