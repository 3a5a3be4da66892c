#include "platform/webrtc/gst/testdecode.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstring>

#include "base/format.h"

namespace kestrova::webrtc {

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
  if (gst_element_set_state(pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return base::Fail(base::Error::New("webrtc: decoder pipeline does not start"));
  }
  return d;
}

TestDecoder::~TestDecoder() {
  if (!pipe_) return;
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
  GstSample* s =
      gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), static_cast<GstClockTime>(wait.count()));
  if (!s) {
    if (gst_app_sink_is_eos(GST_APP_SINK(sink_))) {
      return base::Fail(base::Error::New("webrtc: decoder ended"));
    }
    return std::nullopt;
  }
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, gst_sample_get_caps(s))) {
    gst_sample_unref(s);
    return base::Fail(base::Error::New("webrtc: decoder: picture without video caps"));
  }
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, gst_sample_get_buffer(s), GST_MAP_READ)) {
    gst_sample_unref(s);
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
  gst_sample_unref(s);
  return p;
}

}  // namespace kestrova::webrtc
