// Runtimes against the local development service on loopback: a fresh device enrols over the
// edge host and goes online on the signalling connection with its new certificate; two of them
// reach each other through the service as viewer and host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "base/log.h"
#include "desktop/app/accountwire.h"
#include "desktop/app/runtime.h"
#include "desktop/app/runtime_internal.h"
#include "desktop/app/runtime_test_util.h"
#include "platform/net/conn.h"
#include "testing/devservice/devservice.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::app {
namespace {

using ::kestrova::testing::IsError;

using testutil::RunningDevice;
using testutil::StatusLog;

TEST(RuntimeEndToEndTest, EnrolsGoesOnlineAndResets) {
  testing::devservice::Options opt;
  opt.pki.host_names = {"localhost", "edge.localhost"};
  auto svc = testing::devservice::DevService::New(opt);
  ASSERT_TRUE(svc) << svc.error().Text();
  ASSERT_OK((*svc)->Start());
  std::string host, port;
  ASSERT_OK(net::SplitHostPort((*svc)->Addr(), &host, &port));

  testing::TempDir dir;
  auto logs = std::make_shared<base::MemorySink>();
  Config cfg = testutil::DeviceConfig(**svc, port, dir.path().string());
  cfg.Logger = base::Logger(logs);
  auto rt = Runtime::Open(cfg);
  ASSERT_TRUE(rt) << rt.error().Text();
  auto status = std::make_shared<StatusLog>();
  (*rt)->SetStatusSink([status](Status s) { status->add(s); });

  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return (*rt)->Run(ctx); });
  EXPECT_TRUE(status->waitFor("online"));
  auto conn = (*svc)->WaitConn();
  ASSERT_NE(conn, nullptr);
  internal::device& dev = *(*rt)->impl().dev;
  EXPECT_TRUE(dev.Enrolled());
  EXPECT_EQ(conn->login().id, dev.ID());
  EXPECT_TRUE(conn->login().client_certificate);
  EXPECT_EQ(conn->login().app.version, "1.0.0");
  EXPECT_EQ(conn->login().app.platform, "linux");
  EXPECT_THAT(conn->login().features,
              ::testing::ElementsAre(kep::FeatureAccountV1, kep::FeatureSessionBeaconV1));

  // A reset gives the device a new key and a new ID; it comes back online with them.
  const std::string oldID = dev.ID();
  const auto oldKey = dev.PublicKey();
  ASSERT_OK((*rt)->ResetIdentity(base::Context()));
  EXPECT_TRUE(conn->WaitEnded());
  EXPECT_TRUE(status->waitFor("online"));
  auto conn2 = (*svc)->WaitConn();
  ASSERT_NE(conn2, nullptr);
  EXPECT_NE(conn2->login().id, oldID);
  EXPECT_EQ(conn2->login().id, dev.ID());
  EXPECT_NE(dev.PublicKey(), oldKey);

  cancel();
  EXPECT_THAT(run.get(), IsError(base::Canceled));
  EXPECT_TRUE(status->waitFor("offline"));
  bool enrolledLine = false;
  for (const auto& l : logs->Lines()) {
    if (l.find("\"msg\":\"device enrolled\",\"id\":\"" + dev.ID() + "\"") != std::string::npos) {
      enrolledLine = true;
    }
  }
  EXPECT_TRUE(enrolledLine);
  (*svc)->Close();
}

// The edge knows a device by the certificate of the connection a request comes over: right after
// the first enrolment, and again after a reset, requests show the certificate just issued (the
// connections made before it are not reused).
TEST(RuntimeEndToEndTest, RequestsAfterEnrolmentShowTheNewCertificate) {
  testing::devservice::Options opt;
  opt.pki.host_names = {"localhost", "edge.localhost"};
  opt.accounts.client_certificates = true;
  auto svc = testing::devservice::DevService::New(opt);
  ASSERT_TRUE(svc) << svc.error().Text();
  ASSERT_OK((*svc)->Start());
  std::string host, port;
  ASSERT_OK(net::SplitHostPort((*svc)->Addr(), &host, &port));

  RunningDevice dev(**svc, port);
  ASSERT_TRUE(dev.online());
  auto client = internal::newRuntimeClient(dev.rt());
  ASSERT_OK(client);
  // Asked at once: a connection left from the enrolment would still be idle and reused now.
  auto askAs = [&](const std::string& want) {
    auto resp = (*client)->Do(base::Context(), "POST", "/v1/account/handoff/start", "{}",
                              "application/json");
    ASSERT_OK(resp);
    EXPECT_EQ(resp->Status, 200) << resp->Body;
    auto seen = (*svc)->Accounts().Requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().device, want) << seen.back().auth_error;
  };
  askAs(dev.id());

  const std::string oldID = dev.id();
  auto conn = (*svc)->WaitConn();
  ASSERT_NE(conn, nullptr);
  ASSERT_OK(dev.rt().ResetIdentity(base::Context()));
  EXPECT_TRUE(conn->WaitEnded());
  ASSERT_TRUE(dev.online());
  ASSERT_NE(dev.id(), oldID);
  askAs(dev.id());
  (*svc)->Close();
}

// The viewer asks for a session; the host's sink receives it as a verified request from the
// signalling client, accepts, and both ends show the same short authentication string.
TEST(RuntimeEndToEndTest, ViewerRequestReachesTheHostAndBothSeeTheSameSAS) {
  testing::devservice::Options opt;
  opt.pki.host_names = {"localhost", "edge.localhost"};
  auto svc = testing::devservice::DevService::New(opt);
  ASSERT_TRUE(svc) << svc.error().Text();
  ASSERT_OK((*svc)->Start());
  std::string host, port;
  ASSERT_OK(net::SplitHostPort((*svc)->Addr(), &host, &port));

  std::promise<std::string> hostSAS;
  std::atomic<bool> answered{false};
  RunningDevice hostDev(**svc, port);
  hostDev.rt().SetIncomingSink([&](const base::Context& ctx, std::shared_ptr<IncomingRequest> req) {
    auto in = req->Signal();
    if (!in || answered.exchange(true)) return;
    EXPECT_EQ(in->ViewerName(), "Ana");
    EXPECT_EQ(in->Caps(), std::vector<kep::Cap>{kep::CapScreenView});
    EXPECT_OK(in->Accept(ctx, {kep::CapScreenView}, "Front desk"));
    hostSAS.set_value(in->SAS());
  });
  RunningDevice viewerDev(**svc, port);
  ASSERT_TRUE(hostDev.online());
  ASSERT_TRUE(viewerDev.online());
  // The service answers lookups and routes relays between the two, as the real one does.
  for (int i = 0; i < 2; ++i) {
    auto conn = (*svc)->WaitConn();
    ASSERT_NE(conn, nullptr);
    conn->SetAutoAnswer(true);
  }

  auto [ctx, cancel] = base::WithTimeout(base::Context(), base::SystemClock(), base::seconds(20));
  auto s = viewerDev.rt().RequestSession(ctx, hostDev.id(), {kep::CapScreenView}, "Ana");
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_OK((*s)->Await(ctx));
  auto got = hostSAS.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const std::string sas = got.get();
  EXPECT_EQ((*s)->SAS(), sas);
  EXPECT_EQ(sas.size(), 7u);
  ASSERT_TRUE((*s)->Accepted());
  EXPECT_EQ((*s)->Accepted()->HostName, "Front desk");
  EXPECT_OK((*s)->End(ctx, "user"));
  cancel();
  (*svc)->Close();
}

}  // namespace
}  // namespace kestrova::app
