// The sound devices over PulseAudio: the capture records the default sink's monitor source
// (what the machine plays), playback goes to the default sink. The server is the one the
// environment names (PULSE_SERVER) or the user's own; none is started on demand.
#pragma once

#include "platform/audiodev/audiodev.h"

namespace kestrova::pulse {

class Backend final : public audiodev::Backend {
 public:
  // Server reachable within a few seconds, and a default sink present.
  bool Available() override;
  base::Result<std::unique_ptr<audiodev::Capture>> OpenCapture() override;
  base::Result<std::unique_ptr<audiodev::Playback>> OpenPlayback() override;
};

}  // namespace kestrova::pulse
