// Received media: each stream webrtcbin adds goes through its depayloader into an appsink
// that a remote track reads.
#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include "platform/webrtc/gst/gst_internal.h"

namespace kestrova::webrtc::internal {

GstRemoteTrack::GstRemoteTrack(std::string kind, GstElement* sink)
    : kind_(std::move(kind)), sink_(sink) {
  gst_object_ref(sink_);
}

base::Result<std::vector<uint8_t>> GstRemoteTrack::Read(const base::Context& ctx) {
  for (;;) {
    if (ended_.load()) return base::Fail(ErrClosed);
    if (ctx.Done()) return base::Fail(ctx.Err());
    GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 20 * GST_MSECOND);
    if (!s) {
      if (gst_app_sink_is_eos(GST_APP_SINK(sink_))) return base::Fail(ErrClosed);
      continue;
    }
    std::vector<uint8_t> out;
    if (GstBuffer* b = gst_sample_get_buffer(s)) {
      // Copied by GStreamer itself: the buffer was filled on a streaming thread.
      out.resize(gst_buffer_get_size(b));
      out.resize(gst_buffer_extract(b, 0, out.data(), out.size()));
    }
    gst_sample_unref(s);
    return out;
  }
}

void GstRemoteTrack::RequestKeyframe() {
  GstEvent* ev = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0);
  gst_element_send_event(sink_, ev);
}

void Conn::OnPadAdded(GstElement*, GstPad* pad, gpointer data) {
  auto* self = static_cast<Conn*>(data);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || self->closed_.load()) return;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  if (!caps) return;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  const gchar* enc = s ? gst_structure_get_string(s, "encoding-name") : nullptr;
  std::string encoding = enc ? enc : "";
  gst_caps_unref(caps);
  const bool video = encoding == "H264";
  const bool audio = encoding == "OPUS";
  GstElement* depay = nullptr;
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (video) {
    depay = gst_element_factory_make("rtph264depay", nullptr);
  } else if (audio) {
    depay = gst_element_factory_make("rtpopusdepay", nullptr);
  } else {
    depay = gst_element_factory_make("fakesink", nullptr);
  }
  if (!depay || !sink) {
    if (depay) gst_object_unref(depay);
    if (sink) gst_object_unref(sink);
    return;
  }
  if (!video && !audio) {
    gst_object_unref(sink);
    gst_bin_add(GST_BIN(self->pipe_), depay);
    gst_element_sync_state_with_parent(depay);
    GstPad* in = gst_element_get_static_pad(depay, "sink");
    (void)gst_pad_link(pad, in);  // not an error: an unlinked pad drops what it gets
    gst_object_unref(in);
    return;
  }
  if (video) {
    GstCaps* out = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING,
                                       "byte-stream", "alignment", G_TYPE_STRING, "au", nullptr);
    g_object_set(sink, "caps", out, nullptr);
    gst_caps_unref(out);
  }
  g_object_set(sink, "sync", FALSE, "max-buffers", 256u, "drop", FALSE, "emit-signals", FALSE,
               nullptr);
  gst_bin_add_many(GST_BIN(self->pipe_), depay, sink, nullptr);
  gst_element_link(depay, sink);
  gst_element_sync_state_with_parent(sink);
  gst_element_sync_state_with_parent(depay);
  GstPad* in = gst_element_get_static_pad(depay, "sink");
  GstPadLinkReturn lr = gst_pad_link(pad, in);
  gst_object_unref(in);
  if (lr != GST_PAD_LINK_OK) return;
  auto track = std::make_shared<GstRemoteTrack>(video ? "video" : "audio", sink);
  {
    std::lock_guard l(self->chMu_);
    self->tracks_.push_back(track);
  }
  self->Post([self, track] {
    if (self->h_.onRemoteTrack) self->h_.onRemoteTrack(track);
  });
}

}  // namespace kestrova::webrtc::internal
