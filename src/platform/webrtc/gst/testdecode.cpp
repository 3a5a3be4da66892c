#include "platform/webrtc/gst/testdecode.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstring>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/queue.h"

namespace kestrova::webrtc {

namespace {

// The picture of one decoded sample, on the streaming thread that decoded it.
base::Result<DecodedPicture> Unpack(GstSample* s) {
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, gst_sample_get_caps(s))) {
    return base::Fail(base::Error::New("webrtc: decoder: picture without video caps"));
  }
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, gst_sample_get_buffer(s), GST_MAP_READ)) {
    return base::Fail(base::Error::New("webrtc: decoder: picture not readable"));
  }
  DecodedPicture p;
  p.W = GST_VIDEO_INFO_WIDTH(&info);
  p.H = GST_VIDEO_INFO_HEIGHT(&info);
  auto copy = [&](int plane, int w, int h, std::vector<uint8_t>& out) {
    out.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    const auto* src = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
    for (int y = 0; y < h; ++y) {
      std::memcpy(out.data() + static_cast<size_t>(y) * static_cast<size_t>(w),
                  src + static_cast<ptrdiff_t>(y) * stride, static_cast<size_t>(w));
    }
  };
  copy(0, p.W, p.H, p.Y);
  copy(1, (p.W + 1) / 2, (p.H + 1) / 2, p.U);
  copy(2, (p.W + 1) / 2, (p.H + 1) / 2, p.V);
  gst_video_frame_unmap(&frame);
  return p;
}

// Decoded pictures waiting for Pull: about two seconds of video, as the sink held before.
constexpr size_t kMaxPictures = 64;

}  // namespace

// The decoder writes each picture on its streaming thread and the sink hands it over through
// GLib's locks, which ThreadSanitizer cannot see: read on the test's thread, every row of every
// picture was a race report that is suppressed only after both stacks are rebuilt, 5 to 50 s a
// picture on two busy cores, so a test reading a live stream fell that far behind it. The
// pictures are unpacked on the thread that wrote them and handed over here instead.
struct TestDecoder::Pictures {
  // Closed when the stream ends, and when the decoder is destroyed, so that a streaming thread
  // waiting on a full queue lets go.
  base::Queue<base::Result<DecodedPicture>> queue{kMaxPictures};
};

base::Result<std::unique_ptr<TestDecoder>> TestDecoder::New(const char* element) {
  const std::string desc = base::Sprintf(
      "appsrc name=in is-live=true format=time do-timestamp=true "
      "caps=video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline ! "
      "h264parse ! %s ! video/x-raw,format=I420 ! "
      "appsink name=out sync=false max-buffers=64 drop=false",
      element);
  GError* gerr = nullptr;
  GstElement* pipe = gst_parse_launch(desc.c_str(), &gerr);
  if (gerr) {
    base::Error err = base::Errorf("webrtc: decoder pipeline: %s", gerr->message);
    g_error_free(gerr);
    if (pipe) gst_object_unref(pipe);
    return base::Fail(err);
  }
  std::unique_ptr<TestDecoder> d(new TestDecoder());
  d->pipe_ = pipe;
  d->src_ = gst_bin_get_by_name(GST_BIN(pipe), "in");
  d->sink_ = gst_bin_get_by_name(GST_BIN(pipe), "out");
  d->pictures_ = std::make_unique<Pictures>();
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = [](GstAppSink* sink, gpointer data) -> GstFlowReturn {
    auto* q = static_cast<Pictures*>(data);
    GstSample* s = gst_app_sink_pull_sample(sink);
    if (!s) return GST_FLOW_OK;
    base::Result<DecodedPicture> pic = Unpack(s);
    gst_sample_unref(s);
    if (q->queue.Send(base::Context::Background(), std::move(pic))) return GST_FLOW_FLUSHING;
    return GST_FLOW_OK;
  };
  callbacks.eos = [](GstAppSink*, gpointer data) { static_cast<Pictures*>(data)->queue.Close(); };
  gst_app_sink_set_callbacks(GST_APP_SINK(d->sink_), &callbacks, d->pictures_.get(), nullptr);
  if (gst_element_set_state(pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return base::Fail(base::Error::New("webrtc: decoder pipeline does not start"));
  }
  return d;
}

TestDecoder::~TestDecoder() {
  if (!pipe_) return;
  if (pictures_) pictures_->queue.Close();
  gst_element_set_state(GST_ELEMENT(pipe_), GST_STATE_NULL);
  if (src_) gst_object_unref(src_);
  if (sink_) gst_object_unref(sink_);
  gst_object_unref(pipe_);
}

base::Error TestDecoder::Push(std::span<const uint8_t> accessUnit) {
  GstBuffer* buf = gst_buffer_new_allocate(nullptr, accessUnit.size(), nullptr);
  gst_buffer_fill(buf, 0, accessUnit.data(), accessUnit.size());
  GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(src_), buf);
  if (r != GST_FLOW_OK) return base::Errorf("webrtc: decoder push: %s", gst_flow_get_name(r));
  return base::Error();
}

base::Result<std::optional<DecodedPicture>> TestDecoder::Pull(base::Duration wait) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), wait);
  base::Result<base::Result<DecodedPicture>> pic = pictures_->queue.Recv(ctx);
  cancel();
  if (!pic) {
    if (base::Is(pic.error(), base::ErrQueueClosed)) {
      return base::Fail(base::Error::New("webrtc: decoder ended"));
    }
    return std::nullopt;  // none within the wait
  }
  if (!*pic) return base::Fail(pic->error());
  return std::optional<DecodedPicture>(std::move(**pic));
}

}  // namespace kestrova::webrtc
