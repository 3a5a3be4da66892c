// The element that webrtcbin places between the payloaders and the RTP session as the session's
// auxiliary sender. Two jobs fall to it because it is the one place that sees both: outgoing
// packets, which it holds back in a leaky bucket so that a key frame reaches the link at the
// estimate's pace rather than as one burst the link's queue must absorb; and the transport-wide
// feedback the RTP session sends upstream once it has parsed the receiver's reports, which
// only an element upstream of the session can read.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>

#include "platform/webrtc/cc/cc.h"

namespace kestrova::webrtc::internal {

// What the connection and its element share. The element reads rate on every packet; the
// other members are fixed before the element is made.
struct PacerLink {
  // Bits per second the bucket drains at.
  std::atomic<int64_t> rate{0};
  // Payload types sent without waiting for the bucket (audio: a few small packets that must
  // not queue behind a key frame). Their bytes still count.
  std::set<uint8_t> unpaced;
  // Sent packets the NACK responder upstream of the element keeps for retransmission.
  int nackHistory = 1024;
  // Each feedback report, its packets in the order the report lists them (sequence numbers as
  // the session saw them, 16 bits), on the RTP session's thread. now is the time the element
  // read it, on the clock of the packets' send times.
  struct Packet {
    uint16_t sequence = 0;
    base::Duration sendTime{};
    std::optional<base::Duration> arrivalTime;
    int64_t size = 0;
  };
  std::function<void(base::Duration now, std::span<const Packet> packets)> onFeedback;
};

// A new pacing element (floating reference, as gst_element_factory_make gives).
GstElement* NewPacerElement(std::shared_ptr<PacerLink> link);

// The packets of one "RTPTWCCPackets" structure, the RTP session's parsed feedback report.
// Malformed entries are skipped.
std::vector<PacerLink::Packet> ParseFeedbackPackets(const GstStructure* s);

}  // namespace kestrova::webrtc::internal
