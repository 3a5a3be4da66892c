// The loops on a fake clock, with a scripted device and scripted signalling clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "base/log.h"
#include "base/task.h"
#include "desktop/app/runtime_internal.h"
#include "signalclient/crl.h"
#include "signalclient/peer.h"
#include "testing/error_matchers.h"

namespace kestrova::app::internal {
namespace {

using ::kestrova::testing::IsError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr base::Duration kWait = base::seconds(10);  // real-time bound of every wait below

// Polls (real time) until pred holds.
template <class P>
bool loopsEventually(P pred) {
  auto end = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// A device whose enrolment outcomes and renew-loop ends are scripted.
class fakeDevice final : public device, public ephemeralDevice {
 public:
  explicit fakeDevice(base::Clock& clock) : clock_(clock) {}

  // Outcomes of the next enrolments; an empty script succeeds.
  void script(std::vector<base::Error> errs) {
    std::lock_guard lock(mu_);
    for (auto& e : errs) enrollErrs_.push_back(e);
  }
  // Makes the next enrolments wait until release.
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Ends the running renew loop with err.
  void endRenew(base::Error err) { ASSERT_TRUE(renewEnds.TrySend(err)); }
  void setEphemeral(bool on) { ephemeral_.store(on); }

  int enrolls() const {
    std::lock_guard lock(mu_);
    return enrolls_;
  }
  int waitingEnrolls() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  int resets() const {
    std::lock_guard lock(mu_);
    return resets_;
  }
  int renewLoops() const {
    std::lock_guard lock(mu_);
    return renewLoops_;
  }

  std::vector<crypto::Bytes> Chain() const override { return {}; }
  base::Error Enroll(const base::Context& ctx, const net::Client&, std::string_view baseURL,
                     std::string_view platform, std::string_view version) override {
    std::unique_lock lock(mu_);
    ++enrolls_;
    EXPECT_EQ(baseURL, "https://edge.example.com");
    EXPECT_EQ(platform, "linux");
    EXPECT_EQ(version, "9.9");
    ++waiting_;
    cv_.wait(lock, [&] { return !held_; });
    --waiting_;
    if (ctx.Done()) return ctx.Err();
    base::Error err;
    if (!enrollErrs_.empty()) {
      err = enrollErrs_.front();
      enrollErrs_.pop_front();
    }
    if (!err) {
      id_ = "123456789";
      notAfter_ = clock_.Now() + base::hours(24 * 30);
    }
    return err;
  }
  bool Enrolled() const override {
    std::lock_guard lock(mu_);
    return !id_.empty();
  }
  std::string Fingerprint() const override { return "fp"; }
  std::string ID() const override {
    std::lock_guard lock(mu_);
    return id_;
  }
  base::Time NotAfter() const override {
    std::lock_guard lock(mu_);
    return notAfter_;
  }
  base::Result<std::shared_ptr<identity::PinStore>> Pins() override {
    return base::Fail(base::Error::New("no pins"));
  }
  std::array<uint8_t, 32> PublicKey() const override { return {}; }
  base::Error RenewLoop(const base::Context& ctx, const net::Client&, std::string_view) override {
    {
      std::lock_guard lock(mu_);
      ++renewLoops_;
    }
    auto r = renewEnds.Recv(ctx);
    return r ? *r : r.error();
  }
  base::Error Reset() override {
    std::lock_guard lock(mu_);
    ++resets_;
    id_.clear();
    notAfter_ = {};
    return resetErr;
  }
  std::array<uint8_t, 64> Sign(crypto::ByteView) const override { return {}; }
  crypto::Ed25519Key TLSKey() const override { return key_; }
  bool Ephemeral() const override { return ephemeral_.load(); }

  base::Queue<base::Error> renewEnds{8};
  base::Error resetErr;

 private:
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Error> enrollErrs_;
  bool held_ = false;
  int enrolls_ = 0, waiting_ = 0, resets_ = 0, renewLoops_ = 0;
  std::string id_;
  base::Time notAfter_{};
  std::atomic<bool> ephemeral_{false};
  crypto::Ed25519Key key_ = crypto::Ed25519Key::Generate();
};

class fakeRequest final : public IncomingRequest {
 public:
  explicit fakeRequest(bool block = false) : block_(block) {}
  base::Error Reject(const base::Context& ctx, const kep::RejectReason& reason) override {
    {
      std::lock_guard lock(mu_);
      reasons_.push_back(reason.String());
    }
    if (block_) {
      ctx.Wait();
      return ctx.Err();
    }
    return {};
  }
  std::vector<std::string> reasons() const {
    std::lock_guard lock(mu_);
    return reasons_;
  }

 private:
  bool block_;
  mutable std::mutex mu_;
  std::vector<std::string> reasons_;
};

class fakeSignaling final : public signaling, public accountMessages {
 public:
  base::Error Close() override {
    closed.store(true);
    return {};
  }
  base::Queue<signalclient::Event>& Events() override { return events; }
  base::Result<std::shared_ptr<IncomingRequest>> NextIncoming(const base::Context& ctx) override {
    return incoming.Recv(ctx);
  }
  base::Queue<std::shared_ptr<const kep::Message>>& Account() override { return account; }
  base::Error PresenceSync(const base::Context&) override { return {}; }

  std::atomic<bool> closed{false};
  base::Queue<signalclient::Event> events{64};
  base::Queue<std::shared_ptr<IncomingRequest>> incoming{3};
  base::Queue<std::shared_ptr<const kep::Message>> account{64};
};

class LoopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev = std::make_shared<fakeDevice>(clock);
    logs = std::make_shared<base::MemorySink>();
    Config cfg;
    cfg.DataDir = "/var/lib/kestrova";
    cfg.Server = "https://edge.example.com";
    cfg.Platform = "linux";
    cfg.AppVersion = "9.9";
    cfg.Logger = base::Logger(logs, clock);
    auto ep = newEndpoints(cfg.Server, "");
    ASSERT_TRUE(ep);
    rt = newRuntime(dev, net::Client(), cfg, *ep, clock);
    r = &rt->impl();
    for (backoff* b : {&r->enrollRetry, &r->renewRetry, &r->dialRetry}) {
      b->jitter = [] { return 0.0; };
    }
    // Every back-off wait is recorded and then taken on the fake clock.
    r->pause = [this](const base::Context& ctx, base::Duration d) {
      {
        std::lock_guard lock(mu);
        pauses.push_back(d);
      }
      return clock.Sleep(ctx, d);
    };
    r->dial = [this](const base::Context&, const signalclient::Config& c) {
      std::lock_guard lock(mu);
      configs.push_back(c);
      ++dials;
      if (!dialErrs.empty()) {
        base::Error e = dialErrs.front();
        dialErrs.pop_front();
        return base::Result<std::shared_ptr<signaling>>(base::Fail(e));
      }
      auto s = std::make_shared<fakeSignaling>();
      clients.push_back(s);
      return base::Result<std::shared_ptr<signaling>>(std::shared_ptr<signaling>(s));
    };
  }
  void TearDown() override { base::IgnoreError(stop(), "the test checked what it needed"); }

  void start() {
    auto [c, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    runResult = std::async(std::launch::async, [this, c = c] { return rt->Run(c); });
    ASSERT_TRUE(loopsEventually([&] { return r->started.load(); }));
  }
  base::Error stop() {
    if (!cancel_) return {};
    cancel_();
    cancel_ = nullptr;
    return runResult.get();
  }

  std::vector<int64_t> pausedSeconds() {
    std::lock_guard lock(mu);
    std::vector<int64_t> out;
    for (auto d : pauses) out.push_back(std::chrono::duration_cast<base::milliseconds>(d).count());
    return out;
  }
  size_t pauseCount() {
    std::lock_guard lock(mu);
    return pauses.size();
  }
  int dialCount() {
    std::lock_guard lock(mu);
    return dials;
  }
  std::shared_ptr<fakeSignaling> client(size_t i) {
    std::lock_guard lock(mu);
    return i < clients.size() ? clients[i] : nullptr;
  }
  bool logged(std::string_view text) {
    for (const auto& l : logs->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  base::FakeClock clock;
  std::shared_ptr<fakeDevice> dev;
  std::shared_ptr<base::MemorySink> logs;
  std::unique_ptr<Runtime> rt;
  runtime* r = nullptr;
  std::mutex mu;
  std::vector<base::Duration> pauses;
  std::vector<signalclient::Config> configs;
  std::deque<base::Error> dialErrs;
  std::vector<std::shared_ptr<fakeSignaling>> clients;
  int dials = 0;
  base::CancelFunc cancel_;
  std::future<base::Error> runResult;
};

TEST_F(LoopsTest, EnrolmentFailuresBackOffTo300Seconds) {
  dev->script(std::vector<base::Error>(10, base::Error::New("service unavailable")));
  start();
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(clock.WaitForPending(1, kWait)) << i;
    ASSERT_EQ(dev->enrolls(), i);
    base::Duration d = r->enrollRetry.min;
    {
      std::lock_guard lock(mu);
      d = pauses.back();
    }
    // Just before the delay nothing happens; at the delay the next attempt starts.
    clock.Advance(d - base::milliseconds(1));
    EXPECT_EQ(dev->enrolls(), i);
    clock.Advance(base::milliseconds(1));
    ASSERT_TRUE(loopsEventually([&] { return dev->enrolls() == i + 1; })) << i;
  }
  EXPECT_THAT(pausedSeconds(),
              ElementsAre(2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000, 300000));
  // The eleventh attempt succeeded and the signalling loop dials.
  ASSERT_TRUE(loopsEventually([&] { return rt->Status().Code == "online"; }));
  EXPECT_EQ(dialCount(), 1);
  EXPECT_TRUE(logged("\"msg\":\"enrollment failed, retrying\""));
  EXPECT_TRUE(logged("\"msg\":\"device enrolled\",\"id\":\"123456789\""));
  // The success started the count over: the next failure waits about 2 s again.
  dev->script({base::Error::New("down again")});
  ASSERT_TRUE(loopsEventually([&] { return dev->renewLoops() == 1; }));
  dev->endRenew(base::Error::New("renewal refused"));
  ASSERT_TRUE(clock.WaitForPending(1, kWait));
  clock.Advance(base::seconds(2));
  ASSERT_TRUE(loopsEventually([&] { return pauseCount() == 12; }));
  EXPECT_EQ(pausedSeconds().back(), 2000);
  EXPECT_EQ(dev->enrolls(), 12);
  EXPECT_THAT(stop(), IsError(base::Canceled));
  EXPECT_TRUE(client(0)->closed.load());
  // The stopped renewal's certificate error stays until an enrolment succeeds.
  EXPECT_EQ(rt->Status().Code, "cert_error");
}

TEST_F(LoopsTest, RetryNowCutsTheWaitButTheCountGrows) {
  dev->script({base::Error::New("e1"), base::Error::New("e2"), base::Error::New("e3"),
               base::Error::New("e4")});
  start();
  ASSERT_TRUE(clock.WaitForPending(1, kWait));
  EXPECT_EQ(dev->enrolls(), 1);
  // During the wait: it ends at once.
  rt->RetryNow();
  ASSERT_TRUE(loopsEventually([&] { return dev->enrolls() == 2; }));
  ASSERT_TRUE(clock.WaitForPending(1, kWait));
  // During an attempt: the wait after it ends at once.
  dev->hold();
  rt->RetryNow();
  ASSERT_TRUE(loopsEventually([&] { return dev->enrolls() == 3; }));
  ASSERT_TRUE(loopsEventually([&] { return dev->waitingEnrolls() == 1; }));
  rt->RetryNow();
  dev->release();
  ASSERT_TRUE(loopsEventually([&] { return dev->enrolls() == 4; }));
  // Without RetryNow the wait runs its course.
  ASSERT_TRUE(clock.WaitForPending(1, kWait));
  EXPECT_THAT(pausedSeconds(), ElementsAre(2000, 4000, 8000, 16000));
  clock.Advance(base::seconds(15));
  EXPECT_EQ(dev->enrolls(), 4);
  clock.Advance(base::seconds(1));
  ASSERT_TRUE(loopsEventually([&] { return dev->enrolls() == 5; }));
}

TEST_F(LoopsTest, RenewalStopWaitsWithoutRetryNowAndEnrolsAgain) {
  start();
  ASSERT_TRUE(loopsEventually(
      [&] { return dev->renewLoops() == 1 && dialCount() == 1 && rt->Status().Code == "online"; }));
  dev->endRenew(base::Error::New("identity: renew loop: gave up"));
  ASSERT_TRUE(clock.WaitForPending(1, kWait));
  EXPECT_EQ(rt->Status().Code, "cert_error");
  EXPECT_TRUE(logged("\"msg\":\"certificate renewal stopped, enrolling again\""));
  rt->RetryNow();  // not for this wait
  clock.Advance(base::seconds(1));
  EXPECT_EQ(dev->enrolls(), 1);
  clock.Advance(base::seconds(1));
  // A forced enrolment although the certificate is still valid.
  ASSERT_TRUE(loopsEventually([&] { return dev->enrolls() == 2 && dev->renewLoops() == 2; }));
  EXPECT_EQ(rt->Status().Code, "online");
  // A renew loop that ran a minute resets the count; a shorter one keeps it.
  clock.Advance(base::seconds(60));
  dev->endRenew(base::Error::New("stop"));
  ASSERT_TRUE(clock.WaitForPending(1, kWait));
  clock.Advance(base::seconds(2));
  ASSERT_TRUE(loopsEventually([&] { return dev->renewLoops() == 3; }));
  dev->endRenew(base::Error::New("stop"));
  ASSERT_TRUE(loopsEventually([&] { return pauseCount() == 3; }));
  EXPECT_THAT(pausedSeconds(), ElementsAre(2000, 2000, 4000));
}

TEST_F(LoopsTest, EphemeralEndStopsTheLoopsQuietly) {
  dev->script({base::Errorf("identity: enroll: %w", identity::ErrEphemeralExpired)});
  start();
  ASSERT_TRUE(loopsEventually(
      [&] { return logged("\"msg\":\"temporary ID ended, not enrolling again\""); }));
  EXPECT_TRUE(r->ephemeralEnded.load());
  EXPECT_EQ(rt->Status().Code, "cert_error");
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(base::hours(1));
  EXPECT_EQ(dev->enrolls(), 1);
  EXPECT_EQ(dialCount(), 0);
  EXPECT_THAT(stop(), IsError(base::Canceled));
}

TEST_F(LoopsTest, EphemeralRenewEndAndIDMismatch) {
  dev->script({base::Errorf("identity: enroll: %w", identity::ErrIDMismatch)});
  start();
  ASSERT_TRUE(clock.WaitForPending(1, kWait));
  EXPECT_EQ(rt->Status().Code, "cert_error");
  clock.Advance(base::seconds(2));
  ASSERT_TRUE(loopsEventually(
      [&] { return dev->renewLoops() == 1 && dialCount() == 1 && rt->Status().Code == "online"; }));
  EXPECT_EQ(rt->Status().Code, "online");
  dev->setEphemeral(true);
  dev->endRenew(base::Error::New("ended"));
  ASSERT_TRUE(loopsEventually([&] { return r->ephemeralEnded.load(); }));
  EXPECT_EQ(rt->Status().Code, "cert_error");
  EXPECT_EQ(dev->enrolls(), 2);
}

TEST_F(LoopsTest, DialFailuresBackOffAndConfigIsBuiltPerDial) {
  dialErrs = {base::Error::New("refused"), base::Error::New("refused")};
  std::atomic<int> proxyAsks{0};
  rt->SetSignalProxy([&]() -> std::optional<std::string> {
    ++proxyAsks;
    return "socks5://127.0.0.1:1080";
  });
  start();
  ASSERT_TRUE(clock.WaitForPending(1, kWait));
  clock.Advance(base::seconds(2));
  ASSERT_TRUE(clock.WaitForPending(1, kWait));
  clock.Advance(base::seconds(4));
  ASSERT_TRUE(loopsEventually([&] { return dialCount() == 3 && client(0); }));
  EXPECT_TRUE(logged("\"msg\":\"signaling connect failed, retrying\""));
  signalclient::Config c;
  {
    std::lock_guard lock(mu);
    c = configs.back();
  }
  EXPECT_EQ(c.URL, "wss://edge.example.com/v1/signal");
  EXPECT_FALSE(c.APIMode);
  EXPECT_EQ(c.ConnectAddr, "");
  ASSERT_TRUE(c.Proxy);
  EXPECT_EQ(c.Proxy(), "socks5://127.0.0.1:1080");
  EXPECT_EQ(c.App.version, "9.9");
  EXPECT_EQ(c.App.platform, "linux");
  EXPECT_TRUE(c.App.name.empty());
  auto* crl = dynamic_cast<signalclient::HTTPCRLSource*>(c.CRL.get());
  ASSERT_NE(crl, nullptr);
  EXPECT_EQ(crl->URL, "https://edge.example.com/v1/pki/crl");
  EXPECT_EQ(crl->Client, r->edge);
  EXPECT_GE(proxyAsks.load(), 1);
  EXPECT_THAT(stop(), IsError(base::Canceled));
}

TEST_F(LoopsTest, ServeHandsRequestsToTheSinkOrRefusesBusy) {
  start();
  ASSERT_TRUE(
      loopsEventually([&] { return client(0) != nullptr && rt->Status().Code == "online"; }));
  auto c = client(0);
  // No sink: refused "busy" on a task of its own.
  auto first = std::make_shared<fakeRequest>();
  ASSERT_TRUE(c->incoming.TrySend(first));
  ASSERT_TRUE(loopsEventually([&] { return first->reasons().size() == 1; }));
  EXPECT_THAT(first->reasons(), ElementsAre("busy"));

  // A refusal that cannot be sent is given up after 10 s.
  // The first refusal's time limit is dropped only after its answer was recorded: the timer
  // to move past must be the new refusal's.
  ASSERT_TRUE(loopsEventually([&] { return clock.Pending() == 0; }));
  auto stuck = std::make_shared<fakeRequest>(/*block=*/true);
  ASSERT_TRUE(c->incoming.TrySend(stuck));
  ASSERT_TRUE(clock.WaitForPending(1, kWait));
  clock.Advance(base::seconds(10));
  ASSERT_TRUE(loopsEventually([&] { return logged("\"msg\":\"reject incoming session\""); }));
  EXPECT_TRUE(logged("context deadline exceeded"));

  // With a sink, each request gets its own task: a slow one holds up neither the loop nor the
  // next request.
  std::mutex smu;
  std::condition_variable scv;
  std::vector<std::shared_ptr<IncomingRequest>> got;
  rt->SetIncomingSink([&](const base::Context& ctx, std::shared_ptr<IncomingRequest> req) {
    {
      std::lock_guard lock(smu);
      got.push_back(req);
      scv.notify_all();
    }
    ctx.Wait();  // the host holds the prompt until the loops stop
  });
  auto a = std::make_shared<fakeRequest>();
  auto b = std::make_shared<fakeRequest>();
  ASSERT_TRUE(c->incoming.TrySend(a));
  ASSERT_TRUE(c->incoming.TrySend(b));
  {
    std::unique_lock lock(smu);
    ASSERT_TRUE(scv.wait_for(lock, kWait, [&] { return got.size() == 2; }));
    EXPECT_THAT(got, ::testing::UnorderedElementsAre(a, b));
  }
  EXPECT_TRUE(a->reasons().empty());
  // Events still flow, also once the incoming queue has closed.
  c->incoming.Close();
  ASSERT_TRUE(c->events.TrySend(
      {.Kind = signalclient::EventDisconnected, .Err = base::Error::New("read: EOF")}));
  ASSERT_TRUE(loopsEventually([&] {
    return logged("\"msg\":\"signaling connection lost, reconnecting\",\"err\":\"read: EOF\"");
  }));
  EXPECT_EQ(rt->Status().Code, "offline");
  ASSERT_TRUE(c->events.TrySend({.Kind = signalclient::EventConnected}));
  ASSERT_TRUE(loopsEventually([&] { return rt->Status().Code == "online"; }));
  // Stopping ends the sinks' context; Run joins them.
  EXPECT_THAT(stop(), IsError(base::Canceled));
}

TEST_F(LoopsTest, EventsAreLogged) {
  dialErrs = {base::Error::New("refused")};
  start();
  ASSERT_TRUE(clock.WaitForPending(1, kWait));
  clock.Advance(base::seconds(2));
  ASSERT_TRUE(
      loopsEventually([&] { return client(0) != nullptr && rt->Status().Code == "online"; }));
  auto c = client(0);
  auto peer = std::make_shared<signalclient::Peer>();
  peer->ID = "987654321";
  ASSERT_TRUE(c->events.TrySend(
      {.Kind = signalclient::EventClockOffset, .ClockOffset = base::seconds(750)}));
  ASSERT_TRUE(c->events.TrySend(
      {.Kind = signalclient::EventEnvelopeRejected, .Code = kep::Code("replay")}));
  ASSERT_TRUE(c->events.TrySend({.Kind = signalclient::EventKeyChanged, .Peer = peer}));
  ASSERT_TRUE(c->events.TrySend({.Kind = signalclient::EventKeyChanged}));
  ASSERT_TRUE(loopsEventually([&] {
    return logged("\"msg\":\"partner key differs from its pin, attempt refused\",\"peer\":\"\"");
  }));
  EXPECT_TRUE(logged("\"msg\":\"device clock differs from the server\",\"offset\":\"12m30s\""));
  EXPECT_TRUE(logged("\"msg\":\"incoming message rejected\",\"code\":\"replay\""));
  EXPECT_TRUE(logged(
      "\"msg\":\"partner key differs from its pin, attempt refused\",\"peer\":\"987654321\""));
  EXPECT_TRUE(
      logged("\"msg\":\"partner key differs from its pin, attempt refused\",\"peer\":\"\""));
  // A client whose event queue closes is closed and dialled again after the back-off; one
  // served for a minute starts the count over.
  clock.Advance(base::seconds(60));
  c->events.Close();
  ASSERT_TRUE(loopsEventually([&] { return c->closed.load(); }));
  ASSERT_TRUE(clock.WaitForPending(1, kWait));
  clock.Advance(base::seconds(2));
  ASSERT_TRUE(loopsEventually([&] { return client(1) != nullptr; }));
  client(1)->events.Close();
  ASSERT_TRUE(clock.WaitForPending(1, kWait));
  EXPECT_THAT(pausedSeconds(), ElementsAre(2000, 2000, 4000));
}

TEST_F(LoopsTest, AccountFeedRunsPerClientAndEndsBeforeClose) {
  std::atomic<int> feeds{0};
  std::atomic<bool> closedWhileFeeding{false};
  rt->SetAccountFeed(
      [&](const base::Context& ctx, base::Queue<std::shared_ptr<const kep::Message>>& q) {
        ++feeds;
        auto m = q.Recv(ctx);
        static_cast<void>(m);
        ctx.Wait();
        if (auto c = client(0); c && c->closed.load()) closedWhileFeeding.store(true);
      });
  start();
  ASSERT_TRUE(loopsEventually([&] { return feeds.load() == 1; }));
  EXPECT_THAT(stop(), IsError(base::Canceled));
  EXPECT_FALSE(closedWhileFeeding.load());
  EXPECT_TRUE(client(0)->closed.load());
}

TEST_F(LoopsTest, RunOnceAndResetGates) {
  EXPECT_THAT(rt->ResetIdentity(base::Context()), IsError(ErrNotRunning));
  std::atomic<bool> locked{true};
  std::atomic<int> hooks{0};
  rt->SetResetLock([&] { return locked.load(); });
  rt->SetBeforeReset([&] { ++hooks; });
  start();
  EXPECT_THAT(rt->Run(base::Context()), IsError(ErrAlreadyRunning));
  ASSERT_TRUE(loopsEventually([&] { return dialCount() == 1 && rt->Status().Code == "online"; }));
  base::Error err = rt->ResetIdentity(base::Context());
  EXPECT_THAT(err, IsError(ErrResetLocked));
  EXPECT_EQ(err.Text(), "app: the ID cannot be reset while someone controls this computer");
  EXPECT_EQ(hooks.load(), 0);
  EXPECT_EQ(dev->resets(), 0);
  // A lock that fails cannot let a reset through either.
  rt->SetResetLock([]() -> bool { throw std::runtime_error("broken"); });
  EXPECT_THAT(rt->ResetIdentity(base::Context()), IsError(ErrResetLocked));
  EXPECT_EQ(hooks.load(), 0);
  // The loops kept running.
  EXPECT_EQ(rt->Status().Code, "online");
  EXPECT_FALSE(client(0)->closed.load());
  EXPECT_THAT(stop(), IsError(base::Canceled));
  // After Run returned a reset waits for its own context.
  rt->SetResetLock(nullptr);
  auto [c, cancel] = base::WithCancel(base::Context());
  cancel();
  err = rt->ResetIdentity(c);
  EXPECT_EQ(err.Text(), "reset identity: context canceled");
  EXPECT_EQ(dev->resets(), 0);
}

TEST_F(LoopsTest, ResetRestartsBothLoopsAndSignallingWaitsForTheNewEnrolment) {
  std::atomic<int> hooks{0};
  rt->SetBeforeReset([&] { ++hooks; });
  start();
  ASSERT_TRUE(loopsEventually([&] { return dialCount() == 1 && rt->Status().Code == "online"; }));
  dev->script({base::Error::New("not yet")});
  dev->hold();
  std::vector<std::string> seen;
  std::mutex smu;
  rt->SetStatusSink([&](app::Status s) {
    std::lock_guard lock(smu);
    seen.push_back(s.Code);
  });
  EXPECT_OK(rt->ResetIdentity(base::Context()));
  EXPECT_EQ(hooks.load(), 1);
  EXPECT_EQ(dev->resets(), 1);
  EXPECT_TRUE(client(0)->closed.load());
  EXPECT_TRUE(logged("\"msg\":\"device identity reset\""));
  // The new certificate loop enrols; the signalling loop does not dial meanwhile.
  ASSERT_TRUE(loopsEventually([&] { return dev->waitingEnrolls() == 1; }));
  dev->release();
  ASSERT_TRUE(clock.WaitForPending(1, kWait));
  EXPECT_EQ(dialCount(), 1);
  EXPECT_EQ(rt->Status().Code, "offline");
  clock.Advance(base::seconds(2));
  ASSERT_TRUE(loopsEventually([&] { return dialCount() == 2 && rt->Status().Code == "online"; }));
  {
    std::lock_guard lock(smu);
    EXPECT_THAT(seen, ElementsAre("online", "offline", "online"));
  }
  // A device reset that fails is reported, and the loops run again all the same.
  dev->resetErr = base::Error::New("identity: reset: disk full");
  base::Error err = rt->ResetIdentity(base::Context());
  EXPECT_EQ(err.Text(), "reset identity: identity: reset: disk full");
  ASSERT_TRUE(loopsEventually([&] { return dialCount() == 3; }));
  EXPECT_THAT(stop(), IsError(base::Canceled));
  rt->SetStatusSink(nullptr);
}

}  // namespace
}  // namespace kestrova::app::internal
