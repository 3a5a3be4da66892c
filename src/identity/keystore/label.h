// The purpose label that binds every key-store sealing to this use.
#pragma once

#include <string_view>

namespace kestrova::keystore {

// frozen: stored secrets depend on these bytes
inline constexpr std::string_view kLabelKeystoreEntropy{"KESTROVA-KEYSTORE-ENTROPY1\0", 27};

static_assert(kLabelKeystoreEntropy.size() == 27 && kLabelKeystoreEntropy.back() == '\0');

}  // namespace kestrova::keystore
