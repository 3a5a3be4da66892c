#include "desktop/host/netpolicy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "desktop/host/netpolicy_fake_test.h"
#include "testing/error_matchers.h"
#include "testing/test_clock.h"

namespace kestrova::host {
namespace {

using testfakes::FakeNetworkStore;
using testfakes::RecordingAudit;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

netprefs::Prefs P(bool paused, bool relay, std::string mode = "none", std::string url = "") {
  netprefs::Prefs p;
  p.paused_incoming = paused;
  p.force_turn = relay;
  p.proxy_mode = std::move(mode);
  p.proxy_url = std::move(url);
  return p;
}

enum class Lock { kAbsent, kOff, kOn, kThrows };

std::function<bool()> LockOf(Lock l) {
  switch (l) {
    case Lock::kAbsent:
      return {};
    case Lock::kOff:
      return [] { return false; };
    case Lock::kOn:
      return [] { return true; };
    case Lock::kThrows:
      return []() -> bool { throw std::runtime_error("engine gone"); };
  }
  return {};
}

struct Case {
  const char* name;
  netprefs::Prefs cur;
  netprefs::Prefs next;
  Lock lock;
  // Empty: the change is stored.
  std::string error;
  std::vector<std::string> records;
};

TEST(NetworkPolicyTest, RefusesWeakeningWhileLockedAndAuditsEveryChange) {
  const std::string locked = ErrNetworkLocked.Text();
  const std::vector<Case> cases = {
      {"resume while locked",
       P(true, false),
       P(false, false),
       Lock::kOn,
       locked + ": [network.paused_incoming]",
       {"settings.change_denied network.paused_incoming user"}},
      {"relaying and proxy mode weakened together",
       P(false, true, "none"),
       P(false, false, "system"),
       Lock::kOn,
       locked + ": [network.force_turn network.proxy]",
       {"settings.change_denied network.force_turn user",
        "settings.change_denied network.proxy user"}},
      {"all three weakened",
       P(true, true, "system"),
       P(false, false, "none"),
       Lock::kOn,
       locked + ": [network.paused_incoming network.force_turn network.proxy]",
       {"settings.change_denied network.paused_incoming user",
        "settings.change_denied network.force_turn user",
        "settings.change_denied network.proxy user"}},
      {"custom address changed while locked",
       P(false, false, "custom", "http://a.example:8080/"),
       P(false, false, "custom", "http://b.example:8080/"),
       Lock::kOn,
       locked + ": [network.proxy]",
       {"settings.change_denied network.proxy user"}},
      {"a lock that throws counts as locked",
       P(true, false),
       P(false, false),
       Lock::kThrows,
       locked + ": [network.paused_incoming]",
       {"settings.change_denied network.paused_incoming user"}},
      {"pausing while locked",
       P(false, false),
       P(true, false),
       Lock::kOn,
       "",
       {"settings.change network.paused_incoming user"}},
      {"forcing relays while locked",
       P(false, false),
       P(false, true),
       Lock::kOn,
       "",
       {"settings.change network.force_turn user"}},
      {"none to custom",
       P(false, false, "none"),
       P(false, false, "custom", "http://p.example:3128/"),
       Lock::kOff,
       "",
       {"settings.change network.proxy user"}},
      {"unchanged", P(true, true, "system"), P(true, true, "system"), Lock::kOn, "", {}},
      {"address changed while not custom",
       P(false, false, "system", "http://a.example:1/"),
       P(false, false, "system", "http://b.example:2/"),
       Lock::kOn,
       "",
       {}},
      {"no lock refuses nothing",
       P(true, true, "system"),
       P(false, false, "none"),
       Lock::kAbsent,
       "",
       {"settings.change network.paused_incoming user", "settings.change network.force_turn user",
        "settings.change network.proxy user"}},
      {"lock off refuses nothing",
       P(true, false),
       P(false, false),
       Lock::kOff,
       "",
       {"settings.change network.paused_incoming user"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNetworkStore store(c.cur);
    RecordingAudit audit;
    NetworkPolicy policy{.Store = &store, .Locked = LockOf(c.lock), .Audit = &audit};
    auto [got, err] = policy.Apply(c.next, "user");
    if (c.error.empty()) {
      EXPECT_OK(err);
      EXPECT_EQ(got, c.next);
      EXPECT_EQ(store.Get(), c.next);
      EXPECT_EQ(store.updates, 1);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.error);
      EXPECT_THAT(err, testing::IsError(ErrNetworkLocked));
      EXPECT_EQ(got, c.cur);
      EXPECT_EQ(store.Get(), c.cur);
      EXPECT_EQ(store.updates, 0) << "a refused change must not reach the store";
    }
    EXPECT_EQ(audit.Lines(), c.records);
  }
}

TEST(NetworkPolicyTest, StoreRefusalsAreReturnedAsTheyAreAndNotAudited) {
  const base::Error diskFull = base::Error::New("disk full");
  struct StoreCase {
    const char* name;
    netprefs::Prefs next;
    base::Error fail;
    base::Error want;
  };
  const std::vector<StoreCase> cases = {
      {"custom without an address", P(false, false, "custom"), {}, netprefs::ErrInvalid},
      {"unknown mode", P(false, false, "auto"), {}, netprefs::ErrInvalid},
      {"write failure", P(true, false), diskFull, diskFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNetworkStore store(P(false, true));
    store.fail = c.fail;
    RecordingAudit audit;
    NetworkPolicy policy{.Store = &store, .Locked = LockOf(Lock::kOff), .Audit = &audit};
    auto [got, err] = policy.Apply(c.next, "user");
    EXPECT_THAT(err, testing::IsError(c.want));
    EXPECT_EQ(got, P(false, true));
    EXPECT_THAT(audit.Lines(), IsEmpty());
  }
}

TEST(NetworkPolicyTest, WithoutAuditWriterChangesAreStillStored) {
  FakeNetworkStore store(P(true, false));
  NetworkPolicy policy{.Store = &store};
  auto [got, err] = policy.Apply(P(false, false), "user");
  EXPECT_OK(err);
  EXPECT_EQ(store.Get(), P(false, false));
}

TEST(NetworkPolicyTest, FailedAuditWriteIsLoggedAndKeepsTheChange) {
  FakeNetworkStore store(P(false, false));
  RecordingAudit audit;
  audit.fail = base::Error::New("audit log: full");
  auto sink = std::make_shared<base::MemorySink>();
  NetworkPolicy policy{.Store = &store, .Audit = &audit, .Log = base::Logger(sink)};
  auto [got, err] = policy.Apply(P(true, false), "user");
  EXPECT_OK(err);
  EXPECT_EQ(store.Get(), P(true, false));
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_THAT(
      sink->Lines()[0],
      HasSubstr(
          R"("level":"error","msg":"network preferences: audit record","event":"settings.change","err":"audit log: full")"));
}

// Apply may run on the interface's thread: an audit write that never comes back must not hold
// it for longer than the bound, and the change stays stored.
TEST(NetworkPolicyTest, StalledAuditWriteIsGivenUpAfterTenSeconds) {
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "refusal record" : "change record");
    base::FakeClock clock;
    FakeNetworkStore store(P(true, false));
    RecordingAudit audit;
    audit.stall = true;
    auto sink = std::make_shared<base::MemorySink>();
    NetworkPolicy policy{.Store = &store,
                         .Locked = LockOf(locked ? Lock::kOn : Lock::kOff),
                         .Audit = &audit,
                         .Log = base::Logger(sink),
                         .Clock = &clock};
    base::Duration elapsed{};
    auto [got, err] = testing::RunDriven(
        clock, base::seconds(1), [&] { return policy.Apply(P(false, false), "user"); }, &elapsed);
    EXPECT_EQ(elapsed, base::seconds(10));
    if (locked) {
      EXPECT_THAT(err, testing::IsError(ErrNetworkLocked));
      EXPECT_EQ(store.Get(), P(true, false));
    } else {
      EXPECT_OK(err);
      EXPECT_EQ(store.Get(), P(false, false));
    }
    ASSERT_EQ(sink->Lines().size(), 1u);
    EXPECT_THAT(sink->Lines()[0], HasSubstr(R"("msg":"network preferences: audit record")"));
  }
}

}  // namespace
}  // namespace kestrova::host
