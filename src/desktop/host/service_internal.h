// The page service's inner steps, exposed for its tests and fuzz target.
#pragma once

#include <string>
#include <string_view>

#include "agent/audit/value.h"
#include "agent/settings/settings.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/netprefs/netprefs.h"

namespace kestrova::host::internal {

// The settings record and the network preferences as the pages see them.
void writeSettings(base::JSONWriter& w, const settings::Settings& s);
std::string settingsJSON(const settings::Settings& s);
void writePrefs(base::JSONWriter& w, const netprefs::Prefs& p);
std::string prefsJSON(const netprefs::Prefs& p);

// Reads a page's whole record. A missing member is its zero value (the store then judges the
// record); a member of the wrong kind fails with ErrBadRecord.
inline const base::Error ErrBadRecord = base::Error::New("host: malformed page record");
base::Result<settings::Settings> parseSettings(const base::JSONValue& v);
base::Result<netprefs::Prefs> parsePrefs(const base::JSONValue& v);

// A double as its shortest round-trip decimal digits, never with an exponent:
// 1e21 -> "1000000000000000000000", 1.5e-7 -> "0.00000015". NaN and infinities as "NaN",
// "+Inf", "-Inf".
std::string plainDecimal(double d);

// A field value as the history shows it, or none for kinds it leaves out (null, objects,
// arrays).
bool detailText(const audit::Value& v, std::string& out);

// s cut to its first limit code points followed by "...", when it has more.
std::string cutText(std::string_view s, size_t limit);

// The short form of a key fingerprint: its first two "-"-separated groups joined by a blank;
// with fewer than three groups, all of them.
std::string shortFingerprint(std::string_view fingerprint);

}  // namespace kestrova::host::internal
