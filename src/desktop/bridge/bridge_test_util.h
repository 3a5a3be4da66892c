// Fakes for the bridge's tests: a scriptable signalling session and signalling, a recording
// emitter, pin store and key trust, and a fixture that drives one session through its phases.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/queue.h"
#include "desktop/bridge/bridge.h"
#include "desktop/bridge/bridge_internal.h"
#include "kep/b64u.h"
#include "kep/fingerprint.h"
#include "kep/session.h"
#include "signalclient/errors.h"
#include "testing/error_matchers.h"

namespace kestrova::bridge::testutil {

inline constexpr base::Duration kWait = base::seconds(10);

// An SDP with a valid DTLS fingerprint.
inline std::string GoodSDP() {
  std::string fp;
  for (int i = 0; i < 32; ++i) fp += i ? ":AB" : "AB";
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=fingerprint:sha-256 " + fp + "\r\n";
}

// What the viewer sent to the host through the signalling session.
struct Sent {
  std::string type;  // "sdp.answer", "ice.candidate", "ice.done", "session.cancel", "session.end"
  std::string body;  // the body, or the final message's reason
  friend bool operator==(const Sent&, const Sent&) = default;
};

class FakeSession final : public Session, public ViewOnlySession {
 public:
  FakeSession() {
    std::tie(done_, closeDone_) = base::WithCancel(base::Context());
    std::tie(acc_, closeAcc_) = base::WithCancel(base::Context());
    sid_.fill(0);
    sid_[0] = 7;
    peer_.ID = "123456786";
    peer_.Key.fill(0x42);
    peer_.Fingerprint = "FP-HOST";
    peer_.Pin = signalclient::PinNone;
  }

  // ---- Scripting (the host's side)
  // wake false: the acceptance is recorded but Await does not see it yet.
  void Accept(std::vector<std::string> granted = {"screen.view"}, std::string host = "Desk",
              bool wake = true) {
    auto a = std::make_shared<kep::SessionAccept>();
    a->Proto = "kep/1";
    for (auto& g : granted) a->Granted.emplace_back(g);
    a->HostName = host;
    a->Features = {kep::Feature("chat.v1")};
    {
      std::lock_guard lock(mu_);
      accepted_ = a;
    }
    if (wake) closeAcc_();
  }
  // The signalling session ends with err (the host refused, ended, a relay failure...).
  void EndWith(base::Error err) {
    {
      std::lock_guard lock(mu_);
      err_ = std::move(err);
    }
    closeDone_();
  }
  void Deliver(std::shared_ptr<kep::SessionBody> body) {
    std::string type(body->SessionType());
    ASSERT_TRUE(msgs_.TrySend(signalclient::Message{type, "", std::move(body)}));
  }
  void Offer(std::string sdp, bool restart = false) {
    auto o = std::make_shared<kep::SDPOffer>();
    o->SDP = std::move(sdp);
    o->ICERestart = restart;
    Deliver(o);
  }
  void HostCandidate(std::string c = "candidate:1 1 udp 1 127.0.0.1 9 typ host") {
    auto o = std::make_shared<kep::ICECandidate>();
    o->Candidate = std::move(c);
    o->SDPMid = "0";
    o->Ufrag = "uf";
    Deliver(o);
  }
  void HostDone() { Deliver(std::make_shared<kep::ICEDone>()); }
  void SetPin(signalclient::PinState p) { peer_.Pin = p; }
  void FailSends(base::Error err) {
    std::lock_guard lock(mu_);
    sendErr_ = std::move(err);
  }
  void SetViewOnly(bool v) { viewOnly_ = v; }

  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Waits (bounded) until n messages were sent.
  bool WaitSent(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_.size() >= n; });
  }

  // ---- Session
  std::shared_ptr<const kep::SessionAccept> Accepted() const override {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  base::Error Await(const base::Context& ctx) override {
    auto wake = std::make_shared<base::Queue<int>>(3);
    base::OnDoneGuard g1(ctx, [wake] { (void)wake->TrySend(0); });
    base::OnDoneGuard g2(acc_, [wake] { (void)wake->TrySend(1); });
    base::OnDoneGuard g3(done_, [wake] { (void)wake->TrySend(2); });
    (void)wake->Recv(base::Context());
    if (acc_.Done()) return {};
    if (done_.Done()) return Err();
    return ctx.Err();
  }
  base::Error Cancel(const base::Context&) override {
    if (Accepted()) return signalclient::ErrNotAllowed;
    record({"session.cancel", "user"});
    EndWith(signalclient::NewCanceledError({kep::CancelUser}));
    return {};
  }
  base::Context Done() const override { return done_; }
  base::Error End(const base::Context&, std::string_view reason) override {
    record({"session.end", std::string(reason)});
    EndWith(signalclient::NewEndedError({kep::EndReason(reason), false}));
    return {};
  }
  base::Error Err() const override {
    std::lock_guard lock(mu_);
    return err_;
  }
  base::Queue<signalclient::Message>& Messages() override { return msgs_; }
  signalclient::Peer Peer() const override { return peer_; }
  std::string SAS() const override { return "123 456"; }
  kep::SessionID SID() const override { return sid_; }
  base::Error Send(const base::Context&, std::string_view type, std::string_view body) override {
    {
      std::lock_guard lock(mu_);
      if (sendErr_) return sendErr_;
    }
    record({std::string(type), std::string(body)});
    return {};
  }
  bool ViewOnly() const override { return viewOnly_; }

  std::string sid() const { return kep::EncodeB64u(crypto::ByteView(sid_.data(), sid_.size())); }

 private:
  void record(Sent s) {
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(s));
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Sent> sent_;
  std::shared_ptr<const kep::SessionAccept> accepted_;
  base::Error err_;
  base::Error sendErr_;
  base::Context done_, acc_;
  base::CancelFunc closeDone_, closeAcc_;
  base::Queue<signalclient::Message> msgs_{256};
  kep::SessionID sid_{};
  signalclient::Peer peer_;
  bool viewOnly_ = false;
};

class FakeSignaling final : public Signaling {
 public:
  base::Result<std::shared_ptr<Session>> RequestSession(const base::Context& ctx,
                                                        std::string_view peerID,
                                                        std::vector<kep::Cap> caps,
                                                        std::string_view viewerName) override {
    std::function<void(const base::Context&)> hold;
    {
      std::lock_guard lock(mu_);
      calls.push_back({std::string(peerID), caps, std::string(viewerName)});
      hold = holdNext;
      holdNext = nullptr;
    }
    if (hold) hold(ctx);
    std::lock_guard lock(mu_);
    if (nextErr) {
      base::Error e = nextErr;
      nextErr = {};
      return base::Fail(e);
    }
    auto s = std::make_shared<FakeSession>();
    s->SetPin(pin);
    s->SetViewOnly(viewOnly);
    last = s;
    return std::shared_ptr<Session>(s);
  }
  struct call {
    std::string peer;
    std::vector<kep::Cap> caps;
    std::string name;
  };
  std::mutex mu_;
  std::vector<call> calls;
  base::Error nextErr;
  std::function<void(const base::Context&)> holdNext;
  std::shared_ptr<FakeSession> last;
  signalclient::PinState pin = signalclient::PinNone;
  bool viewOnly = false;
};

class RecordingEmitter final : public Emitter {
 public:
  void Emit(std::string_view name, const Payload& payload) override {
    std::lock_guard lock(mu_);
    if (throwOn == name) {
      throwOn.clear();
      throw std::runtime_error("emitter broke");
    }
    events.push_back({std::string(name), payload});
    cv_.notify_all();
  }
  std::vector<internal::event> all() const {
    std::lock_guard lock(mu_);
    return events;
  }
  // Waits (bounded) until at least n events arrived.
  bool WaitCount(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= n; });
  }
  // Waits (bounded) for an event named name; its payload.
  std::optional<Payload> WaitFor(std::string_view name) const {
    std::unique_lock lock(mu_);
    std::optional<Payload> got;
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& e : events) {
        if (e.name == name) {
          got = e.payload;
          return true;
        }
      }
      return false;
    });
    return got;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }

  std::string throwOn;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<internal::event> events;
};

class RecordingPins final : public PinStore {
 public:
  base::Error Set(std::string_view id, crypto::ByteView key) override {
    std::lock_guard lock(mu);
    if (fail) return fail;
    set.emplace_back(std::string(id), crypto::Bytes(key.begin(), key.end()));
    return {};
  }
  std::mutex mu;
  base::Error fail;
  std::vector<std::pair<std::string, crypto::Bytes>> set;
};

class RecordingTrust final : public KeyTrust {
 public:
  void Allow(std::string_view id, const std::array<uint8_t, 32>& key) override {
    std::lock_guard lock(mu);
    allowed.emplace_back(std::string(id), key);
  }
  void Clear() override {
    std::lock_guard lock(mu);
    ++clears;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::array<uint8_t, 32>>> allowed;
  int clears = 0;
};

// A service on fakes with a fake clock.
class BridgeFixture : public ::testing::Test {
 public:
  void SetUp() override { Make(); }
  void Make() {
    auto [c, cancel] = base::WithCancel(base::Context());
    ctx = c;
    stop = cancel;
    Config cfg;
    cfg.Signaling = signaling;
    cfg.Emitter = emitter;
    cfg.Pins = pins;
    cfg.Trust = trust;
    cfg.TURN = [this] { return turn; };
    cfg.OnTransport = [this](std::string_view sid, bool relayed) {
      std::lock_guard lock(signaling->mu_);
      transports.emplace_back(std::string(sid), relayed);
    };
    cfg.Clock = &clock;
    cfg.Logger = base::Logger(logs, clock);
    auto s = NewViewerService(ctx, cfg);
    ASSERT_TRUE(s) << s.error().Text();
    svc = *s;
  }
  void TearDown() override {
    stop();
    svc.reset();
  }

  // Connects; the fake session behind the sid.
  std::shared_ptr<FakeSession> Connect(std::vector<std::string> caps = {"screen.view"}) {
    auto sid = svc->Connect("123456786", caps, "Ana");
    EXPECT_TRUE(sid) << sid.error().Text();
    if (!sid) return nullptr;
    std::lock_guard lock(signaling->mu_);
    EXPECT_EQ(*sid, signaling->last->sid());
    return signaling->last;
  }
  size_t CountOf(std::string_view name) const {
    size_t n = 0;
    for (const auto& e : emitter->all()) n += e.name == name;
    return n;
  }
  // Drives a fresh session to phase (2 accepted, 3 offered, 4 answered).
  std::shared_ptr<FakeSession> Reach(internal::phase ph) {
    auto s = Connect();
    if (!s) return nullptr;
    EXPECT_TRUE(emitter->WaitFor(kEventSAS));
    if (ph == internal::phaseRequested) return s;
    s->Accept();
    EXPECT_TRUE(emitter->WaitFor(kEventAccepted));
    if (ph == internal::phaseAccepted) return s;
    s->Offer(GoodSDP());
    EXPECT_TRUE(emitter->WaitFor(kEventOffer));
    if (ph == internal::phaseOffered) return s;
    EXPECT_OK(svc->SendAnswer(s->sid(), GoodSDP()));
    return s;
  }
  // The one "viewer.ended" or "viewer.rejected" of the session, waited for.
  std::optional<internal::event> Final() {
    for (int i = 0; i < 1000; ++i) {
      for (const auto& e : emitter->all()) {
        if (e.name == kEventEnded || e.name == kEventRejected) return e;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  base::FakeClock clock;
  std::shared_ptr<base::MemorySink> logs = std::make_shared<base::MemorySink>();
  std::shared_ptr<FakeSignaling> signaling = std::make_shared<FakeSignaling>();
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::shared_ptr<RecordingPins> pins = std::make_shared<RecordingPins>();
  std::shared_ptr<RecordingTrust> trust = std::make_shared<RecordingTrust>();
  std::pair<kep::TURNInfo, bool> turn{{}, false};
  std::vector<std::pair<std::string, bool>> transports;
  base::Context ctx;
  base::CancelFunc stop;
  std::shared_ptr<ViewerService> svc;
};

}  // namespace kestrova::bridge::testutil
