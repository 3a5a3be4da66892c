#include "platform/sessions/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>

#include "platform/sessions/file.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"
#include "testing/test_clock.h"

namespace kestrova::sessions {
namespace {

using CT = ChangeType;

TEST(Diff, ReportsLogonsLogoffsConsoleSwitchesAndLocks) {
  struct Case {
    const char* name;
    State before, after;
    std::vector<Change> want;
  };
  const std::vector<Case> cases = {
      {"nothing", {"2", {{"2", false}}}, {"2", {{"2", false}}}, {}},
      {"logon in another session",
       {"2", {{"2", false}}},
       {"2", {{"2", false}, {"3", false}}},
       {{CT::kLogon, "3", true}}},
      {"fast user switch",
       {"2", {{"2", false}}},
       {"3", {{"2", false}, {"3", false}}},
       {{CT::kLogon, "3", true},
        {CT::kConsoleDisconnect, "2", true},
        {CT::kConsoleConnect, "3", true}}},
      {"console user logs off",
       {"2", {{"2", false}, {"c1", false}}},
       {"c1", {{"c1", false}}},
       {{CT::kLogoff, "2", true},
        {CT::kConsoleDisconnect, "2", true},
        {CT::kConsoleConnect, "c1", true}}},
      {"console goes away",
       {"2", {{"2", false}}},
       {std::nullopt, {{"2", false}}},
       {{CT::kConsoleDisconnect, "2", true}}},
      {"console appears",
       {std::nullopt, {}},
       {"2", {{"2", false}}},
       {{CT::kLogon, "2", true}, {CT::kConsoleConnect, "2", true}}},
      {"lock and unlock",
       {"2", {{"2", false}, {"3", true}}},
       {"2", {{"2", true}, {"3", false}}},
       {{CT::kLock, "2", true}, {CT::kUnlock, "3", true}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Diff(c.before, c.after), c.want) << c.name;
  }
}

// Hands out scripted readings, the last one again and again.
class Script final : public StateSource {
 public:
  explicit Script(std::deque<base::Result<State>> r) : r_(std::move(r)) {}
  base::Result<State> ReadState() override {
    ++reads;
    auto v = r_.front();
    if (r_.size() > 1) r_.pop_front();
    return v;
  }
  std::atomic<int> reads{0};

 private:
  std::deque<base::Result<State>> r_;
};

TEST(Watch, ReportsDifferencesAndOneUnknownChangePerFailure) {
  const base::Error down = base::Error::New("logind down");
  const State a{"2", {{"2", false}}};
  const State b{"2", {{"2", true}}};
  Script src({base::Fail(down), a, a, base::Fail(down), base::Fail(down), b, b});
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<Change> got;
  testing::RunDriven(
      clock, base::seconds(1),
      [&, &ctx = ctx, &cancel = cancel] {
        Watch(ctx, src, clock, base::seconds(1), [&](const Change& c) { got.push_back(c); });
        return 0;
      },
      nullptr,
      [&](base::Duration) {
        if (src.reads >= 7) cancel();
      });
  EXPECT_EQ(got, (std::vector<Change>{{CT::kConsoleConnect, "", false}, {CT::kLock, "2", true}}));
}

TEST(FileSource, ReadsStateWithLocks) {
  testing::TempDir dir;
  auto path = dir / "sessions.json";
  std::ofstream(path) << R"({"active": "2",
    "sessions": [{"id": "2", "uid": 1000, "class": "user", "locked": true},
                 {"id": "c1", "uid": 990, "class": "greeter"}]})";
  FileSource src(path);
  EXPECT_THAT(src.ReadState(), testing::HoldsValue(State{"2", {{"2", true}, {"c1", false}}}));
  std::ofstream(path, std::ios::trunc)
      << R"({"sessions": [{"id": "2", "uid": 1000, "class": "user", "locked": 1}]})";
  EXPECT_FALSE(src.ReadState().has_value());
}

}  // namespace
}  // namespace kestrova::sessions
