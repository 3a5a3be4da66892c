// Test helpers for runtimes against the local development service: a device's runtime on its
// own data folder, running until the test ends, and a record of the statuses it reported.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "desktop/app/runtime.h"
#include "desktop/app/runtime_internal.h"
#include "identity/keystore/fake.h"
#include "testing/devservice/devservice.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::app::testutil {

class StatusLog {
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

// The configuration of a fresh device on dataDir that dials svc's edge host on loopback.
inline Config DeviceConfig(testing::devservice::DevService& svc, const std::string& port,
                           const std::string& dataDir) {
  Config cfg;
  cfg.DataDir = dataDir;
  cfg.Keystore = std::make_shared<keystore::FakeKeyStore>();
  // An "edge." host on a localhost name: mutual TLS, dialled on loopback only.
  cfg.Server = "https://edge.localhost:" + port;
  cfg.Roots = svc.Pki().Roots();
  cfg.Platform = "linux";
  cfg.AppVersion = "1.0.0";
  cfg.Logger = base::Logger(std::make_shared<base::MemorySink>());
  return cfg;
}

// One device's runtime on its own data folder, running until the object is destroyed.
class RunningDevice {
 public:
  RunningDevice(testing::devservice::DevService& svc, const std::string& port) {
    auto rt = Runtime::Open(DeviceConfig(svc, port, dir_.path().string()));
    EXPECT_TRUE(rt) << rt.error().Text();
    if (!rt) return;
    rt_ = std::move(*rt);
    rt_->SetStatusSink([s = status_](Status st) { s->add(st); });
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    run_ = std::async(std::launch::async, [this, ctx = ctx] { return rt_->Run(ctx); });
  }
  ~RunningDevice() {
    if (!rt_) return;
    cancel_();
    EXPECT_THAT(run_.get(), ::kestrova::testing::IsError(base::Canceled));
  }
  RunningDevice(const RunningDevice&) = delete;
  RunningDevice& operator=(const RunningDevice&) = delete;

  Runtime& rt() { return *rt_; }
  bool online() { return rt_ && status_->waitFor("online"); }
  std::string id() { return rt_->impl().dev->ID(); }
  std::array<uint8_t, 32> key() { return rt_->impl().dev->PublicKey(); }

 private:
  testing::TempDir dir_;
  std::shared_ptr<StatusLog> status_ = std::make_shared<StatusLog>();
  std::unique_ptr<Runtime> rt_;
  base::CancelFunc cancel_;
  std::future<base::Error> run_;
};

}  // namespace kestrova::app::testutil
