#include "platform/webrtc/gst/taskpool.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

namespace kestrova::webrtc::internal {
namespace {

struct SeenThreads {
  std::mutex mu;
  std::set<pid_t> tids;
};

void RecordStreamingThread(GstElement*, GstBuffer*, GstPad*, gpointer data) {
  auto* seen = static_cast<SeenThreads*>(data);
  std::lock_guard l(seen->mu);
  seen->tids.insert(gettid());
}

GstBusSyncReply UsePool(GstBus*, GstMessage* msg, gpointer pool) {
  UseTaskPool(msg, static_cast<GstTaskPool*>(pool));
  return GST_BUS_PASS;
}

bool ThreadAlive(pid_t tid) {
  struct stat st;
  return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

// Runs a source, a queue (a second streaming thread) and a sink to the end of its buffers and
// stops it; returns the threads the buffers reached the sink on.
std::set<pid_t> RunPipeline(GstTaskPool* pool) {
  GError* err = nullptr;
  GstElement* pipe = gst_parse_launch(
      "fakesrc num-buffers=50 ! queue ! fakesink name=sink signal-handoffs=true", &err);
  EXPECT_EQ(err, nullptr);
  if (err) g_error_free(err);
  SeenThreads seen;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe), "sink");
  g_signal_connect(sink, "handoff", G_CALLBACK(&RecordStreamingThread), &seen);
  gst_object_unref(sink);
  GstBus* bus = gst_element_get_bus(pipe);
  if (pool) gst_bus_set_sync_handler(bus, &UsePool, pool, nullptr);
  EXPECT_NE(gst_element_set_state(pipe, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  GstMessage* end = gst_bus_timed_pop_filtered(
      bus, 20 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  EXPECT_NE(end, nullptr);
  if (end) {
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
    gst_message_unref(end);
  }
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(pipe);
  std::lock_guard l(seen.mu);
  return seen.tids;
}

// The property the DTLS elements rely on: once the pipeline has stopped, the threads that
// carried its buffers are gone (and so is whatever per-thread state they held), not parked for
// reuse. The default pool shows the difference: its threads outlive the pipeline.
TEST(JoiningTaskPool, StreamingThreadsHaveEndedWhenThePipelineHasStopped) {
  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));

  const std::set<pid_t> parked = RunPipeline(nullptr);
  ASSERT_FALSE(parked.empty());
  bool anyAlive = false;
  for (pid_t tid : parked) anyAlive = anyAlive || ThreadAlive(tid);
  EXPECT_TRUE(anyAlive) << "GStreamer's own pool no longer keeps finished threads: the "
                           "comparison below proves nothing";

  GstTaskPool* pool = NewJoiningTaskPool();
  const std::set<pid_t> joined = RunPipeline(pool);
  gst_object_unref(pool);
  ASSERT_FALSE(joined.empty());
  for (pid_t tid : joined) {
    EXPECT_EQ(parked.count(tid), 0u) << "thread " << tid << " came from the default pool";
    EXPECT_FALSE(ThreadAlive(tid)) << "thread " << tid << " outlived its pipeline";
  }
}

}  // namespace
}  // namespace kestrova::webrtc::internal
