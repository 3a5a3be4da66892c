// The scripted test viewer: a device of its own that asks a host for a session through the
// signalling service, answers the host's WebRTC offer on our webrtcbin stack and then speaks the
// session's channels as a viewer would, told what to do one JSON command per line and reporting
// what happened one JSON event per line.
//
// It runs as a process of its own (testing/testviewer/main.cpp), so that nothing of the
// GStreamer state or the signalling client is shared with the host under test.
//
// Commands ({"cmd": name, ...}):
//   dial      {"url","root" (PEM of the service root),"crl" (URL),"chain":[b64u DER...]}
//             -> "online" | "error"
//   request   {"host","caps":[...],"name","reason"} -> "requesting", then "accepted"
//             {"sas","granted":[...],"host_name"} | "refused" {"error"}; then on its own:
//             "fingerprint_ok" | "fingerprint_mismatch", "channel" {"label"} per opened channel,
//             "control" {"msg"} per host control message, "video" on the first picture
//   send      {"label":"ke.control","msg":{...}} -> nothing, or "error"; with "ke.input" the msg
//             is an array of events, one binary message ({"type":"move","x","y"},
//             {"type":"button","button","down"}, {"type":"wheel","dx","dy"},
//             {"type":"key","usage","down"}, {"type":"text","text"}, {"type":"release_all"})
//   clipboard {"text"} -> nothing, or "error" (the text to the host on "ke.clipboard"); each
//             text the host sends arrives as "clipboard" {"size","sha256"}
//   upload    {"name","size","seed"} -> "upload_sent" {"xfer_id","size","sha256"} once the host
//             allowed the offer and every byte and the closing "file.done" went out |
//             "upload_refused" {"decision"}; the host's answers arrive as "control" events
//   download  {"path"} -> "download_requested" {"xfer_id","rid"}; the host's decision arrives
//             as a "control" event; once every byte the host's "file.done" announced is in,
//             the digest is confirmed to the host and "download_done" {"xfer_id","size",
//             "sha256","verified"} follows
//   find      {"rgb":"rrggbb","timeout_ms"} -> "found" {"x","y","w","h","n"} | "not_found"
//   stamps    {"x","y"} starts reading the drawing client's stamps at (x, y) of each picture
//   stats     -> "stats" {"frames","pictures","p50_us","p90_us","p99_us","fps"}
//   end       {"reason"} -> "ended" (session.end on the control channel, then the signalling end)
//   quit      closes everything and leaves the command loop.
// Every event also arrives as {"ev":"error","cmd":...,"error":...} when its command failed, and
// "signal_ended" {"error"} when the signalling session ended on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "platform/webrtc/gst/testdecode.h"

namespace kestrova::testviewer {

// Where events go: one complete JSON object per call, without the newline.
using Emit = std::function<void(const std::string& line)>;

// The colour match of a decoded picture: the bounding box (luma coordinates) of the pixels
// within a small distance of rgb, and their count on the chroma grid (each counts for 2×2).
struct Match {
  int x = 0, y = 0, w = 0, h = 0;
  int64_t n = 0;
};
Match FindColour(const webrtc::DecodedPicture& pic, uint32_t rgb);

class Viewer {
 public:
  explicit Viewer(Emit emit);
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // The device's identity, chosen at construction: a fresh Ed25519 key and a valid device ID.
  std::string ID() const;
  std::vector<uint8_t> PublicKey() const;

  // Runs one command line; false once "quit" was read.
  bool Command(std::string_view line);
  // Ends the session (if any) and closes everything; idempotent.
  void Close();

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace kestrova::testviewer
