// The shaped link a run makes for itself (delay, loss and rate between two network namespaces),
// and the host's media path over it: the send-side estimate must go below the link's rate once
// the link steps down under what the encoder sends. Needs root to make namespaces; skipped
// where they cannot be made.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/task.h"
#include "platform/x11/testwindow.h"
#include "testing/error_matchers.h"
#include "testing/linksession.h"
#include "testing/shapedlink.h"

// GLib allocates once, from its library constructor, memory it never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;
constexpr uint16_t kEchoPort = 40123, kSinkPort = 40124;

// Makes the link or skips the test where this machine cannot.
#define MAKE_LINK_OR_SKIP(var, shape)                                                             \
  auto var = ShapedLink::Make(shape);                                                             \
  if (!var && base::Is(var.error(), ErrLinkUnavailable)) {                                        \
    GTEST_SKIP() << "no shaped link here (network namespaces need root): " << var.error().Text(); \
  }                                                                                               \
  ASSERT_OK(var)

int udpSocket(uint16_t port, const char* addr) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, addr, &sa.sin_addr);
  const timeval tv{0, 100'000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

sockaddr_in viewerAt(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, kViewerAddress, &sa.sin_addr);
  return sa;
}

// An echo server in the viewer's namespace, on a task of g until g is cancelled.
void startEcho(base::TaskGroup& g, const ShapedLink& link, std::atomic<bool>& ready) {
  g.Go([&link, &ready](const base::Context& ctx) -> base::Error {
    if (base::Error err = link.EnterViewer()) return err;
    const int fd = udpSocket(kEchoPort, kViewerAddress);
    if (fd < 0) return base::Error::FromErrno(errno, "echo socket");
    ready = true;
    char b[2048];
    while (!ctx.Done()) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) sendto(fd, b, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    close(fd);
    return base::Error();
  });
}

struct pingResult {
  std::vector<int64_t> rtts;  // nanoseconds, of the replies that came
  int sent = 0;
};

// count pings from the host's namespace, spaced by gap; replies are awaited until wait after
// the last.
pingResult ping(const ShapedLink& link, int count, std::chrono::microseconds gap,
                std::chrono::milliseconds wait) {
  pingResult r;
  base::TaskGroup g;
  g.Go([&](const base::Context&) -> base::Error {
    if (base::Error err = link.EnterHost()) return err;
    const int fd = udpSocket(0, kHostAddress);
    if (fd < 0) return base::Error::FromErrno(errno, "ping socket");
    const sockaddr_in to = viewerAt(kEchoPort);
    auto sentAt = std::make_unique<std::atomic<int64_t>[]>(static_cast<size_t>(count));
    std::atomic<int64_t> sentAll{0};
    base::TaskGroup rx;
    rx.Go([&](const base::Context&) -> base::Error {
      for (;;) {
        int32_t seq = -1;
        const ssize_t n = recv(fd, &seq, sizeof seq, 0);
        const int64_t now = MonotonicNs();
        if (n == sizeof seq && seq >= 0 && seq < count &&
            sentAt[static_cast<size_t>(seq)].load() != 0) {
          r.rtts.push_back(now - sentAt[static_cast<size_t>(seq)]);
        }
        const int64_t end = sentAll.load();
        if (end != 0 && now - end > std::chrono::nanoseconds(wait).count()) return base::Error();
      }
    });
    for (int32_t i = 0; i < count; ++i) {
      sentAt[static_cast<size_t>(i)] = MonotonicNs();
      sendto(fd, &i, sizeof i, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      r.sent++;
      std::this_thread::sleep_for(gap);
    }
    sentAll = MonotonicNs();
    base::Error err = rx.Wait();
    close(fd);
    return err;
  });
  EXPECT_OK(g.Wait());
  return r;
}

// Waits until one ping comes back, so that both sides know each other's address.
void warmUp(const ShapedLink& link) {
  for (int i = 0; i < 20; ++i) {
    if (!ping(link, 1, 1ms, 500ms).rtts.empty()) return;
  }
  ADD_FAILURE() << "no ping came back over the link";
}

int64_t median(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

TEST(ShapedLink, HoldsEachDirectionForHalfTheRoundTripAndDropsTheShareAsked) {
  struct Case {
    double loss;
    int count;
    double minShare, maxShare;  // replies that come back: (1 - loss)² with generous bounds
  };
  for (const Case c : {Case{0, 40, 1.0, 1.0}, Case{0.2, 400, 0.50, 0.78}}) {
    SCOPED_TRACE(::testing::Message() << "loss " << c.loss);
    MAKE_LINK_OR_SKIP(link, (LinkShape{.RateBps = 20'000'000, .RTT = 80ms, .Loss = c.loss}));
    base::TaskGroup echo;
    std::atomic<bool> ready{false};
    startEcho(echo, **link, ready);
    while (!ready) std::this_thread::sleep_for(5ms);
    warmUp(**link);
    const pingResult r = ping(**link, c.count, 2ms, 1500ms);
    echo.Cancel();
    EXPECT_OK(echo.Wait());
    const double share = static_cast<double>(r.rtts.size()) / r.sent;
    EXPECT_GE(share, c.minShare);
    EXPECT_LE(share, c.maxShare);
    ASSERT_FALSE(r.rtts.empty());
    EXPECT_GE(*std::min_element(r.rtts.begin(), r.rtts.end()), 80'000'000) << "shorter than asked";
    EXPECT_LT(median(r.rtts), 80'000'000 + 150'000'000) << "far longer than asked";
    EXPECT_OK((*link)->Remove());
  }
}

// Bytes a sink in the viewer's namespace receives per second while the host sends three times
// the link's rate, measured between arrivals (past the first burst the filter lets through).
double throughput(const ShapedLink& link, int64_t rateBps) {
  std::atomic<bool> ready{false}, done{false};
  double bps = 0;
  base::TaskGroup g;
  g.Go([&](const base::Context&) -> base::Error {
    if (base::Error err = link.EnterViewer()) return err;
    const int fd = udpSocket(kSinkPort, kViewerAddress);
    if (fd < 0) return base::Error::FromErrno(errno, "sink socket");
    ready = true;
    std::vector<std::pair<int64_t, int64_t>> arrivals;
    char b[2048];
    int64_t quietSince = 0;
    for (;;) {
      const ssize_t n = recv(fd, b, sizeof b, 0);
      const int64_t now = MonotonicNs();
      if (n > 0) {
        arrivals.emplace_back(now, n + 28 + 14);  // with the IP, UDP and Ethernet headers
        quietSince = now;
      } else if (done && now - quietSince > 500'000'000) {
        break;
      }
    }
    close(fd);
    if (arrivals.size() < 10) return base::Error::New("too few datagrams arrived");
    const int64_t from = arrivals.front().first + 300'000'000;
    int64_t bytes = 0, first = 0, last = 0;
    for (const auto& [at, n] : arrivals) {
      if (at < from) continue;
      if (first == 0) {
        first = at;
        continue;
      }
      bytes += n;
      last = at;
    }
    if (last <= first) return base::Error::New("no arrivals past the first burst");
    bps = static_cast<double>(bytes) * 8 / (static_cast<double>(last - first) / 1e9);
    return base::Error();
  });
  while (!ready) std::this_thread::sleep_for(5ms);
  g.Go([&](const base::Context&) -> base::Error {
    if (base::Error err = link.EnterHost()) return err;
    const int fd = udpSocket(0, kHostAddress);
    if (fd < 0) return base::Error::FromErrno(errno, "source socket");
    const sockaddr_in to = viewerAt(kSinkPort);
    std::vector<char> payload(1200, 'x');
    const auto gap = std::chrono::nanoseconds(static_cast<int64_t>(
        (payload.size() + 42) * 8 * 1e9 / (3.0 * static_cast<double>(rateBps))));
    const auto end = std::chrono::steady_clock::now() + 1500ms;
    for (auto next = std::chrono::steady_clock::now(); next < end; next += gap) {
      std::this_thread::sleep_until(next);
      sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
    }
    close(fd);
    done = true;
    return base::Error();
  });
  EXPECT_OK(g.Wait());
  return bps;
}

TEST(ShapedLink, RateIsTheFiltersAndFollowsAChange) {
  MAKE_LINK_OR_SKIP(link, (LinkShape{.RateBps = 2'000'000, .RTT = 20ms}));
  {
    base::TaskGroup echo;
    std::atomic<bool> ready{false};
    startEcho(echo, **link, ready);
    while (!ready) std::this_thread::sleep_for(5ms);
    warmUp(**link);
    echo.Cancel();
    EXPECT_OK(echo.Wait());
  }
  for (const int64_t rate : {int64_t{2'000'000}, int64_t{500'000}}) {
    SCOPED_TRACE(::testing::Message() << "rate " << rate);
    if (rate != (*link)->Rate()) {
      ASSERT_OK((*link)->SetRate(rate));
    }
    const double got = throughput(**link, rate);
    EXPECT_GT(got, 0.6 * static_cast<double>(rate));
    EXPECT_LT(got, 1.15 * static_cast<double>(rate));
  }
}

TEST(ShapedLink, SweepsWhatADeadRunLeftAndOnlyThat) {
  // A namespace named as by a run whose process is gone, and one of a live process.
  const std::string dead = "kvl999999999m", live = "kvl" + std::to_string(getppid()) + "m";
  base::Error made = RunTool("ip", {"netns", "add", dead});
  if (made && (made.Text().find("Operation not permitted") != std::string::npos ||
               made.Text().find("Permission denied") != std::string::npos)) {
    GTEST_SKIP() << "no network namespaces here: " << made.Text();
  }
  ASSERT_OK(made);
  ASSERT_OK(RunTool("ip", {"netns", "add", live}));
  EXPECT_OK(SweepStaleLinks());
  const bool deadLeft = access(("/run/netns/" + dead).c_str(), F_OK) == 0;
  const bool liveLeft = access(("/run/netns/" + live).c_str(), F_OK) == 0;
  base::IgnoreError(RunTool("ip", {"netns", "del", live}), "the test's own clean-up");
  if (deadLeft) base::IgnoreError(RunTool("ip", {"netns", "del", dead}), "the test's own clean-up");
  EXPECT_FALSE(deadLeft) << "a dead run's namespace was kept";
  EXPECT_TRUE(liveLeft) << "a live run's namespace was swept";
}

// The host's media path to a viewer over a link that steps from 3 to 0.8 Mbit/s while the
// full-screen animation wants more than either: the estimate must come down below the new
// rate. Generous limits: under the sanitizers on a loaded machine the encoder is slow and the
// estimate slow to settle, but it must get there.
TEST(LinkSession, EstimateFallsBelowTheLinkAfterAStepDown) {
  // The low rate sits well below what the encoder puts out even in a sanitizer build on a busy
  // machine (about 0.9 Mbit/s), so the step always leaves the sender above the link.
  constexpr int64_t kHigh = 3'000'000, kLow = 500'000;
  MAKE_LINK_OR_SKIP(link, (LinkShape{.RateBps = kHigh, .RTT = 40ms}));
  auto server = x11::PrivateXServer::Start();
  ASSERT_OK(server);
  auto s = LinkSession::Start(**link, {.ReceiveLatency = 70ms, .ConnectWait = 40s});
  ASSERT_OK(s);
  ASSERT_OK((*s)->Draw());
  ASSERT_OK((*s)->Pump(MonotonicNs() + 5'000'000'000));
  // The step goes down from an estimate well above the new rate, so that coming below it is
  // the link's doing.
  auto above = [&](const LinkRecord& r) {
    return !r.Estimates.empty() && r.Estimates.back().Bps >= kLow * 5 / 4;
  };
  ASSERT_OK((*s)->Pump(MonotonicNs() + 30'000'000'000, above));
  ASSERT_TRUE(above((*s)->Record())) << "the estimate never rose above " << kLow * 5 / 4;
  ASSERT_OK((*link)->SetRate(kLow));
  const int64_t step = MonotonicNs();
  auto below = [&](const LinkRecord& r) {
    return std::any_of(r.Estimates.begin(), r.Estimates.end(),
                       [&](const auto& e) { return e.At > step && e.Bps < kLow; });
  };
  ASSERT_OK((*s)->Pump(step + 30'000'000'000, below));
  const LinkRecord rec = (*s)->Record();
  EXPECT_OK((*s)->Stop());
  ASSERT_FALSE(rec.Estimates.empty()) << "the host reported no estimate";
  EXPECT_GT(rec.Pictures.size(), 10u) << "the viewer decoded next to nothing";
  EXPECT_TRUE(below(rec)) << "the estimate stayed at or above " << kLow
                          << " for 30 s after the step; last " << rec.Estimates.back().Bps;
  for (const auto& e : rec.Estimates) {
    if (e.At > step && e.Bps < kLow) {
      std::printf("estimate below the link %.1f s after the step\n", (e.At - step) / 1e9);
      break;
    }
  }
}

}  // namespace
}  // namespace kestrova::testing
