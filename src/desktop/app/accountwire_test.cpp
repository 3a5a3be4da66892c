#include "desktop/app/accountwire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "desktop/app/runtime_internal.h"
#include "desktop/app/runtime_test_util.h"
#include "identity/keystore/fake.h"
#include "kep/id.h"
#include "testing/devservice/devservice.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::app {
namespace {

using ::kestrova::testing::IsError;
using ::kestrova::testing::TempDir;

std::string validID(std::string prefix = "12345678") {
  for (char c = '0'; c <= '9'; ++c) {
    if (kep::ValidID(prefix + c)) return prefix + c;
  }
  return "";
}

// Waits (real time, bounded) for cond.
template <class F>
bool eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(WebHostCheckTest, Table) {
  struct Case {
    std::string base;
    std::string host;
    bool want;
  } cases[] = {
      {"https://api.example.com", "go.example.com", true},
      {"https://api.example.com:8443", "GO.Example.COM", true},
      {"https://api.example.com", "example.com", false},
      {"https://api.example.com", "api.example.com", false},
      {"https://api.example.com", "go.example.org", false},
      {"https://api.example.com", "go.example.com.evil", false},
      {"https://edge.example.com:443", "go.example.com", true},
      {"https://EDGE.example.com", "go.example.com", false},  // the prefix itself is exact
      {"https://www.example.com", "go.example.com", false},
      {"https://www.example.com", "go.www.example.com", false},
      {"https://edge.", "go.", false},
      {"https://edge.:443", "go.", false},
      {"https://api.", "go.", false},
      {"api.example.com", "go.example.com", true},  // no scheme: nothing to remove
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::webHostCheck(c.base)(c.host), c.want) << c.base << " " << c.host;
  }
}

TEST(AccountGuardTest, ControlAndUserCheck) {
  std::vector<std::string> asked;
  internal::accountGuard g(
      [&](std::string_view a) {
        asked.emplace_back(a);
        return a == "account_sensitive";
      },
      [](const base::Context&, std::string_view label) {
        return label == "ada@example.org" ? base::Error() : accountauth::ErrNotConfirmed;
      });
  auto ctx = base::Context::Background();
  EXPECT_THAT(g.AllowWidening(ctx, "account_sensitive"), IsError(ErrControlActive));
  EXPECT_OK(g.AllowWidening(ctx, "account_link"));
  EXPECT_THAT(asked, ::testing::ElementsAre("account_sensitive", "account_link"));
  EXPECT_OK(g.ConfirmLink(ctx, "ada@example.org"));
  EXPECT_THAT(g.ConfirmLink(ctx, "eve@example.org"), IsError(accountauth::ErrNotConfirmed));

  internal::accountGuard none(nullptr, nullptr);
  EXPECT_OK(none.AllowWidening(ctx, "account_sensitive"));
  auto err = none.ConfirmLink(ctx, "ada@example.org");
  EXPECT_THAT(err, IsError(ErrNoUserCheck));
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("no operating system user check"));
}

// ---- The history's pieces on fakes

struct Uploads {
  std::mutex mu;
  std::vector<std::string> bodies;
  std::atomic<int> profileReads{0};
  std::atomic<int> days{30};
  accounthistory::DoFunc Do() {
    return
        [this](const base::Context&, std::string_view method, std::string_view path,
               std::string_view body, std::string_view) -> base::Result<accountclient::Response> {
          if (method == "GET" && path == accounthistory::kProfilePath) {
            ++profileReads;
            return accountclient::Response{
                200, "application/json", R"({"history_days":)" + std::to_string(days.load()) + "}"};
          }
          std::lock_guard lock(mu);
          bodies.emplace_back(body);
          return accountclient::Response{200, "application/json", "{}"};
        };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return bodies.size();
  }
};

struct PageLog final : account::Emitter {
  std::function<void(std::string_view)> onEmit;
  std::vector<std::string> names;
  void Emit(std::string_view name, const account::Payload&) override {
    names.emplace_back(name);
    if (onEmit) onEmit(name);
  }
};

TEST(NewAccountHistoryTest, IncompleteOptions) {
  Uploads up;
  auto yes = [] { return true; };
  EXPECT_THAT(NewAccountHistory(nullptr, "/tmp/x", yes), IsError(ErrHistoryOptions));
  EXPECT_THAT(NewAccountHistory(up.Do(), "", yes), IsError(ErrHistoryOptions));
  EXPECT_THAT(NewAccountHistory(up.Do(), "/tmp/x", nullptr), IsError(ErrHistoryOptions));
  auto h = NewAccountHistory(up.Do(), "/tmp/x", yes, base::Logger());
  ASSERT_OK(h);
  EXPECT_EQ((*h)->Recorder->reporter().queue().Path(), "/tmp/x/history-queue.json");
}

TEST(HistoryFollowerTest, ForwardsFirstAndFollowsTheAccountState) {
  TempDir dir;
  Uploads up;
  std::atomic<bool> signedIn{true};
  auto h = NewAccountHistory(
      up.Do(), dir.path().string(), [&] { return signedIn.load(); }, base::Logger());
  ASSERT_OK(h);
  auto history = *h;
  auto page = std::make_shared<PageLog>();
  auto follower = history->FollowAccount(page);
  auto& queue = history->Recorder->reporter().queue();
  auto ctx = base::Context::Background();

  // A fresh reading, so that only an invalidation makes Send read again.
  ASSERT_TRUE(history->gate->Send(ctx));
  ASSERT_EQ(up.profileReads.load(), 1);

  // Scope "devices": no invalidation.
  follower->Emit("account:changed", account::Changed{"devices", ""});
  EXPECT_TRUE(history->gate->Send(ctx));
  EXPECT_EQ(up.profileReads.load(), 1);
  // Scope "profile": invalidated.
  follower->Emit("account:changed", account::Changed{"profile", ""});
  EXPECT_TRUE(history->gate->Send(ctx));
  EXPECT_EQ(up.profileReads.load(), 2);

  // Signed in: a Retry uploads what is queued, on a task of its own.
  accounthistory::Record r{validID(), "incoming", "view", 60000 * 1000, 5, "user", "p2p"};
  ASSERT_OK(queue.Add(r));
  follower->Emit("account:state", account::State{.available = true, .signed_in = true});
  EXPECT_TRUE(eventually([&] { return up.count() == 1; }));
  EXPECT_TRUE(eventually([&] { return queue.Len() == 0; }));
  // The follower's flush may still be looking for more: wait until it lets go of the queue (a
  // flush holds it to the end), so that the record queued next is not sent by it.
  EXPECT_EQ(history->Recorder->reporter().Flush(ctx).first, 0u);

  // Signed out: the page hears it first, then the gate is invalidated, then the queue cleared.
  ASSERT_OK(queue.Add(r));
  bool queuedWhenPageHeard = false;
  page->onEmit = [&](std::string_view) { queuedWhenPageHeard = queue.Len() == 1; };
  int readsBefore = up.profileReads.load();
  follower->Emit("account:state", account::State{.available = true, .signed_in = false});
  EXPECT_TRUE(queuedWhenPageHeard);
  EXPECT_EQ(queue.Len(), 0u);
  // Invalidated: with the user back, Send reads the profile again.
  EXPECT_TRUE(history->gate->Send(ctx));
  EXPECT_EQ(up.profileReads.load(), readsBefore + 1);
  EXPECT_THAT(page->names, ::testing::ElementsAre("account:changed", "account:changed",
                                                  "account:state", "account:state"));
}

TEST(HistoryFollowerTest, InvalidatesBeforeSignedOut) {
  // The queue's writer runs inside SignedOut: by then the gate must already be invalidated,
  // so asking it to send reads the profile again.
  Uploads up;
  auto gate = std::make_shared<accounthistory::ProfileGate>();
  gate->SignedIn = [] { return true; };
  gate->API = up.Do();
  int readsSeenBySignedOut = -1;
  TempDir dir;
  auto queue = std::make_shared<accounthistory::Queue>(
      dir / "q.json", [&](const std::filesystem::path&, std::string_view) {
        int before = up.profileReads.load();
        (void)gate->Send(base::Context::Background());
        readsSeenBySignedOut = up.profileReads.load() - before;
        return base::Error();
      });
  auto sender = std::make_shared<accounthistory::HTTPSender>();
  sender->API = up.Do();
  auto rec = std::make_shared<accounthistory::Recorder>(
      std::make_shared<accounthistory::Reporter>(queue, gate, sender), base::Logger());
  auto history = std::make_shared<AccountHistory>(rec, gate);
  ASSERT_TRUE(gate->Send(base::Context::Background()));  // fresh
  history->FollowAccount(nullptr)->Emit("account:state", account::State{});
  EXPECT_EQ(readsSeenBySignedOut, 1);
}

TEST(TransportTapsTest, HostAndViewerReports) {
  TempDir dir;
  Uploads up;
  auto h = NewAccountHistory(
      up.Do(), dir.path().string(), [] { return true; }, base::Logger());
  ASSERT_OK(h);
  auto rec = (*h)->Recorder;
  auto host = hostTransport(rec);
  auto viewer = viewerTransport(rec);

  session::Event accepted;
  accepted.Kind = session::EventAccepted;
  accepted.SID = "h1";
  accepted.RelayOnly = true;
  host(accepted);
  session::Event plainAccepted = accepted;
  plainAccepted.SID = "h2";
  plainAccepted.RelayOnly = false;
  host(plainAccepted);
  session::Event tr;
  tr.Kind = session::EventTransport;
  tr.SID = "h3";
  tr.Pair = rtc::Transport{"host", "relay", "udp"};
  host(tr);
  tr.SID = "h4";
  tr.Pair = rtc::Transport{"host", "srflx", "udp"};
  host(tr);
  session::Event noPair;
  noPair.Kind = session::EventTransport;
  noPair.SID = "h2";
  host(noPair);
  session::Event other;
  other.Kind = session::EventActive;
  other.SID = "h4";
  other.RelayOnly = true;
  host(other);
  viewer("v1", true);
  viewer("v2", false);

  std::vector<std::pair<std::string, std::string>> want = {
      {"h1", "turn"}, {"h2", "p2p"}, {"h3", "turn"}, {"h4", "p2p"}, {"v1", "turn"}, {"v2", "p2p"}};
  for (const auto& [sid, _] : want) rec->start(sid, validID(), "incoming", {});
  for (const auto& [sid, _] : want) rec->end(sid, "user", base::seconds(1));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::TaskGroup g;
  g.Go([&](const base::Context&) {
    rec->Run(ctx);
    return base::Error();
  });
  EXPECT_TRUE(eventually([&] { return up.count() >= want.size(); }));
  cancel();
  ASSERT_OK(g.Wait());
  std::lock_guard lock(up.mu);
  ASSERT_EQ(up.bodies.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_THAT(up.bodies[i], ::testing::HasSubstr("\"transport\":\"" + want[i].second + "\""))
        << want[i].first;
  }
}

// ---- Against a runtime

Config offlineConfig(const std::string& dir, std::string server) {
  Config cfg;
  cfg.DataDir = dir;
  cfg.Keystore = std::make_shared<keystore::FakeKeyStore>();
  cfg.Server = std::move(server);
  cfg.Roots = std::make_shared<net::CertPool>();
  cfg.APIRoots = std::make_shared<net::CertPool>();
  cfg.Platform = "linux";
  cfg.AppVersion = "1.2.3";
  cfg.Logger = base::Logger();
  return cfg;
}

TEST(RuntimeAccountClientConfigTest, AuthOnlyInAPIMode) {
  TempDir dir;
  auto edge = Runtime::Open(offlineConfig(dir.path().string(), "https://edge.localhost:1"));
  ASSERT_OK(edge);
  auto c = internal::runtimeAccountClientConfig(**edge);
  EXPECT_EQ(c.baseURL, "https://edge.localhost:1");
  EXPECT_FALSE(c.auth);
  EXPECT_EQ(c.transport, (*edge)->impl().edge->transport());
  EXPECT_OK(internal::newRuntimeClient(**edge));

  TempDir dir2;
  auto cfg = offlineConfig(dir2.path().string(), "https://api.localhost:1");
  auto api = Runtime::Open(cfg);
  ASSERT_OK(api);
  auto a = internal::runtimeAccountClientConfig(**api);
  ASSERT_TRUE(a.auth);
  EXPECT_EQ(a.auth->RootCAs, cfg.APIRoots);
  EXPECT_EQ(a.auth->DeviceID, (*api)->impl().dev->ID());
  EXPECT_EQ(a.transport, (*api)->impl().edge->transport());
  auto sig = a.auth->Sign(crypto::ByteView());
  ASSERT_OK(sig);
  EXPECT_EQ(sig->size(), 64u);
  // Not enrolled yet: the client and the account service are made all the same (the host is
  // wired before the first enrolment) and sign with the ID the device holds at each request.
  ASSERT_TRUE(a.auth->CurrentID);
  EXPECT_EQ(a.auth->CurrentID(), "");
  EXPECT_OK(internal::newRuntimeClient(**api));
  auto svc = NewAccountService(**api, nullptr, nullptr, nullptr, std::make_shared<PageLog>());
  ASSERT_OK(svc);
  svc->close();
  auto sink = std::make_shared<base::MemorySink>();
  auto h = newAccountHistory(
      base::Context::Background(), **api, dir2.path().string(), base::Logger(sink),
      [] { return true; }, [] { return false; });
  EXPECT_NE(h, nullptr);
}

TEST(NewAccountServiceTest, InstallsAndRemovesTheAccountFeed) {
  TempDir dir;
  auto rt = Runtime::Open(offlineConfig(dir.path().string(), "https://edge.localhost:1"));
  ASSERT_OK(rt);
  auto& r = (*rt)->impl();
  EXPECT_FALSE(r.accountFeed.load());
  EXPECT_THAT(NewAccountService(**rt, nullptr, nullptr, nullptr, nullptr),
              IsError(account::ErrIncompleteConfig));
  auto svc = NewAccountService(**rt, nullptr, nullptr, nullptr, std::make_shared<PageLog>());
  ASSERT_OK(svc);
  EXPECT_TRUE(r.accountFeed.load());
  svc->close();
  EXPECT_FALSE(r.accountFeed.load());
}

}  // namespace
}  // namespace kestrova::app
