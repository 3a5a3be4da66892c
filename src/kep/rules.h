// Rules shared by the signalling, session and control messages: the request id that pairs a
// request with its answer, and the application info a peer announces in its hello.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kep/msgcodec.h"
#include "kep/msgwriter.h"

namespace kestrova::kep {

// The largest request id: ids must survive a round trip through a JavaScript number.
inline constexpr int64_t kMaxRID = kMaxJSONInt;

// Passes for a rid in 0..2^53-1; otherwise "<context>: rid <rid> outside [0, 2^53-1]" wrapping
// ErrBadMessage.
base::Error checkRID(std::string_view context, int64_t rid);

// The program a peer runs: name and version are 1..64 printable ASCII bytes without space, the
// platform a token ("linux", "windows").
struct AppInfo {
  std::string name;
  std::string version;
  std::string platform;

  // Checks name, version, platform in that order; the first failure wraps ErrBadMessage and
  // begins with context.
  base::Error validate(std::string_view context) const;

  // Writes the nested object under key: begin, name, version, platform, end.
  void append(jsonWriter& w, std::string_view key) const;

  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

// Reads the required object member key of obj and in it the required strings "name",
// "version" and "platform". When the member is missing or not an object the result is empty
// and d holds the failure.
AppInfo decodeAppInfo(fieldDecoder& d, const jsonValue& obj, std::string_view key);

}  // namespace kestrova::kep
