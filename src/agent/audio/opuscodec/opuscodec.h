// The audio loops' Encoder and Decoder over libopus: 48 kHz stereo, 20 ms frames to encode,
// up to 120 ms per decoded packet, packets of 1 to 1500 bytes.
#pragma once

#include <memory>

#include "agent/audio/audio.h"
#include "base/error.h"

namespace kestrova::opuscodec {

// Music-quality encoder at 96 kbit/s, complexity 5; libopus defaults for everything else.
base::Result<std::unique_ptr<audio::Encoder>> NewEncoder();
base::Result<std::unique_ptr<audio::Decoder>> NewDecoder();

}  // namespace kestrova::opuscodec
