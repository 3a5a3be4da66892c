// The helper behind the service's relay and in front of the program's client, over socket
// pairs: pictures of the secure desktop reach the program's capturer whole, and how fast.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "agent/capture/frame.h"
#include "base/task.h"
#include "desktop/service/client.h"
#include "desktop/service/helper.h"
#include "desktop/service/helper_fake_test.h"
#include "desktop/service/securecap.h"
#include "desktop/service/server_fixture_test.h"

namespace kestrova::service {
namespace {

using testutil::FakeGuard;

// Every Next gives a whole 1920x1080 picture from a pool at once and moves the helper's clock
// by a millisecond, so the stream is paced by nothing but the path behind it.
class EndlessCapturer final : public capture::Capturer {
 public:
  EndlessCapturer(base::FakeClock& clock, std::shared_ptr<capture::Pool> pool)
      : clock_(&clock), pool_(std::move(pool)) {}
  base::Result<std::vector<capture::Monitor>> Monitors() override {
    capture::Monitor m;
    m.W = 1920;
    m.H = 1080;
    m.Primary = true;
    return std::vector<capture::Monitor>{m};
  }
  base::Error Start(int) override { return {}; }
  base::Result<capture::FramePtr> Next(const base::Context& ctx, base::Duration) override {
    clock_->Advance(base::milliseconds(1));
    auto f = pool_->Acquire(ctx);
    if (!f) return base::Fail(f.error());
    ++n_;
    (*f)->Pix[static_cast<size_t>(n_ % 1000)] = static_cast<uint8_t>(n_);
    return f;
  }
  base::Error Stop() override { return {}; }

 private:
  base::FakeClock* clock_;
  std::shared_ptr<capture::Pool> pool_;
  int n_ = 0;
};

class HelperChainTest : public testutil::ServerFixture {};

// A pipe shared with the task that serves it.
class Shared final : public Pipe {
 public:
  explicit Shared(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return p_->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override { return p_->Write(data); }
  base::Error Close() override { return p_->Close(); }

 private:
  std::shared_ptr<Pipe> p_;
};

TEST_F(HelperChainTest, WholePicturesReachTheProgramThroughTheRelay) {
  // Few pictures: under the sanitizers each one is slow; the release build gives the numbers.
  // KESTROVA_CHAIN_FRAMES asks for more (a release build's measurement).
  int kFrames = 4;
  if (const char* n = std::getenv("KESTROVA_CHAIN_FRAMES"); n != nullptr && std::atoi(n) > 1) {
    kFrames = std::atoi(n);
  }
  base::TaskGroup tasks;

  // The service, serving the program's connection.
  Server srv = MakeServer();
  auto [appEnd, svcEnd] = testutil::PipePair();
  tasks.Go([&srv, p = std::shared_ptr<testutil::StreamPipe>(std::move(svcEnd))](
               const base::Context& ctx) mutable {
    base::IgnoreError(srv.ServeConn(ctx, std::make_unique<Shared>(p)),
                      "the test looks at the pictures");
    return base::Error();
  });

  // The helper the service launches.
  base::FakeClock hclock;
  auto pool = capture::NewPool(1920, 1080, 3, 8);
  ASSERT_OK(pool);
  std::mutex mu;
  std::shared_ptr<FakeGuard> guard;
  Helper h;
  h.Clock = &hclock;
  h.Log = base::Logger();
  h.FPS = 1000;
  h.InputDesktop = [] { return base::Result<std::string>("Winlogon"); };
  h.Capture = [&]() -> base::Result<std::unique_ptr<capture::Capturer>> {
    return std::unique_ptr<capture::Capturer>(new EndlessCapturer(hclock, *pool));
  };
  h.StartGuard =
      [&](const base::Context&, Lang,
          std::shared_ptr<ApprovalGate> gate) -> base::Result<std::unique_ptr<HelperGuard>> {
    auto g = std::make_shared<FakeGuard>(std::move(gate));
    std::lock_guard l(mu);
    guard = g;
    return std::unique_ptr<HelperGuard>(new testutil::SharedGuard(std::move(g)));
  };
  tasks.Go([&](const base::Context& ctx) {
    auto p = launcher->helpers.Recv(testutil::Patience());
    if (!p) return p.error();
    return h.Run(ctx, **p);
  });

  // The program: its client and the secure capturer on it.
  auto client = NewClient(testutil::Patience(), std::move(appEnd));
  ASSERT_OK(client);
  std::shared_ptr<Client> c = std::move(*client);
  std::unique_ptr<capture::Capturer> cap = SecureCapturer(c, [] { return true; }, {});
  ASSERT_OK(cap->Start(0));

  // The owner types the code.
  const auto giveUp = std::chrono::steady_clock::now() + 3 * testutil::kPatience;
  std::shared_ptr<ApprovalGate> gate;
  while (std::chrono::steady_clock::now() < giveUp) {
    {
      std::lock_guard l(mu);
      if (guard && guard->gate->Round() && guard->gate->Round()->Opened) gate = guard->gate;
    }
    if (gate) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(gate);
  hclock.Advance(kRoundOpenDelay);
  const Code code = gate->Round()->Code;
  for (uint8_t d : code.Digits) testutil::Press(*gate, 0x30 + d);
  gate->Signal();

  // The placeholder first, then the helper's pictures.
  int pictures = 0;
  std::chrono::steady_clock::time_point start;
  std::clock_t cpu0 = 0;
  while (pictures < kFrames && std::chrono::steady_clock::now() < giveUp) {
    auto f = cap->Next(base::Context::Background(), base::milliseconds(200));
    if (!f) {
      ASSERT_THAT(f, testing::IsError(capture::ErrNoChange));
      continue;
    }
    if ((*f)->W != 1920) continue;  // the placeholder
    EXPECT_EQ((*f)->H, 1080);
    if (pictures++ == 0) {
      start = std::chrono::steady_clock::now();
      cpu0 = std::clock();
    }
  }
  ASSERT_EQ(pictures, kFrames);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
  const double fps = (kFrames - 1) / wall;
  std::printf(
      "secure-desktop stream, 1920x1080 whole pictures through helper, relay and client: "
      "%.1f pictures/s, %.0f%% of one core\n",
      fps, 100 * cpu / wall);
  RecordProperty("pictures_per_second", static_cast<int>(fps));

  base::IgnoreError(cap->Stop(), "the episode ends");
  c->Close();
  tasks.Cancel();
  base::IgnoreError(tasks.Wait(), "the pictures arrived; how the run ended is not this test's");
}

}  // namespace
}  // namespace kestrova::service
