#include "mediapath_anchor.h"

#include <arpa/inet.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace bench {

namespace webrtc = kestrova::webrtc;
namespace base = kestrova::base;

struct Anchor::State {
  AnchorOptions opts;
  GstElement* send = nullptr;
  GstElement* recv = nullptr;
};

std::string Anchor::Missing() {
  gst_init(nullptr, nullptr);
  struct Need {
    const char* element;
    const char* package;
  };
  static const Need needs[] = {
      {"ximagesrc", "gstreamer1.0-plugins-good"}, {"videoconvert", "gstreamer1.0-plugins-base"},
      {"x264enc", "gstreamer1.0-plugins-ugly"},   {"rtph264pay", "gstreamer1.0-plugins-good"},
      {"udpsink", "gstreamer1.0-plugins-good"},   {"rtph264depay", "gstreamer1.0-plugins-good"},
      {"avdec_h264", "gstreamer1.0-libav"},       {"appsink", "gstreamer1.0-plugins-base"},
  };
  std::string out;
  for (const Need& n : needs) {
    GstElementFactory* f = gst_element_factory_find(n.element);
    if (f) {
      gst_object_unref(f);
      continue;
    }
    if (!out.empty()) out += ", ";
    out += std::string(n.element) + " (" + n.package + ")";
  }
  return out;
}

namespace {

GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
  auto* s = static_cast<Anchor::State*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  const base::Duration at = base::SystemClock().Monotonic();
  GstVideoInfo info;
  GstBuffer* buf = gst_sample_get_buffer(sample);
  GstVideoFrame frame;
  if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
      gst_video_frame_map(&frame, &info, buf, GST_MAP_READ)) {
    webrtc::DecodedPicture pic;
    pic.W = GST_VIDEO_INFO_WIDTH(&info);
    pic.H = GST_VIDEO_INFO_HEIGHT(&info);
    auto plane = [&](int i, int w, int h, std::vector<uint8_t>& dst) {
      const auto* src = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, i));
      const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, i);
      dst.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
      for (int y = 0; y < h; ++y)
        std::memcpy(dst.data() + static_cast<size_t>(y) * w, src + static_cast<size_t>(y) * stride,
                    static_cast<size_t>(w));
    };
    plane(0, pic.W, pic.H, pic.Y);
    plane(1, (pic.W + 1) / 2, (pic.H + 1) / 2, pic.U);
    plane(2, (pic.W + 1) / 2, (pic.H + 1) / 2, pic.V);
    gst_video_frame_unmap(&frame);
    if (s->opts.OnPicture) s->opts.OnPicture(pic, at);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// A loopback UDP port nobody holds now.
int freePort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

GstElement* launch(const std::string& desc) {
  GError* err = nullptr;
  GstElement* p = gst_parse_launch(desc.c_str(), &err);
  if (err) {
    std::fprintf(stderr, "anchor: %s\n", err->message);
    g_error_free(err);
    if (p) gst_object_unref(p);
    return nullptr;
  }
  return p;
}

}  // namespace

Anchor::Anchor(std::unique_ptr<State> s) : s_(std::move(s)) {}
Anchor::~Anchor() { Stop(); }

base::Result<std::unique_ptr<Anchor>> Anchor::Start(AnchorOptions opts) {
  gst_init(nullptr, nullptr);
  auto st = std::make_unique<State>();
  st->opts = std::move(opts);
  State* s = st.get();
  std::unique_ptr<Anchor> a(new Anchor(std::move(st)));
  const int port = freePort();
  if (port == 0) return base::Fail(base::Error::New("anchor: no free loopback port"));
  // The receiver first, so the sender has somewhere to go.
  char rdesc[512];
  std::snprintf(rdesc, sizeof rdesc,
                "udpsrc address=127.0.0.1 port=%d caps=\"application/x-rtp,media=video,"
                "encoding-name=H264,clock-rate=90000,payload=96\" ! rtph264depay ! avdec_h264 ! "
                "video/x-raw,format=I420 ! appsink name=sink sync=false",
                port);
  s->recv = launch(rdesc);
  if (!s->recv) return base::Fail(base::Error::New("anchor: receiving pipeline"));
  GstElement* sink = gst_bin_get_by_name(GST_BIN(s->recv), "sink");
  GstAppSinkCallbacks cbs{};
  cbs.new_sample = onSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cbs, s, nullptr);
  gst_object_unref(sink);
  if (gst_element_set_state(s->recv, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return base::Fail(base::Error::New("anchor: receiving pipeline does not start"));
  char desc[1024];
  std::snprintf(desc, sizeof desc,
                "ximagesrc show-pointer=false ! video/x-raw,framerate=%d/1 ! videoconvert ! "
                "video/x-raw,format=I420 ! "
                "x264enc tune=zerolatency speed-preset=ultrafast bitrate=%d ! rtph264pay "
                "config-interval=-1 pt=96 ! udpsink host=127.0.0.1 port=%d",
                s->opts.FPS, s->opts.BitrateKbps, port);
  s->send = launch(desc);
  if (!s->send) return base::Fail(base::Error::New("anchor: sending pipeline"));
  if (gst_element_set_state(s->send, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return base::Fail(base::Error::New("anchor: sending pipeline does not start"));
  return a;
}

void Anchor::Stop() {
  for (GstElement** p : {&s_->send, &s_->recv}) {
    if (!*p) continue;
    gst_element_set_state(*p, GST_STATE_NULL);
    gst_object_unref(*p);
    *p = nullptr;
  }
}

}  // namespace bench
