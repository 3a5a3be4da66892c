// A runtime against the local development service on loopback: a fresh device enrols over the
// edge host and goes online on the signalling connection with its new certificate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "base/log.h"
#include "desktop/app/runtime.h"
#include "desktop/app/runtime_internal.h"
#include "identity/keystore/fake.h"
#include "platform/net/conn.h"
#include "testing/devservice/devservice.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::app {
namespace {

using ::kestrova::testing::IsError;

class statusLog {
 public:
  void add(const Status& s) {
    std::lock_guard lock(mu_);
    codes_.push_back(s.Code);
    cv_.notify_all();
  }
  // Waits (real time, bounded) until the last code is code.
  bool waitFor(const std::string& code) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return !codes_.empty() && codes_.back() == code; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> codes_;
};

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
  Config cfg;
  cfg.DataDir = dir.path().string();
  cfg.Keystore = std::make_shared<keystore::FakeKeyStore>();
  // An "edge." host on a localhost name: mutual TLS, dialled on loopback only.
  cfg.Server = "https://edge.localhost:" + port;
  cfg.Roots = (*svc)->Pki().Roots();
  cfg.Platform = "linux";
  cfg.AppVersion = "1.0.0";
  cfg.Logger = base::Logger(logs);
  auto rt = Runtime::Open(cfg);
  ASSERT_TRUE(rt) << rt.error().Text();
  auto status = std::make_shared<statusLog>();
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

}  // namespace
}  // namespace kestrova::app
