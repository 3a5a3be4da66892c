#include "platform/webrtc/gst/gst.h"

#include <gst/gst.h>

#include <mutex>

#include "base/clock.h"
#include "base/format.h"
#include "platform/webrtc/gst/gst_internal.h"
#include "platform/webrtc/gst/taskpool.h"

namespace kestrova::webrtc {

namespace {

class GstStack final : public Stack {
 public:
  Capabilities Caps() const override { return {}; }

  base::Result<Certificate> NewCertificate() override {
    return internal::NewDTLSCertificate(base::SystemClock());
  }

  base::Result<std::unique_ptr<PeerConnection>> NewPeerConnection(const Options& options,
                                                                  PeerHandlers handlers) override {
    if (options.network)
      return base::Fail(base::Errorf("webrtc: substituted network: %w", ErrUnsupported));
    auto conn = std::make_unique<internal::Conn>(options, std::move(handlers));
    if (base::Error err = conn->Build()) {
      conn->Close();
      return base::Fail(err);
    }
    return std::unique_ptr<PeerConnection>(std::move(conn));
  }
};

}  // namespace

base::Result<std::unique_ptr<Stack>> NewGstStack() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    GError* err = nullptr;
    ok = gst_init_check(nullptr, nullptr, &err);
    if (err) g_error_free(err);
    internal::EndIdleGLibThreads();
  });
  if (!ok) return base::Fail(base::Error::New("webrtc: GStreamer does not start"));
  for (const char* name : {"webrtcbin", "nicesrc", "dtlssrtpdec", "sctpenc", "rtph264pay",
                           "rtph264depay", "rtpopuspay", "rtpopusdepay", "appsrc", "appsink"}) {
    GstElementFactory* f = gst_element_factory_find(name);
    if (!f) return base::Fail(base::Errorf("webrtc: GStreamer element %s missing", name));
    gst_object_unref(f);
  }
  return std::unique_ptr<Stack>(std::make_unique<GstStack>());
}

}  // namespace kestrova::webrtc
