// The bridge between two device runtimes on the local development service: the viewer's
// Connect is accepted by the host, the host's offer reaches the page, the page's answer and
// candidates reach the host in order, and Activate pins the host's key.
#include <future>

#include "desktop/app/runtime.h"
#include "desktop/app/runtime_test_util.h"
#include "desktop/bridge/bridge_test_util.h"
#include "platform/net/conn.h"
#include "testing/devservice/devservice.h"
#include "testing/temp_dir.h"

namespace kestrova::bridge {
namespace {

using ::kestrova::testing::IsError;

using app::testutil::RunningDevice;

TEST(BridgeEndToEndTest, ViewerSessionThroughTheService) {
  testing::devservice::Options opt;
  opt.pki.host_names = {"localhost", "edge.localhost"};
  auto svc = testing::devservice::DevService::New(opt);
  ASSERT_TRUE(svc) << svc.error().Text();
  ASSERT_OK((*svc)->Start());
  std::string host, port;
  ASSERT_OK(net::SplitHostPort((*svc)->Addr(), &host, &port));

  // The host accepts, sends its offer and collects what the viewer sends back.
  std::promise<std::vector<std::string>> hostGot;
  std::atomic<bool> answered{false};
  RunningDevice hostDev(**svc, port);
  hostDev.rt().SetIncomingSink(
      [&](const base::Context& ctx, std::shared_ptr<app::IncomingRequest> req) {
        auto in = req->Signal();
        if (!in || answered.exchange(true)) return;
        EXPECT_OK(in->Accept(ctx, {kep::CapScreenView}, "Front desk"));
        kep::SDPOffer offer;
        offer.SDP = testutil::GoodSDP();
        auto body = kep::MarshalSessionBody(offer);
        ASSERT_TRUE(body);
        EXPECT_OK(in->Send(ctx, kep::kTypeSDPOffer, *body));
        std::vector<std::string> got;
        auto [wctx, cancel] = base::WithTimeout(ctx, base::SystemClock(), base::seconds(20));
        while (got.size() < 4) {
          auto m = in->Messages().Recv(wctx);
          if (!m) break;
          std::string line = m->Type;
          if (const auto* c = dynamic_cast<const kep::ICECandidate*>(m->Parsed.get())) {
            line += " " + c->Candidate;
          }
          got.push_back(line);
        }
        cancel();
        hostGot.set_value(got);
        (void)in->Await(ctx);
      });
  RunningDevice viewerDev(**svc, port);
  ASSERT_TRUE(hostDev.online());
  ASSERT_TRUE(viewerDev.online());
  for (int i = 0; i < 2; ++i) {
    auto conn = (*svc)->WaitConn();
    ASSERT_NE(conn, nullptr);
    conn->SetAutoAnswer(true);
  }

  auto emitter = std::make_shared<testutil::RecordingEmitter>();
  app::Runtime& rt = viewerDev.rt();
  Config cfg;
  cfg.Signaling = SignalingFrom(
      [&rt](const base::Context& ctx, std::string_view id, std::vector<kep::Cap> caps,
            std::string_view name) { return rt.RequestSession(ctx, id, std::move(caps), name); });
  cfg.Emitter = emitter;
  cfg.Pins = PinsFrom([&rt] { return rt.Pins(); });
  cfg.Trust = rt.Trust();
  cfg.TURN = [&rt] { return rt.TURN(); };
  cfg.Logger = base::Logger(std::make_shared<base::MemorySink>());
  auto [ctx, stop] = base::WithCancel(base::Context());
  auto bridgeSvc = NewViewerService(ctx, cfg);
  ASSERT_TRUE(bridgeSvc) << bridgeSvc.error().Text();
  ViewerService& v = **bridgeSvc;

  auto sid = v.Connect(hostDev.id(), {"screen.view"}, "Ana");
  ASSERT_TRUE(sid) << sid.error().Text();
  auto sas = emitter->WaitFor(kEventSAS);
  ASSERT_TRUE(sas);
  EXPECT_EQ(std::get<SASPayload>(*sas).peer_id, hostDev.id());
  EXPECT_EQ(std::get<SASPayload>(*sas).pin, "none");
  auto acc = emitter->WaitFor(kEventAccepted);
  ASSERT_TRUE(acc);
  EXPECT_EQ(std::get<AcceptedPayload>(*acc).host_name, "Front desk");
  EXPECT_EQ(std::get<AcceptedPayload>(*acc).granted, std::vector<std::string>{"screen.view"});
  auto offer = emitter->WaitFor(kEventOffer);
  ASSERT_TRUE(offer);
  EXPECT_EQ(std::get<OfferPayload>(*offer).sdp, testutil::GoodSDP());
  EXPECT_FALSE(v.IceServers().empty());

  ASSERT_OK(v.SendAnswer(*sid, testutil::GoodSDP()));
  ASSERT_OK(v.SendIce(*sid, {"candidate:1 1 udp 1 127.0.0.1 5000 typ host", "0", 0, "uf"}));
  ASSERT_OK(v.SendIce(*sid, {"candidate:2 1 udp 1 127.0.0.1 5002 typ host", "0", 0, "uf"}));
  ASSERT_OK(v.SendIceDone(*sid));
  auto got = hostGot.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(got.get(),
            (std::vector<std::string>{
                "sdp.answer", "ice.candidate candidate:1 1 udp 1 127.0.0.1 5000 typ host",
                "ice.candidate candidate:2 1 udp 1 127.0.0.1 5002 typ host", "ice.done"}));

  auto before = rt.Pins();
  ASSERT_TRUE(before);
  EXPECT_FALSE((*before)->Get(hostDev.id()));
  ASSERT_OK(v.Activate(*sid));
  auto pinned = (*rt.Pins())->Get(hostDev.id());
  ASSERT_TRUE(pinned);
  EXPECT_EQ(*pinned, hostDev.key());

  ASSERT_OK(v.End(*sid, "user"));
  stop();
  bridgeSvc->reset();
  (*svc)->Close();
}

}  // namespace
}  // namespace kestrova::bridge
