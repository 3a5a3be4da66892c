#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/audit/events.h"
#include "base/task.h"
#include "desktop/host/securedesktop.h"
#include "kep/b64u.h"
#include "kep/codes.h"
#include "testing/error_matchers.h"

namespace kestrova::host {
namespace {

const base::Error ErrDisk = base::Error::New("disk full");

session::Info sessionInfo(uint8_t n, bool control) {
  session::Info in;
  in.SID.fill(n);
  in.PeerID = "12345678" + std::to_string(n);
  in.Granted = {kep::CapScreenView};
  if (control) in.Granted.push_back(kep::CapInputControl);
  return in;
}

std::string sidText(uint8_t n) { return kep::EncodeB64u(sessionInfo(n, false).SID); }

// ---- Episodes

class EpisodeTest : public ::testing::Test {
 protected:
  base::FakeClock clock;
  std::vector<bool> applied;
  secureEpisode ep{[this](bool v) { applied.push_back(v); }, clock};
};

TEST_F(EpisodeTest, AnAnswerShortlyBeforeEnteringCounts) {
  struct Case {
    const char* name;
    std::optional<base::Duration> before;
    bool wantPending;
  };
  const Case cases[] = {
      {"1 s before", base::seconds(1), false},
      {"exactly 2 s before", base::seconds(2), false},
      {"3 s before", base::seconds(3), true},
      {"no answer", std::nullopt, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    applied.clear();
    if (tc.before) {
      ep.answered("approve");
      clock.Advance(*tc.before);
    }
    ep.enter();
    EXPECT_EQ(ep.pending(), tc.wantPending);
    EXPECT_EQ(applied, std::vector<bool>{tc.wantPending});
    EXPECT_EQ(ep.leave(), tc.wantPending ? "" : "approve");
  }
}

TEST_F(EpisodeTest, ARefusalOrTimeOutDescribesTheEpisode) {
  struct Case {
    std::vector<std::string> answers;
    std::string want;
  };
  const Case cases[] = {
      {{"approve", "deny"}, "deny"},
      {{"deny", "approve"}, "deny"},
      {{"timeout", "approve"}, "timeout"},
      {{"approve", "approve"}, "approve"},
      {{}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    applied.clear();
    ep.enter();
    for (const std::string& a : tc.answers) ep.answered(a);
    EXPECT_EQ(ep.leave(), tc.want);
    // Suspended once on entering and lifted once, by the first answer or by leaving.
    EXPECT_EQ(applied, (std::vector<bool>{true, false}));
  }
}

TEST_F(EpisodeTest, ExpiryOnlySuspendsAnAnsweredEpisode) {
  ep.enter();
  ep.expired();  // still pending: nothing
  EXPECT_EQ(applied, std::vector<bool>{true});
  ep.answered("approve");
  ep.expired();
  EXPECT_TRUE(ep.pending());
  EXPECT_EQ(applied, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(ep.leave(), "approve");
  EXPECT_EQ(applied.back(), false);
  // Outside an episode expiry does nothing.
  ep.expired();
  EXPECT_EQ(applied.size(), 4u);
}

TEST_F(EpisodeTest, LeavingForgetsAnEarlyAnswer) {
  ep.answered("approve");
  EXPECT_EQ(ep.leave(), "");
  ep.enter();
  EXPECT_TRUE(ep.pending());
}

// ---- Audit

// An audit writer that records "sid peer state" lines, can be held at its next write and can
// fail the records of one session.
class fakeWriter final : public session::AuditWriter {
 public:
  base::Error Write(const base::Context& ctx, const audit::Subject& subject,
                    const audit::Event& event) override {
    std::unique_lock l(mu);
    ++writes;
    cv.notify_all();
    cv.wait(l, [&] { return !hold || ctx.Done(); });
    const auto& ev = dynamic_cast<const audit::DesktopSecure&>(event);
    EXPECT_EQ(ev.EventName(), "desktop.secure");
    if (subject.SID.value == failSID) return ErrDisk;
    lines.push_back(subject.SID.value + " " + subject.PeerID.value + " " + ev.State.value);
    cv.notify_all();
    return {};
  }

  void release() {
    std::lock_guard l(mu);
    hold = false;
    cv.notify_all();
  }
  // Waits (real time, bounded) for a condition on the writer.
  bool waitFor(const std::function<bool()>& pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), pred);
  }
  std::vector<std::string> got() {
    std::lock_guard l(mu);
    return lines;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int writes = 0;
  std::string failSID;
  std::vector<std::string> lines;
};

class AuditTest : public ::testing::Test {
 protected:
  AuditTest() {
    sessions = [this] {
      std::lock_guard l(mu);
      return list;
    };
  }
  ~AuditTest() override {
    writer.release();
    group.Cancel();
    EXPECT_OK(group.Wait());
  }
  void run() {
    group.Go([this](const base::Context& ctx) { return audit.run(ctx); });
  }
  std::vector<std::string> ended() {
    std::lock_guard l(mu);
    return endedSIDs;
  }
  std::string line(uint8_t n, const char* state) {
    return sidText(n) + " " + sessionInfo(n, false).PeerID + " " + state;
  }

  base::FakeClock clock;
  std::mutex mu;
  std::vector<session::Info> list;
  std::vector<std::string> endedSIDs;
  SecureSessionsFunc sessions;
  fakeWriter writer;
  secureAudit audit{writer,
                    [this](const kep::SessionID& sid) {
                      std::lock_guard l(mu);
                      endedSIDs.push_back(kep::EncodeB64u(sid));
                    },
                    base::Logger(), clock};
  base::TaskGroup group;
};

TEST_F(AuditTest, RecordsEveryStepForTheControllingSessions) {
  list = {sessionInfo(1, true), sessionInfo(2, false)};
  run();
  audit.switched(true, sessions);
  list.push_back(sessionInfo(3, true));  // joined mid-episode: not in this episode's records
  audit.answered("approve", sessions);
  audit.answered("pending", sessions);  // not an answer to record
  audit.answered("deny", sessions);
  audit.switched(false, sessions);
  ASSERT_TRUE(writer.waitFor([&] { return writer.lines.size() == 4; }));
  EXPECT_EQ(writer.got(), (std::vector<std::string>{line(1, "enter"), line(1, "approve"),
                                                    line(1, "deny"), line(1, "leave")}));
}

TEST_F(AuditTest, WithoutControllingSessionsAnswersAuditThoseOfTheMoment) {
  list = {sessionInfo(2, false)};
  run();
  audit.switched(true, sessions);  // nobody controls: no record
  audit.answered("timeout", sessions);
  list = {sessionInfo(2, false), sessionInfo(4, true)};
  audit.answered("approve", sessions);
  audit.switched(false, sessions);  // nobody entered: no record
  ASSERT_TRUE(writer.waitFor([&] { return writer.lines.size() == 1; }));
  // Nothing else arrives: an enter for session 4 now is written after anything queued before.
  audit.switched(true, sessions);
  ASSERT_TRUE(writer.waitFor([&] { return writer.lines.size() == 2; }));
  EXPECT_EQ(writer.got(), (std::vector<std::string>{line(4, "approve"), line(4, "enter")}));
}

TEST_F(AuditTest, FullQueueEndsTheSessionsOfTheBatch) {
  list = {sessionInfo(1, true), sessionInfo(2, true)};
  writer.hold = true;
  run();
  audit.switched(true, sessions);
  // The writer holds the first batch; the queue then takes exactly 64 more.
  ASSERT_TRUE(writer.waitFor([&] { return writer.writes == 1; }));
  for (size_t i = 0; i < kSecureAuditQueueCap; ++i) audit.answered("approve", sessions);
  EXPECT_TRUE(ended().empty());
  audit.answered("deny", sessions);
  EXPECT_EQ(ended(), (std::vector<std::string>{sidText(1), sidText(2)}));
}

TEST_F(AuditTest, FailedWriteEndsThatSession) {
  list = {sessionInfo(1, true), sessionInfo(2, true)};
  writer.failSID = sidText(1);
  run();
  audit.switched(true, sessions);
  ASSERT_TRUE(writer.waitFor([&] { return writer.lines.size() == 1; }));
  EXPECT_EQ(writer.got(), std::vector<std::string>{line(2, "enter")});
  EXPECT_EQ(ended(), std::vector<std::string>{sidText(1)});
}

// ---- Panel

class PanelTest : public ::testing::Test {
 protected:
  base::FakeClock clock;
  std::atomic<int> emits{0};
  securePanel panel{[this] { ++emits; }, clock};
};

TEST_F(PanelTest, OnlyAChangeOfTheIndicationEmits) {
  panel.setSecureDesktop(false);
  EXPECT_EQ(emits.load(), 0);
  panel.setSecureDesktop(true);
  panel.setSecureDesktop(true);
  EXPECT_EQ(emits.load(), 1);
  EXPECT_TRUE(panel.State().Secure);
  panel.setSecureDesktop(false);
  EXPECT_EQ(emits.load(), 2);
}

TEST_F(PanelTest, ANewerAnswerGetsItsOwnEightSeconds) {
  panel.showSecureAnswer("approve");
  EXPECT_EQ(emits.load(), 1);
  EXPECT_EQ(panel.State().Answer, "approve");
  clock.Advance(base::seconds(5));
  panel.showSecureAnswer("deny");
  EXPECT_EQ(emits.load(), 2);
  EXPECT_EQ(panel.State().Answer, "deny");
  EXPECT_EQ(panel.State().Seq, 2u);

  clock.Advance(base::seconds(3));  // the first answer's time is up
  EXPECT_EQ(panel.State().Answer, "deny");
  EXPECT_EQ(emits.load(), 2);
  clock.Advance(base::milliseconds(4999));
  EXPECT_EQ(panel.State().Answer, "deny");
  clock.Advance(base::milliseconds(1));
  EXPECT_EQ(panel.State().Answer, "");
  EXPECT_EQ(emits.load(), 3);
  clock.Advance(base::seconds(20));
  EXPECT_EQ(emits.load(), 3);
}

TEST(SecurePanel, DestroyedPanelEmitsNothingMore) {
  base::FakeClock clock;
  std::atomic<int> emits{0};
  {
    securePanel panel([&] { ++emits; }, clock);
    panel.showSecureAnswer("deny");
  }
  clock.Advance(base::seconds(10));
  EXPECT_EQ(emits.load(), 1);
}

// ---- The controller's callbacks together

class HooksTest : public AuditTest {
 protected:
  HooksTest() {
    hooks.episode = &episode;
    hooks.audit = &audit;
    hooks.panel = &panel;
    hooks.sessions = sessions;
  }
  std::vector<bool> applied;
  secureEpisode episode{[this](bool v) { applied.push_back(v); }, clock};
  std::atomic<int> emits{0};
  securePanel panel{[this] { ++emits; }, clock};
  SecureHooks hooks;
};

TEST_F(HooksTest, AnEpisodeFromEntryToExit) {
  list = {sessionInfo(1, true)};
  run();
  onSecureDesktop(hooks, true);
  EXPECT_EQ(applied, std::vector<bool>{true});
  EXPECT_TRUE(panel.State().Secure);
  onSecureAnswer(hooks, "approve");
  onSecureAnswer(hooks, "pending");  // ignored
  onSecureAnswer(hooks, "expire");   // asks again: suspended, not audited
  onSecureAnswer(hooks, "deny");
  EXPECT_EQ(applied, (std::vector<bool>{true, false, true, false}));
  onSecureDesktop(hooks, false);
  EXPECT_FALSE(panel.State().Secure);
  EXPECT_EQ(panel.State().Answer, "deny");
  ASSERT_TRUE(writer.waitFor([&] { return writer.lines.size() == 4; }));
  EXPECT_EQ(writer.got(), (std::vector<std::string>{line(1, "enter"), line(1, "approve"),
                                                    line(1, "deny"), line(1, "leave")}));

  // Leaving without an answer shows none.
  const uint64_t seq = panel.State().Seq;
  onSecureDesktop(hooks, true);
  onSecureDesktop(hooks, false);
  EXPECT_EQ(panel.State().Seq, seq);
}

TEST_F(HooksTest, TheLastSessionEndingClearsAPendingApproval) {
  list = {sessionInfo(1, true), sessionInfo(2, true)};
  onSecureDesktop(hooks, true);
  session::Event ev;
  ev.Kind = session::EventEnded;
  ev.SID = sidText(1);
  endSecureEpisodeWithTheLastSession(hooks, ev);  // session 2 is still there
  EXPECT_TRUE(episode.pending());
  list = {sessionInfo(1, true)};
  ev.Kind = session::EventActive;
  endSecureEpisodeWithTheLastSession(hooks, ev);  // not an end
  EXPECT_TRUE(episode.pending());
  ev.Kind = session::EventEnded;
  endSecureEpisodeWithTheLastSession(hooks, ev);
  EXPECT_FALSE(episode.pending());
  EXPECT_EQ(applied, (std::vector<bool>{true, false}));
}

// ---- watchAnswers

TEST(WatchAnswers, DeliversEachTextUntilCancelled) {
  base::Queue<std::string> q(16);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  base::TaskGroup g;
  g.Go([&](const base::Context& ctx) -> base::Error {
    watchAnswers(ctx, &q, [&](const std::string& s) {
      if (s == "bad") throw std::runtime_error("handler");
      std::lock_guard l(mu);
      got.push_back(s);
      cv.notify_all();
    });
    return {};
  });
  EXPECT_TRUE(q.TrySend("approve"));
  EXPECT_TRUE(q.TrySend("bad"));
  EXPECT_TRUE(q.TrySend("deny"));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return got.size() == 2; }));
    EXPECT_EQ(got, (std::vector<std::string>{"approve", "deny"}));
  }
  g.Cancel();
  EXPECT_OK(g.Wait());

  // Without a queue it only waits for the end.
  base::TaskGroup idle;
  idle.Go([](const base::Context& ctx) -> base::Error {
    watchAnswers(ctx, nullptr, [](const std::string&) { ADD_FAILURE(); });
    return {};
  });
  idle.Cancel();
  EXPECT_OK(idle.Wait());
}

}  // namespace
}  // namespace kestrova::host
