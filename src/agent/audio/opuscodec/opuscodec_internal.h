#pragma once

#include <functional>
#include <memory>

#include "agent/audio/audio.h"

namespace kestrova::opuscodec::internal {

// Runs in place of the libopus decode call when set, so a test can make the call fault.
// Receives the real call; throwing from it stands for a fault inside the library.
using DecodeHook = std::function<int(const std::function<int()>& real)>;
void SetDecodeHook(audio::Decoder& dec, DecodeHook hook);

}  // namespace kestrova::opuscodec::internal
