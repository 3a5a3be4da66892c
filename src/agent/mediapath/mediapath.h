// The host's media path joined end to end for tests and benchmarks: the host's end (host.h)
// sending over loopback to the viewer's end (viewer.h) in the same process, which hands every
// decoded picture to the caller with the monotonic time it came out of the decoder.
//
// Nothing here is part of the program: the session core joins the same pieces in production.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "agent/capture/rect.h"
#include "agent/encode/encode.h"
#include "agent/media/pipeline/pipeline.h"
#include "agent/mediapath/host.h"
#include "agent/mediapath/viewer.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/webrtc/gst/testdecode.h"
#include "platform/x11/barcode.h"

namespace kestrova::mediapath {

// The host end's options (its candidates go to the viewer end whatever OnCandidate says),
// and what the viewer end hands over.
struct Options : HostOptions {
  // Called on the viewer's task with every decoded picture and the monotonic time (of Clock)
  // it was decoded at.
  std::function<void(const webrtc::DecodedPicture&, base::Duration decodedAt)> OnPicture;
};

class Path {
 public:
  // Builds, connects (and proves the viewer's certificate) and starts both ends; the pipeline
  // and the viewer each run on a task of their own until Stop.
  static base::Result<std::unique_ptr<Path>> Start(Options opts);
  ~Path();
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;

  pipeline::Metrics Metrics() const;
  encode::Stats EncoderStats() const;
  // Access units the viewer received and pictures it decoded so far.
  uint64_t Received() const;
  uint64_t Decoded() const;
  // Stops both ends and closes the connection; the first error a task ended with, if any.
  // Idempotent.
  base::Error Stop();

  struct State;

 private:
  explicit Path(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// ---- Reading the viewer's pictures

// The stamp drawn at (x, y) of the screen, when the picture shows a whole one there.
std::optional<x11::Stamp> ReadStamp(const webrtc::DecodedPicture& pic, int x, int y);
// The stamp drawn at (x, y) of a screen of screenW × screenH, also when the picture shows that
// screen scaled down (as the quality controller asks on a slow link): the picture is sampled
// back up to the screen's size around the stamp before it is read.
std::optional<x11::Stamp> ReadStampOnScreen(const webrtc::DecodedPicture& pic, int x, int y,
                                            int screenW, int screenH);

// Pixels (counted on the chroma planes, each standing for a 2×2 block) inside r whose colour
// is close to pure magenta (0xFF00FF), the colour tests give windows that must never be seen.
int64_t CountMagenta(const webrtc::DecodedPicture& pic, const capture::Rect& r);

// The p-th percentile (0..100, nearest rank) of v; zero for an empty v.
base::Duration Percentile(std::vector<base::Duration> v, double p);

// The time the stamp was drawn, as a monotonic time of the clock whose low 48 bits of
// microseconds it carries, given a time of that clock shortly after (within about 8.9 years).
base::Duration StampTime(const x11::Stamp& s, base::Duration after);

}  // namespace kestrova::mediapath
