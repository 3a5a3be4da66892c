#include "platform/webrtc/gst/videogate.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kestrova::webrtc::internal {
namespace {

constexpr uint64_t kCapacity = 30;

TEST(VideoGateTest, AFullQueueLeavesPicturesOutUpToAKeyFrameItAsksFor) {
  struct Step {
    bool keyframe;
    uint64_t queued;
    bool queue;
    bool ask;
  };
  const std::vector<Step> steps = {
      {true, 0, true, false},     // the first key frame
      {false, 12, true, false},   // room
      {false, 29, true, false},   // the last place
      {false, 30, false, true},   // full: left out, and every later picture would be broken
      {false, 30, false, false},  // asked once
      {false, 3, false, false},   // room again, but a delta still refers to the one left out
      {true, 30, false, false},   // the key frame finds the queue full again
      {false, 30, false, false},  // still no room: asking now would only be left out too
      {false, 29, false, true},   // room: another key frame
      {false, 29, false, false},
      {true, 29, true, false},  // the key frame goes, and the gap is over
      {false, 29, true, false},
  };
  VideoGate gate;
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto d = gate.Next(steps[i].keyframe, steps[i].queued, kCapacity);
    EXPECT_EQ(d.queue, steps[i].queue) << "step " << i;
    EXPECT_EQ(d.askKeyframe, steps[i].ask) << "step " << i;
  }
}

// The sender may drop a request (it takes none before the peer is verified): a gap whose key
// frame never comes is asked for again, once the queue has room.
TEST(VideoGateTest, AKeyFrameThatNeverComesIsAskedForAgain) {
  VideoGate gate;
  ASSERT_TRUE(gate.Next(true, 0, kCapacity).queue);
  ASSERT_TRUE(gate.Next(false, kCapacity, kCapacity).askKeyframe);
  int asks = 0;
  int at = 0;
  for (int n = 1; n <= 2 * VideoGate::kAskAgainAfter; ++n) {
    // Full for the first pictures, then room: the second ask waits for room.
    const auto d = gate.Next(false, n < VideoGate::kAskAgainAfter + 5 ? kCapacity : 0, kCapacity);
    EXPECT_FALSE(d.queue) << n;
    if (d.askKeyframe) {
      ++asks;
      at = n;
    }
  }
  EXPECT_EQ(asks, 1);
  EXPECT_EQ(at, VideoGate::kAskAgainAfter + 5);
  EXPECT_TRUE(gate.Next(true, 0, kCapacity).queue);
}

// Against an encoder that answers each request with a key frame two pictures later and a
// queue whose level wanders: the viewer never gets a picture that refers to one it did not
// get, and once the queue has room again a key frame goes within a few pictures.
TEST(VideoGateTest, TheViewerOnlyEverGetsPicturesItCanDecodeAndTheStreamRecovers) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    VideoGate gate;
    bool decodable = false;  // the viewer holds every picture the next delta refers to
    int keyframeIn = 0;      // pictures until the key frame asked for; 0: none asked
    bool first = true;
    int sinceRoom = 0;  // pictures written with room since one was left out
    for (int n = 0; n < 300; ++n) {
      bool keyframe = first;
      first = false;
      if (keyframeIn > 0 && --keyframeIn == 0) keyframe = true;
      // Full for stretches, then room.
      const uint64_t queued = (n / 20) % 3 == 1 ? kCapacity : rng() % kCapacity;
      const auto d = gate.Next(keyframe, queued, kCapacity);
      if (d.askKeyframe && keyframeIn == 0) keyframeIn = 2;
      if (d.queue) {
        ASSERT_TRUE(keyframe || decodable) << "round " << round << " picture " << n;
        decodable = true;
        sinceRoom = 0;
      } else {
        decodable = false;
        if (queued < kCapacity) ++sinceRoom;
        ASSERT_LE(sinceRoom, 4) << "round " << round << " picture " << n;
      }
    }
  }
}

}  // namespace
}  // namespace kestrova::webrtc::internal
