#include "platform/webrtc/gst/testvideo.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <string>

#include "base/format.h"

namespace kestrova::webrtc {

base::Result<std::vector<std::vector<uint8_t>>> EncodeTestVideo(int n) {
  const std::string desc =
      "videotestsrc num-buffers=" + std::to_string(n) +
      " pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1 ! "
      "openh264enc gop-size=1000 ! video/x-h264,stream-format=byte-stream,alignment=au,"
      "profile=constrained-baseline ! appsink name=out sync=false";
  GError* gerr = nullptr;
  GstElement* pipe = gst_parse_launch(desc.c_str(), &gerr);
  if (gerr) {
    base::Error err = base::Errorf("webrtc: test video pipeline: %s", gerr->message);
    g_error_free(gerr);
    if (pipe) gst_object_unref(pipe);
    return base::Fail(err);
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe), "out");
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  std::vector<std::vector<uint8_t>> aus;
  while (GstSample* s = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstBuffer* b = gst_sample_get_buffer(s);
    std::vector<uint8_t> au(gst_buffer_get_size(b));
    gst_buffer_extract(b, 0, au.data(), au.size());
    aus.push_back(std::move(au));
    gst_sample_unref(s);
  }
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipe);
  if (aus.size() != static_cast<size_t>(n)) {
    return base::Fail(base::Errorf("webrtc: test video: %d of %d frames", aus.size(), n));
  }
  return aus;
}

std::vector<std::vector<uint8_t>> SliceNALs(const std::vector<uint8_t>& au) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<std::vector<uint8_t>> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : au.size();
    while (end > starts[k] && au[end - 1] == 0) --end;  // a 4-byte start code's leading zero
    if (starts[k] >= end) continue;
    int type = au[starts[k]] & 0x1f;
    if (type == 1 || type == 5) out.emplace_back(au.begin() + starts[k], au.begin() + end);
  }
  return out;
}

}  // namespace kestrova::webrtc
