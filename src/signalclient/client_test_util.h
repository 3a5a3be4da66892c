// A test device, trivial collaborators and a fixture around the local development service.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/log.h"
#include "kep/id.h"
#include "signalclient/client_internal.h"
#include "signalclient/transparency.h"
#include "testing/devservice/devservice.h"

namespace kestrova::signalclient::testutil {

// A valid device ID starting with prefix (eight digits) and the matching check digit.
inline std::string MakeID(std::string_view prefix8) {
  for (char d = '0'; d <= '9'; ++d) {
    std::string id = std::string(prefix8) + d;
    if (kep::ValidID(id)) return id;
  }
  return {};
}

class TestDevice final : public Device {
 public:
  TestDevice(std::string id) : id_(std::move(id)), key_(crypto::Ed25519Key::Generate()) {}
  std::vector<crypto::Bytes> Chain() const override {
    std::lock_guard lock(mu_);
    return chain_;
  }
  std::string ID() const override { return id_; }
  crypto::Bytes PublicKey() const override {
    auto p = key_.Public();
    return crypto::Bytes(p.begin(), p.end());
  }
  base::Result<crypto::Bytes> Sign(crypto::ByteView msg) const override {
    if (signErr_) return base::Fail(signErr_);
    auto s = key_.Sign(msg);
    return crypto::Bytes(s.begin(), s.end());
  }
  base::Result<crypto::Ed25519Key> TLSKey() const override { return key_; }
  void SetChain(std::vector<crypto::Bytes> c) {
    std::lock_guard lock(mu_);
    chain_ = std::move(c);
  }
  base::Error signErr_;

 private:
  std::string id_;
  crypto::Ed25519Key key_;
  mutable std::mutex mu_;
  std::vector<crypto::Bytes> chain_;
};

class NoPins final : public Pins {
 public:
  base::Result<std::optional<crypto::Bytes>> Pinned(std::string_view) const override {
    return std::optional<crypto::Bytes>();
  }
};

class NoCRL final : public CRLSource {
 public:
  base::Result<crypto::Bytes> FetchCRL(const base::Context&) override {
    return base::Fail(base::Error::New("no lists here"));
  }
};

// A transparency log that is never reachable: every check ends "head_unavailable" after one
// head fetch.
class UnreachableLog final : public TransparencySource {
 public:
  std::atomic<int> heads{0};
  base::Result<std::string> FetchSTH(const base::Context&) override {
    ++heads;
    return base::Fail(base::Errorf("log unreachable"));
  }
  base::Result<std::string> FetchProof(const base::Context&, const kep::TLogHash&,
                                       uint64_t) override {
    return base::Fail(base::Errorf("log unreachable"));
  }
  base::Result<std::string> FetchConsistency(const base::Context&, uint64_t, uint64_t) override {
    return base::Fail(base::Errorf("log unreachable"));
  }
};

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto svc = testing::devservice::DevService::New({.clock = &clock});
    ASSERT_TRUE(svc) << svc.error().Text();
    svc_ = std::move(*svc);
    ASSERT_FALSE(svc_->Start());
    device = std::make_shared<TestDevice>(MakeID("12345678"));
    auto chain = svc_->Pki().Issue(device->PublicKey(), device->ID());
    ASSERT_TRUE(chain) << chain.error().Text();
    device->SetChain(*chain);
    svc_->RegisterDevice(device->ID(), device->PublicKey());
    logs = std::make_shared<base::MemorySink>();
    cfg.URL = svc_->SignalURL();
    cfg.Device = device;
    cfg.Roots = svc_->Pki().Roots();
    cfg.Pins = std::make_shared<NoPins>();
    cfg.CRL = std::make_shared<NoCRL>();
    cfg.Clock = &clock;
    cfg.Logger = base::Logger(logs, clock);
  }
  void TearDown() override {
    if (svc_) svc_->Close();
  }
  std::unique_ptr<internal::client> newCore(std::vector<kep::Feature> features = {}) {
    auto n = internal::validate(cfg);
    EXPECT_TRUE(n) << n.error().Text();
    auto c = std::make_unique<internal::client>(std::move(*n));
    c->features = std::move(features);
    return c;
  }
  bool logged(std::string_view msg) const {
    for (const auto& l : logs->Lines()) {
      if (l.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos) return true;
    }
    return false;
  }
  testing::devservice::DevService& svc() { return *svc_; }

  base::FakeClock clock;
  std::unique_ptr<testing::devservice::DevService> svc_;
  std::shared_ptr<TestDevice> device;
  std::shared_ptr<base::MemorySink> logs;
  Config cfg;
};

}  // namespace kestrova::signalclient::testutil
