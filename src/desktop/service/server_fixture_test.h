// The service's end of an app connection under test: a fake launcher whose helpers the test
// plays over socket pairs, the app on a socket pair, a fake clock and recorded events.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/task.h"
#include "desktop/service/protocol.h"
#include "desktop/service/server.h"
#include "desktop/service/testutil_test.h"
#include "platform/net/conn.h"
#include "testing/error_matchers.h"

namespace kestrova::service::testutil {

// How long a test waits in real time for another thread to get somewhere before it gives up.
inline constexpr auto kPatience = std::chrono::seconds(10);

inline base::Context Patience() {
  // Leaks the cancel function on purpose: the context ends by its deadline.
  return base::WithTimeout(base::Context::Background(), base::SystemClock(), kPatience).first;
}

// The events of one connection, in order.
class EventLog {
 public:
  void Add(ServerEvent e) {
    std::lock_guard lock(mu_);
    events_.emplace_back(e);
    cv_.notify_all();
  }
  std::vector<std::string> All() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits until e was emitted count times; false after kPatience.
  bool WaitFor(const std::string& e, int count = 1) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience,
                        [&] { return std::count(events_.begin(), events_.end(), e) >= count; });
  }
  int Count(const std::string& e) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), e));
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
};

// A pipe whose writes can be held back, so that messages pile up in the app queue.
class GatedPipe final : public Pipe {
 public:
  explicit GatedPipe(std::unique_ptr<Pipe> inner) : inner_(std::move(inner)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override {
    {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_ || closed_; });
      --waiting_;
    }
    return inner_->Write(data);
  }
  base::Error Close() override {
    // Closed first, so that a write let through by closing fails as it would on the real end.
    base::Error err = inner_->Close();
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return err;
  }
  void SetOpen(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    cv_.notify_all();
  }
  // Waits until a write is held at the gate.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return waiting_ > 0; });
  }

 private:
  std::unique_ptr<Pipe> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  bool closed_ = false;
  int waiting_ = 0;
};

// The helper process the service sees: one end of a socket pair.
class FakeProcess final : public HelperProcess {
 public:
  explicit FakeProcess(std::shared_ptr<GatedPipe> p) : p_(std::move(p)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return p_->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override { return p_->Write(data); }
  base::Error Close() override { return p_->Close(); }

 private:
  std::shared_ptr<GatedPipe> p_;
};

// Hands each launched helper's other end to the test.
class FakeLauncher final : public Launcher {
 public:
  base::Result<std::unique_ptr<HelperProcess>> Launch(const base::Context&) override {
    {
      std::lock_guard lock(mu);
      ++launches;
      if (fail) return base::Fail(fail);
    }
    auto [svc, helper] = PipePair();
    if (!helpers.TrySend(std::move(helper))) return base::Fail(base::Error::New("too many"));
    auto gate = std::make_shared<GatedPipe>(std::move(svc));
    {
      std::lock_guard lock(mu);
      gates.push_back(gate);
    }
    return std::make_unique<FakeProcess>(std::move(gate));
  }
  int Launches() {
    std::lock_guard lock(mu);
    return launches;
  }

  std::mutex mu;
  int launches = 0;
  base::Error fail;
  base::Queue<std::unique_ptr<StreamPipe>> helpers{16};
  // The service's end of every launched helper, to hold its writes back.
  std::vector<std::shared_ptr<GatedPipe>> gates;
  std::shared_ptr<GatedPipe> LastGate() {
    std::lock_guard lock(mu);
    return gates.back();
  }
};

// Reads the next message and requires it to be an M.
template <class M>
M Expect(Reader& r) {
  auto m = r.Read();
  EXPECT_OK(m);
  if (!m) return M{};
  EXPECT_TRUE(std::holds_alternative<M>(*m))
      << "got type " << static_cast<int>(Type(*m)) << ", want " << static_cast<int>(M::kType);
  if (!std::holds_alternative<M>(*m)) return M{};
  return std::get<M>(*m);
}

// The test's side of one launched helper.
class FakeHelper {
 public:
  explicit FakeHelper(std::unique_ptr<StreamPipe> p)
      : pipe(std::move(p)), r(*pipe, Role::kService), w(*pipe) {}

  // Answers the service's Hello and takes the configuration; returns the language and the
  // monitor it was given.
  std::pair<Lang, uint8_t> Start() {
    Hello h = Expect<Hello>(r);
    EXPECT_EQ(h.Role, Role::kService);
    EXPECT_OK(w.Write(Hello{kProtocolVersion, Role::kHelper}));
    Lang l = Expect<HelperConfig>(r).Lang;
    uint8_t m = Expect<Select>(r).Monitor;
    return {l, m};
  }
  template <Outgoing M>
  void Send(const M& m) {
    EXPECT_OK(w.Write(m));
  }
  // The service stopped it: a Stop, then the end of the stream when the process is closed.
  void ExpectStopped() {
    Expect<Stop>(r);
    auto m = r.Read();
    EXPECT_FALSE(m.has_value());
    if (!m) {
      EXPECT_THAT(m.error(), kestrova::testing::IsError(net::ErrEOF));
    }
  }
  void Exit() { base::IgnoreError(pipe->Close(), "test"); }

  std::unique_ptr<StreamPipe> pipe;
  Reader r;
  Writer w;
};

// One served connection and the app at its other end.
class Conn {
 public:
  // Serves on a task of its own; the app has not said hello yet.
  Conn(const Server& s, bool gated = false, base::Context parent = base::Context::Background())
      : srv_(s) {
    auto [app, svc] = PipePair();
    appPipe = std::move(app);
    r = std::make_unique<Reader>(*appPipe, Role::kService);
    w = std::make_unique<Writer>(*appPipe);
    std::unique_ptr<Pipe> end = std::move(svc);
    if (gated) {
      auto g = std::make_unique<GatedPipe>(std::move(end));
      gate = g.get();
      end = std::move(g);
    }
    srv_.OnEvent = [this](ServerEvent e) { events.Add(e); };
    tasks_.Go(
        [this, parent, end = std::shared_ptr<Pipe>(std::move(end))](const base::Context&) mutable {
          std::unique_ptr<Pipe> p(new PipeRef(end));
          result_ = srv_.ServeConn(parent, std::move(p));
          return base::Error();
        });
  }
  ~Conn() {
    base::IgnoreError(appPipe->Close(), "test");
    base::IgnoreError(Join(), "a test that cares looks at the result itself");
  }

  void Hello() {
    EXPECT_OK(w->Write(service::Hello{kProtocolVersion, Role::kApp}));
    service::Hello h = Expect<service::Hello>(*r);
    EXPECT_EQ(h.Role, Role::kService);
  }
  template <Outgoing M>
  void Send(const M& m) {
    EXPECT_OK(w->Write(m));
  }
  template <class M>
  M Next() {
    return Expect<M>(*r);
  }
  SecureState NextState() { return Next<SecureState>(); }

  // ServeConn's result, once it has returned.
  base::Error Join() {
    base::IgnoreError(tasks_.Wait(), "the task reports through result_");
    return result_;
  }

  EventLog events;
  std::unique_ptr<StreamPipe> appPipe;
  std::unique_ptr<Reader> r;
  std::unique_ptr<Writer> w;
  GatedPipe* gate = nullptr;

 private:
  // Lets the test keep the gate while ServeConn owns (and closes) the pipe.
  class PipeRef final : public Pipe {
   public:
    explicit PipeRef(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
    base::Result<size_t> Read(std::span<uint8_t> buf) override { return p_->Read(buf); }
    base::Error Write(std::span<const uint8_t> data) override { return p_->Write(data); }
    base::Error Close() override { return p_->Close(); }

   private:
    std::shared_ptr<Pipe> p_;
  };

  Server srv_;
  base::Error result_;
  base::TaskGroup tasks_;
};

// A served connection's surroundings: fake clock, launcher, budget, latch and log.
class ServerFixture : public ::testing::Test {
 protected:
  Server MakeServer() {
    Server s;
    s.Launcher = launcher;
    s.Log = base::Logger(logSink, clock);
    s.Now = &clock;
    s.Launches = budget;
    s.Refusals = latch;
    return s;
  }

  // Takes the next launched helper and lets it take its configuration.
  std::unique_ptr<FakeHelper> NextHelper() {
    auto p = launcher->helpers.Recv(Patience());
    EXPECT_OK(p);
    if (!p) return nullptr;
    auto h = std::make_unique<FakeHelper>(std::move(*p));
    h->Start();
    return h;
  }

  // Arms c, asks for the secure desktop with id and brings the helper onto it; the app has
  // read the helper's SecureActive.
  std::unique_ptr<FakeHelper> ActiveHelper(Conn& c, uint32_t id) {
    c.Send(Arm{.Input = true});
    c.Send(SecureRequest{id});
    auto h = NextHelper();
    if (!h) return nullptr;
    h->Send(SecureState{.State = SecureStateValue::kSecureActive});
    SecureState st = c.NextState();
    EXPECT_EQ(st.State, SecureStateValue::kSecureActive);
    EXPECT_EQ(st.ID, id);
    return h;
  }
  // The same, and the owner approved.
  std::unique_ptr<FakeHelper> ApprovedHelper(Conn& c, uint32_t id) {
    auto h = ActiveHelper(c, id);
    if (!h) return nullptr;
    h->Send(Approval{.State = ApprovalState::kApprove});
    Approval a = c.Next<Approval>();
    EXPECT_EQ(a.State, ApprovalState::kApprove);
    EXPECT_EQ(a.ID, id);
    return h;
  }

  // Moves the clock on once no timer is armed: the app writer arms one around each write, and
  // a write the app has already read may not have stopped its timer yet.
  void Advance(base::Duration d) {
    WaitIdle();
    clock.Advance(d);
  }
  // Waits until no timer is armed.
  void WaitIdle() {
    const auto giveUp = std::chrono::steady_clock::now() + kPatience;
    while (clock.Pending() != 0 && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(clock.Pending(), 0u) << "a timer is still armed";
  }

  bool Logged(const std::string& text) {
    for (const std::string& l : logSink->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  base::FakeClock clock;
  std::shared_ptr<base::MemorySink> logSink = std::make_shared<base::MemorySink>();
  std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
  std::shared_ptr<LaunchBudget> budget = std::make_shared<LaunchBudget>();
  std::shared_ptr<RefusalLatch> latch = std::make_shared<RefusalLatch>();
};

}  // namespace kestrova::service::testutil
