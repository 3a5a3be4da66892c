// The settings package's inner steps, exposed for its tests and fuzz target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/settings/settings.h"
#include "base/error.h"
#include "platform/paths/style.h"

namespace kestrova::settings::internal {

// ---- Record rules

inline constexpr int64_t kMinRetentionDays = 30;
inline constexpr int64_t kMaxRetentionDays = 730;
inline constexpr int64_t kDefaultRetentionDays = 180;
inline constexpr int64_t kMinFilesMaxSize = 1048576;
inline constexpr int64_t kMaxFilesMaxSize = 68719476736;
inline constexpr int64_t kDefaultFilesMaxSize = 4294967296;
inline constexpr int64_t kMinFilesPerSession = 1;
inline constexpr int64_t kMaxFilesPerSession = 10000;
inline constexpr int64_t kDefaultFilesPerSession = 500;
inline constexpr size_t kMaxIDs = 10000;

// A control character (U+0000..U+001F, U+007F..U+009F), a format character (category Cf),
// or U+2028 / U+2029.
bool isControlOrFormat(char32_t r);

base::Error validateDeviceName(std::string_view name);
base::Error validateLanguage(std::string_view tag);
base::Error validateTheme(std::string_view theme);
base::Error validate(const General& g);
General sanitize(General g);
base::Result<std::vector<std::string>> normalizeIDs(const std::vector<std::string>& ids,
                                                    std::string_view label);
std::vector<std::string> validIDs(const std::vector<std::string>& ids);
base::Result<std::string> normalizeServer(std::string_view addr);
// The folder rule under style's path rules (the Windows rules where the path is a Windows
// path, the POSIX rules in this build).
base::Result<std::string> normalizeDefaultDir(std::string_view dir, const paths::Style& style);
base::Result<Security> normalize(const Security& s,
                                 const paths::Style& style = paths::NativeStyle());
base::Result<Settings> normalize(const Settings& s,
                                 const paths::Style& style = paths::NativeStyle());
bool validFilesMaxSize(int64_t v);
bool validFilesPerSession(int64_t v);
bool hasFilePolicy(const Security& s);

// ---- Change classes

std::vector<std::string> weakeningFields(const std::vector<Change>& changes);
base::Error lockedError(const std::vector<std::string>& names);

}  // namespace kestrova::settings::internal
