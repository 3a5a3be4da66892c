// The pacing element on its own: packets from an appsrc through the element into an appsink.
#include "platform/webrtc/gst/pacer.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "base/loop.h"
#include "platform/webrtc/gst/gst.h"
#include "platform/webrtc/gst/gst_internal.h"
#include "testing/error_matchers.h"

namespace kestrova::webrtc::internal {
namespace {

using Clock = std::chrono::steady_clock;

GstBuffer* RTPPacket(uint8_t pt, uint16_t seq, size_t payload) {
  GstBuffer* b = gst_rtp_buffer_new_allocate(static_cast<guint>(payload), 0, 0);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  gst_rtp_buffer_map(b, GST_MAP_WRITE, &rtp);
  gst_rtp_buffer_set_payload_type(&rtp, pt);
  gst_rtp_buffer_set_seq(&rtp, seq);
  gst_rtp_buffer_unmap(&rtp);
  return b;
}

uint8_t PayloadType(GstBuffer* b) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(b, GST_MAP_READ, &rtp)) return 0;
  const uint8_t pt = gst_rtp_buffer_get_payload_type(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  return pt;
}

// appsrc ! [upstream] ! pacer ! appsink, playing.
class PacerElementTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(NewGstStack()); }

  void Start(GstElement* upstream = nullptr) {
    pipe_ = gst_pipeline_new(nullptr);
    src_ = gst_element_factory_make("appsrc", nullptr);
    sink_ = gst_element_factory_make("appsink", nullptr);
    GstCaps* caps = gst_caps_from_string("application/x-rtp,media=video,clock-rate=90000");
    g_object_set(src_, "caps", caps, "format", GST_FORMAT_TIME, nullptr);
    gst_caps_unref(caps);
    g_object_set(sink_, "sync", FALSE, "max-buffers", 0u, nullptr);
    pacer_ = NewPacerElement(link_);
    gst_bin_add_many(GST_BIN(pipe_), src_, pacer_, sink_, nullptr);
    if (upstream) {
      gst_bin_add(GST_BIN(pipe_), upstream);
      ASSERT_TRUE(gst_element_link_many(src_, upstream, pacer_, sink_, nullptr));
    } else {
      ASSERT_TRUE(gst_element_link_many(src_, pacer_, sink_, nullptr));
    }
    ASSERT_NE(gst_element_set_state(pipe_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  }

  void TearDown() override {
    if (pipe_) {
      gst_element_set_state(pipe_, GST_STATE_NULL);
      gst_object_unref(pipe_);
    }
  }

  // The next packet out of the element, or null after the wait.
  GstBuffer* Next(std::chrono::seconds wait = std::chrono::seconds(10)) {
    GstSample* s = gst_app_sink_try_pull_sample(
        GST_APP_SINK(sink_), std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count());
    if (!s) return nullptr;
    GstBuffer* b = gst_buffer_ref(gst_sample_get_buffer(s));
    gst_sample_unref(s);
    return b;
  }

  std::shared_ptr<PacerLink> link_ = std::make_shared<PacerLink>();
  GstElement* pipe_ = nullptr;
  GstElement* src_ = nullptr;
  GstElement* pacer_ = nullptr;
  GstElement* sink_ = nullptr;
};

// A burst leaves at the rate, and the unpaced payload type goes ahead of the queued packets.
TEST_F(PacerElementTest, ABurstLeavesAtTheRateAndAudioGoesAhead) {
  // 50 KB take 100 ms at this rate: within what the queue may hold, so the estimate paces.
  constexpr int64_t kRate = 4'000'000;
  constexpr int kPackets = 50;
  constexpr size_t kPayload = 1000;
  link_->rate.store(kRate);
  link_->unpaced = {111};
  Start();
  const auto start = Clock::now();
  for (int i = 0; i < kPackets; ++i) {
    ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src_), RTPPacket(102, i, kPayload)), GST_FLOW_OK);
  }
  ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src_), RTPPacket(111, 0, 100)), GST_FLOW_OK);
  int audioAt = -1;
  int64_t bytes = 0;
  for (int i = 0; i < kPackets + 1; ++i) {
    GstBuffer* b = Next();
    ASSERT_NE(b, nullptr) << "packet " << i << " never left";
    if (PayloadType(b) == 111) audioAt = i;
    bytes += static_cast<int64_t>(gst_buffer_get_size(b));
    gst_buffer_unref(b);
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  // All but one interval's worth waited for the bucket; a loaded machine only adds to it.
  const double least = static_cast<double>(bytes - 2 * 1200) * 8 / kRate;
  EXPECT_GE(took, 0.9 * least) << "the burst was not paced";
  EXPECT_GE(audioAt, 0);
  EXPECT_LT(audioAt, kPackets / 2) << "audio waited behind the paced video";
}

// An encoder far above the estimate does not pile up seconds of packets: the queue drains
// within about 200 ms whatever the estimate says.
TEST_F(PacerElementTest, AnOvershootDrainsWithinTheQueueBound) {
  constexpr int64_t kRate = 100'000;  // 50 KB would take 4 s at this rate
  constexpr int kPackets = 50;
  link_->rate.store(kRate);
  Start();
  const auto start = Clock::now();
  for (int i = 0; i < kPackets; ++i) {
    ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src_), RTPPacket(102, i, 1000)), GST_FLOW_OK);
  }
  for (int i = 0; i < kPackets; ++i) {
    GstBuffer* b = Next();
    ASSERT_NE(b, nullptr) << "packet " << i << " never left";
    gst_buffer_unref(b);
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("50 KB at an estimate of 100 kbit/s left in %.2f s\n", took);
  EXPECT_LT(took, 2.0);
}

// The element sizes the retransmission history of the NACK responder linked before it.
TEST_F(PacerElementTest, SizesTheRetransmissionHistoryUpstream) {
  link_->rate.store(1'000'000);
  link_->nackHistory = 1024;
  GstElement* rtx = gst_element_factory_make("rtprtxsend", nullptr);
  ASSERT_NE(rtx, nullptr);
  g_object_set(rtx, "max-size-packets", 100u, nullptr);
  Start(rtx);
  guint size = 0;
  g_object_get(rtx, "max-size-packets", &size, nullptr);
  EXPECT_EQ(size, 1024u);
}

// Feedback the session sends upstream reaches the link, parsed; the event goes on upstream.
TEST_F(PacerElementTest, FeedbackEventsReachTheLink) {
  std::mutex mu;
  std::vector<PacerLink::Packet> got;
  link_->rate.store(1'000'000);
  link_->onFeedback = [&](base::Duration, std::span<const PacerLink::Packet> p) {
    std::lock_guard l(mu);
    got.assign(p.begin(), p.end());
  };
  Start();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray* arr = g_value_array_new(2);
  G_GNUC_END_IGNORE_DEPRECATIONS
  for (const auto& [seq, remote, lost] :
       {std::tuple<guint, guint64, gboolean>{7, 5'000'000, FALSE},
        std::tuple<guint, guint64, gboolean>{8, GST_CLOCK_TIME_NONE, TRUE}}) {
    GstStructure* p = gst_structure_new(
        "RTPTWCCPacket", "seqnum", G_TYPE_UINT, seq, "local-ts", G_TYPE_UINT64, guint64{1'000'000},
        "remote-ts", G_TYPE_UINT64, remote, "payload-type", G_TYPE_UCHAR, 102, "size", G_TYPE_UINT,
        1200u, "lost", G_TYPE_BOOLEAN, lost, nullptr);
    GValue v = G_VALUE_INIT;
    g_value_init(&v, GST_TYPE_STRUCTURE);
    gst_value_set_structure(&v, p);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    g_value_array_append(arr, &v);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_value_unset(&v);
    gst_structure_free(p);
  }
  GstStructure* s = gst_structure_new_empty("RTPTWCCPackets");
  GValue list = G_VALUE_INIT;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  g_value_init(&list, g_value_array_get_type());
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_value_take_boxed(&list, arr);
  gst_structure_take_value(s, "packets", &list);
  GstPad* sinkPad = gst_element_get_static_pad(sink_, "sink");
  gst_pad_push_event(sinkPad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
  gst_object_unref(sinkPad);
  std::lock_guard l(mu);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].sequence, 7);
  EXPECT_EQ(got[0].sendTime, base::Duration(1'000'000));
  EXPECT_EQ(got[0].arrivalTime, base::Duration(5'000'000));
  EXPECT_EQ(got[0].size, 1200);
  EXPECT_EQ(got[1].sequence, 8);
  EXPECT_EQ(got[1].arrivalTime, std::nullopt);
}

// The connection's bucket drains at two and a half times its estimate, from the first packet
// and after every change of the estimate: a picture of the estimate's share then leaves well
// within its frame interval instead of taking all of it.
TEST(ConnEstimatorPacing, TheBucketFollowsTheEstimateAtTwoAndAHalfTimesIt) {
  auto loop = std::make_shared<base::Loop>(base::SystemClock());
  loop->Start();
  auto link = std::make_shared<PacerLink>();
  auto est = std::make_shared<ConnEstimator>(
      Options::Congestion::kLossOnly,
      BandwidthBounds{.min = 150'000, .initial = 1'500'000, .max = 10'000'000}, loop, link);
  EXPECT_EQ(est->TargetBitrate(), 1'500'000);
  EXPECT_EQ(link->rate.load(), 3'750'000);
  est->OnLoss(0.5);  // the loss-only estimate halves the fraction off
  ASSERT_LT(est->TargetBitrate(), 1'500'000);
  EXPECT_EQ(link->rate.load(), est->TargetBitrate() * 5 / 2);
  loop->Stop();
}

}  // namespace
}  // namespace kestrova::webrtc::internal
