// A peer on the fake stack and a fake clock, with its events recorded, for the package's tests.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "agent/rtc/peer.h"
#include "base/clock.h"
#include "platform/webrtc/fake.h"
#include "testing/error_matchers.h"

namespace kestrova::rtc::testfix {

// The events a peer delivered, in order.
class EventLog {
 public:
  void add(const Event& ev) {
    std::lock_guard lock(mu_);
    events_.push_back(ev);
    cv_.notify_all();
  }
  std::vector<Event> all() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<EventKind> kinds() {
    std::lock_guard lock(mu_);
    std::vector<EventKind> out;
    for (const auto& e : events_) out.push_back(e.Kind);
    return out;
  }
  // Waits (real time, bounded) until an event of kind was delivered; returns the first one.
  std::optional<Event> waitFor(EventKind kind) {
    std::unique_lock lock(mu_);
    std::optional<Event> found;
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& e : events_) {
        if (e.Kind == kind) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t count(EventKind kind) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& e : events_) n += e.Kind == kind;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// A DER-like byte string standing for the viewer's certificate.
inline std::vector<uint8_t> ViewerCert() { return {0x30, 0x03, 0x02, 0x01, 0x07}; }

class PeerFixture : public ::testing::Test {
 protected:
  Config BaseConfig() {
    Config cfg;
    cfg.Clock = &clock_;
    cfg.Monitor = {.Width = 1280, .Height = 720, .FPS = 30};
    cfg.OnEvent = [this](const Event& ev) { log_.add(ev); };
    return cfg;
  }

  void Make(Config cfg) {
    auto p = Peer::New(stack_, cfg);
    ASSERT_OK(p);
    peer_ = *p;
    pc_ = stack_.last();
    ASSERT_NE(pc_, nullptr);
  }
  void Make() { Make(BaseConfig()); }

  // Plays the stack through connection and proves the viewer's certificate.
  void Verify() {
    pc_->SetRemoteCertificate(ViewerCert());
    pc_->EmitPeerState(webrtc::PeerState::kConnected);
    ASSERT_OK(peer_->VerifyRemoteFingerprint(base::Context::Background(),
                                             kep::CertFingerprint(ViewerCert())));
  }

  void OpenChannels() {
    for (const char* label : kMessageChannelLabels) pc_->channel(label)->Open();
  }

  // Closes the peer and waits until it finished.
  void Finish() {
    peer_->Close();
    ASSERT_TRUE(peer_->Done().wait(base::Context::Background()));
  }

  void TearDown() override {
    if (peer_) peer_->Close();
  }

  base::FakeClock clock_;
  webrtc::FakeStack stack_;
  EventLog log_;
  std::shared_ptr<Peer> peer_;
  webrtc::FakePeerConnection* pc_ = nullptr;
};

}  // namespace kestrova::rtc::testfix
