// What this build calls its own platform in update manifests and where it installs itself:
// the operating-system and processor names a release file is published under, and the name
// of the program's executable (the release file the desktop program updates itself from).
#pragma once

#include <string_view>

namespace kestrova::update {

inline constexpr std::string_view kOS = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArch = "arm64";
#else
#error "no update architecture name for this processor"
#endif
inline constexpr std::string_view kExecutableName = "kestrova";

}  // namespace kestrova::update
