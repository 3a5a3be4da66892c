#include "desktop/service/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/task.h"
#include "platform/daemon/daemon.h"
#include "platform/sessions/fake.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class MemEventLog final : public daemon::EventLog {
 public:
  void Report(base::Level level, std::string_view text) override {
    std::lock_guard lock(mu);
    entries.emplace_back(level, std::string(text));
  }
  std::mutex mu;
  std::vector<std::pair<base::Level, std::string>> entries;
};

TEST(EventLogHandler, WritesMessageAndAttributesWithTheLevel) {
  auto log = std::make_shared<MemEventLog>();
  base::Logger service(std::make_shared<eventLogHandler>(log));
  const base::Logger conn = service.With({{"pid", 4120}});
  service.Info("app connected", {{"pid", 4120u}, {"session", 1u}});
  conn.Warn("secure desktop", {{"event", "armed"}, {"ok", true}});
  service.Error("service connection", {{"err", base::Error::New("refused client: x")}});
  conn.With({{"run", "a b"}}).Info("z");
  EXPECT_THAT(
      log->entries,
      ElementsAre(std::pair(base::Level::kInfo, "app connected pid=4120 session=1"),
                  std::pair(base::Level::kWarning, "secure desktop pid=4120 event=armed ok=true"),
                  std::pair(base::Level::kError, "service connection err=refused client: x"),
                  std::pair(base::Level::kInfo, "z pid=4120 run=a b")));
}

TEST(RequestOf, MapsSessionChanges) {
  auto r = requestOf(7, "2", true);
  EXPECT_EQ(r.Cmd, kControlSessionChange);
  EXPECT_EQ(r.Session, (sessionEvent{7, 2, true}));
  EXPECT_EQ(requestOf(5, "c1", true).Session, (sessionEvent{5, 0xFFFFFFFF, true}));
  EXPECT_EQ(requestOf(1, "", false).Session, (sessionEvent{1, 0, false}));
}

// A service body with a fake login manager (nobody at the console) and an install record
// folder without a record, so the installation is untrusted.
class ExecuteTest : public ::testing::Test {
 protected:
  serviceConfig Config() {
    serviceConfig c;
    c.log = base::Logger(sink);
    c.pipe = (dir / "service.sock").string();
    c.install.record_dir = dir.path();
    c.sessions = &src;
    c.ownExe = [] { return base::Result<std::string>("/opt/kestrova/kestrova"); };
    return c;
  }
  std::vector<std::string> Lines(std::string_view msg) const {
    std::vector<std::string> out;
    for (const std::string& l : sink->Lines()) {
      if (l.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  testing::TempDir dir;
  sessions::FakeSource src;
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
};

TEST_F(ExecuteTest, RunsWithAnUntrustedInstallAndStopsOnStop) {
  handler h(Config());
  base::Queue<serviceRequest> requests(kRequestQueueCap);
  base::Queue<serviceStatus> status(16);
  ASSERT_OK(requests.Send(base::Context(), requestOf(kSessionLock, "2", true)));
  ASSERT_OK(requests.Send(base::Context(), serviceRequest{99, {}}));
  ASSERT_OK(requests.Send(base::Context(), serviceRequest{kControlStop, {}}));
  EXPECT_EQ(h.Execute(requests, status), (serviceExit{false, 0}));
  std::vector<serviceStatus> got;
  while (auto s = status.TryRecv()) got.push_back(*s);
  EXPECT_THAT(got, ElementsAre(serviceStatus{kStateStartPending, 0, 0, 0},
                               serviceStatus{kStateRunning, 0x85, 0, 0},
                               serviceStatus{kStateStopPending, 0, 0, 0}));
  const auto unavailable = Lines("the secure desktop stays unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_THAT(unavailable[0], HasSubstr(R"("level":"error","msg":"the secure desktop stays )"
                                        R"(unavailable","err":"service: install directory not )"
                                        R"(trusted: )"));
  EXPECT_EQ(Lines("session change").size(), 1u);
}

TEST_F(ExecuteTest, AdmitsTheHelperAccountForTheServicesLifeAndLogsFailures) {
  struct Case {
    const char* name;
    base::Error allowErr, denyErr;
    std::vector<std::string> logged;  // "secure display access" entries
  };
  const base::Error refused = base::Error::New("x11: cannot open display \":7\": failed");
  const std::vector<Case> cases = {
      {"granted", {}, {}, {}},
      {"refused",
       refused,
       refused,
       {R"("level":"error","msg":"secure display access","err":"x11: cannot open display )"
        R"(\":7\": failed")",
        R"("level":"warning","msg":"secure display access","err":"x11: cannot open display )"
        R"(\":7\": failed")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink = std::make_shared<base::MemorySink>();
    std::mutex mu;
    std::vector<bool> calls;
    serviceConfig cfg = Config();
    cfg.secureAccess = [&](bool allow) {
      std::lock_guard lock(mu);
      calls.push_back(allow);
      return allow ? c.allowErr : c.denyErr;
    };
    handler h(std::move(cfg));
    base::Queue<serviceRequest> requests(kRequestQueueCap);
    base::Queue<serviceStatus> status(16);
    ASSERT_OK(requests.Send(base::Context(), serviceRequest{kControlStop, {}}));
    // The service keeps running whatever the display said.
    EXPECT_EQ(h.Execute(requests, status), (serviceExit{false, 0}));
    EXPECT_THAT(calls, ElementsAre(true, false));
    std::vector<std::string> logged;
    for (const std::string& l : Lines("secure display access")) {
      logged.push_back(l.substr(l.find(R"("level")")));
      logged.back().pop_back();  // the closing brace
    }
    EXPECT_EQ(logged, c.logged);
  }
}

TEST_F(ExecuteTest, UnknownExecutableStopsWithServiceCodeOne) {
  serviceConfig c = Config();
  c.ownExe = [] { return base::Result<std::string>(base::Fail(base::Error::New("no /proc"))); };
  handler h(std::move(c));
  base::Queue<serviceRequest> requests(kRequestQueueCap);
  base::Queue<serviceStatus> status(16);
  EXPECT_EQ(h.Execute(requests, status), (serviceExit{true, 1}));
  EXPECT_THAT(Lines("locate own executable"),
              ElementsAre(HasSubstr(R"("level":"error","msg":"locate own executable",)"
                                    R"("err":"no /proc")")));
}

TEST_F(ExecuteTest, EndedRequestQueueEndsTheBodyWithoutStopPending) {
  handler h(Config());
  base::Queue<serviceRequest> requests(kRequestQueueCap);
  base::Queue<serviceStatus> status(16);
  requests.Close();
  EXPECT_EQ(h.Execute(requests, status), (serviceExit{false, 0}));
  std::vector<uint32_t> states;
  while (auto s = status.TryRecv()) states.push_back(s->State);
  EXPECT_THAT(states, ElementsAre(kStateStartPending, kStateRunning));
}

TEST_F(ExecuteTest, DispatcherReportsStatesInOrderAndExitsWithTheBodysCode) {
  {
    dispatcher d;
    handler h(Config());
    std::vector<uint32_t> reported;
    d.relay(serviceRequest{kControlShutdown, {}});
    EXPECT_EQ(d.run(h,
                    [&](const serviceStatus& s) {
                      reported.push_back(s.State);
                      return base::Error();
                    }),
              0);
    EXPECT_THAT(reported, ElementsAre(kStateStartPending, kStateRunning, kStateStopPending));
  }
  {
    serviceConfig c = Config();
    c.ownExe = [] { return base::Result<std::string>(base::Fail(base::Error::New("no /proc"))); };
    dispatcher d;
    handler h(std::move(c));
    EXPECT_EQ(d.run(h, [](const serviceStatus&) { return base::Error(); }), 1);
  }
}

TEST_F(ExecuteTest, FailedReportStopsTheServiceWithCodeOne) {
  dispatcher d;
  handler h(Config());
  int calls = 0;
  // RUNNING cannot be reported: the body ends although nobody asked it to stop.
  EXPECT_EQ(d.run(h,
                  [&](const serviceStatus& s) {
                    ++calls;
                    return s.State == kStateRunning ? base::Error::New("notify: gone")
                                                    : base::Error();
                  }),
            1);
  EXPECT_EQ(calls, 2);
}

TEST_F(ExecuteTest, RelayWaitsForRoomAndGivesUpOnceTheServiceHasStopped) {
  serviceConfig c = Config();
  c.ownExe = [] { return base::Result<std::string>(base::Fail(base::Error::New("no /proc"))); };
  dispatcher d;
  for (size_t i = 0; i < kRequestQueueCap; ++i) d.relay(requestOf(kSessionLock, "2", true));
  std::atomic<bool> relayed = false;
  base::TaskGroup g;
  g.Go([&](const base::Context&) {
    d.relay(serviceRequest{kControlStop, {}});
    relayed = true;
    return base::Error();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(relayed);  // the queue is full
  handler h(std::move(c));
  EXPECT_EQ(d.run(h, [](const serviceStatus&) { return base::Error(); }), 1);
  EXPECT_OK(g.Wait());
  EXPECT_TRUE(relayed);
}

}  // namespace
}  // namespace kestrova::service
