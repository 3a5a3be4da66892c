#include <utility>

#include "desktop/bridge/bridge.h"

namespace kestrova::bridge {

namespace {

class appViewer final : public app::Viewer {
 public:
  explicit appViewer(std::shared_ptr<ViewerService> svc) : svc_(std::move(svc)) {}
  base::Result<std::string> Call(std::string_view method, std::string_view args) override {
    return bridge::Call(*svc_, method, args);
  }
  std::string MarshalError(const base::Error& err) const override {
    return bridge::MarshalError(err);
  }
  base::Error Cancel(std::string_view sid) override { return svc_->Cancel(sid); }

 private:
  std::shared_ptr<ViewerService> svc_;
};

}  // namespace

std::shared_ptr<app::Viewer> AsAppViewer(std::shared_ptr<ViewerService> svc) {
  return std::make_shared<appViewer>(std::move(svc));
}

base::Result<std::shared_ptr<app::Viewer>> NewAppViewer(const base::Context& ctx,
                                                        app::ViewerParts parts) {
  app::Runtime* rt = parts.Rt;
  Config c;
  c.Signaling = SignalingFrom([rt](const base::Context& rctx, std::string_view peer,
                                   std::vector<kep::Cap> caps, std::string_view name) {
    return rt->RequestSession(rctx, peer, std::move(caps), name);
  });
  c.Emitter = EmitterFrom(std::move(parts.Emit));
  c.Pins = PinsFrom([rt] { return rt->Pins(); });
  c.Trust = rt->Trust();
  c.TURN = [rt] { return rt->TURN(); };
  c.OnTransport = std::move(parts.OnTransport);
  c.Logger = std::move(parts.Logger);
  auto svc = NewViewerService(ctx, std::move(c));
  if (!svc) return base::Fail(svc.error());
  return AsAppViewer(std::move(*svc));
}

}  // namespace kestrova::bridge
