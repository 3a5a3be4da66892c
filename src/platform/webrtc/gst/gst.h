// The WebRTC stack on GStreamer's webrtcbin.
//
// One pipeline per connection: appsrc (H.264 access units) -> rtph264pay -> webrtcbin, and,
// with audio, appsrc (Opus frames) -> rtpopuspay -> webrtcbin; received streams go through
// their depayloader into an appsink that a RemoteTrack reads. Every callback of a connection
// runs on that connection's own event loop; webrtcbin's threads only post to it and never wait.
//
// What this backend adds to webrtcbin: the connection's own ECDSA P-256 certificate (set on
// the DTLS decoder when webrtcbin adds its transport bins) and fingerprint lines rewritten to
// that certificate's digest; UPnP off; loopback mode (127.0.0.1 only, no ICE-TCP, remote
// candidates with non-loopback addresses refused); advertised-address rewriting of host
// candidates in fixed-port mode; key-frame requests (PLI/FIR) turned into one signal; a cap
// on each data channel's send buffer. Congestion control: the transport-wide sequence number
// extension on both media (offered, and kept in this stack's own answers), and a pacing
// element as the RTP session's auxiliary sender (pacer.h) that spreads packets at the
// estimate and hands the session's transport-wide feedback to the connection's rate
// controller (platform/webrtc/cc), which receiver reports' loss also feeds; the retransmission
// history is sized to Options::nackHistory.
//
// Not honoured (Capabilities all false): nomination waits per candidate type, ICE timeouts and
// keep-alive, a substituted network. webrtcbin does not check the remote certificate against
// the remote fingerprint: the caller must (RemoteCertificate) before it sends or delivers
// anything.
#pragma once

#include <memory>

#include "platform/webrtc/stack.h"

namespace kestrova::webrtc {

// A data channel's send buffer may hold at most this much; Send refuses beyond it.
inline constexpr uint64_t kMaxBufferedAmount = 16 << 20;
// The largest message a data channel sends (a browser assumes 64 KiB without max-message-size).
inline constexpr size_t kMaxMessageSize = 64 << 10;

inline const base::Error ErrBufferFull = base::Error::New("webrtc: data channel send buffer full");
inline const base::Error ErrMessageTooLarge = base::Error::New("webrtc: message above 64 KiB");
inline const base::Error ErrCandidateRefused =
    base::Error::New("webrtc: candidate address not allowed");

// Initialises GStreamer for the process (once) and checks that the elements the backend
// needs exist.
base::Result<std::unique_ptr<Stack>> NewGstStack();

}  // namespace kestrova::webrtc
