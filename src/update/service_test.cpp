#include "update/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/task.h"
#include "platform/net/fake.h"
#include "platform/net/http.h"
#include "platform/webview/fake.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"
#include "testing/update_signer.h"
#include "update/errors.h"
#include "update/update_test_util.h"

namespace kestrova::update {
namespace {

namespace fs = std::filesystem;
using State = Service::State;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::IsError;

const std::string kServiceBase = "https://dl.test";
const base::Error ErrPort = base::Error::New("helper failed");

// A scripted applier: answers with the next scripted error (success once none is left).
class FakeApplier final : public Applier {
 public:
  base::Error Apply(const base::Context&, const std::string& dir) override {
    std::lock_guard lock(mu_);
    dirs_.push_back(dir);
    if (results_.empty()) return {};
    base::Error err = results_.front();
    results_.pop_front();
    return err;
  }
  void Script(std::vector<base::Error> results) {
    std::lock_guard lock(mu_);
    results_.assign(results.begin(), results.end());
  }
  std::vector<std::string> dirs() const {
    std::lock_guard lock(mu_);
    return dirs_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<base::Error> results_;
  std::vector<std::string> dirs_;
};

// The status and error kind of each "update:state" event.
using Step = std::pair<std::string, std::string>;

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    transport_->SetHandler([this](const base::Context&, const net::Request& req) {
      const std::string url = req.url.String();
      std::string body;
      {
        std::unique_lock lock(mu_);
        if (url == block_url_) {
          blocked_ = true;
          cv_.notify_all();
          cv_.wait(lock, [&] { return !block_url_.size(); });
        }
        auto it = files_.find(url);
        if (it == files_.end()) return base::Result<net::Response>(net::FakeResponse(404));
        body = it->second;
      }
      return base::Result<net::Response>(net::FakeResponse(200, body));
    });
    cfg_.Current = "1.0.0";
    cfg_.Base = kServiceBase;
    cfg_.Getter = std::make_shared<HTTPGetter>(std::make_shared<net::Client>(transport_));
    cfg_.Keys = {signer_.Public()};
    cfg_.DataDir = tmp_.path() / "data";
    cfg_.Applier = applier_;
    cfg_.Busy = [this] { return busy_.load(); };
    cfg_.Quit = [this] { ++quits_; };
    cfg_.Emit = [this](std::string_view event, std::string_view payload) {
      std::lock_guard lock(mu_);
      events_.emplace_back(event, payload);
    };
    cfg_.Logger = base::Logger(sink_, clock_);
    cfg_.Now = &clock_;
  }

  // Serves a signed manifest of version on channel and its program file.
  void Publish(const std::string& version, const std::string& content,
               const std::string& channel = "stable", const std::string& published = kPublished,
               const testing::UpdateSigner* signer = nullptr) {
    const std::string m =
        testutil::ManifestText(version, content, channel, kArch, published, "1.0.0");
    std::lock_guard lock(mu_);
    files_[kServiceBase + "/" + channel + "/update.json"] = m;
    files_[kServiceBase + "/" + channel + "/update.json.sig"] =
        (signer ? *signer : signer_).SignatureFile(m);
    files_[kServiceBase + "/" + version + "/kestrova"] = content;
  }
  void Serve(const std::string& path, const std::string& body) {
    std::lock_guard lock(mu_);
    files_[kServiceBase + path] = body;
  }

  std::vector<Step> Steps() {
    std::lock_guard lock(mu_);
    std::vector<Step> out;
    for (const auto& [name, payload] : events_) {
      EXPECT_EQ(name, "update:state");
      auto v = base::ParseJSON(payload);
      EXPECT_TRUE(v.has_value()) << payload;
      if (!v) continue;
      out.emplace_back(v->Find("status")->text, v->Find("error")->text);
    }
    events_.clear();
    return out;
  }
  size_t Requests() const { return transport_->Requests().size(); }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const std::string& line : sink_->Lines()) {
      auto v = base::ParseJSON(line);
      if (v) out.push_back(v->Find("msg")->text);
    }
    return out;
  }
  std::shared_ptr<Service> Make() { return NewService(cfg_); }

  static inline const std::string kPublished = "2026-01-02T15:04:05Z";
  static inline const std::string kArch = std::string(update::kArch);

  testing::TempDir tmp_;
  base::FakeClock clock_{*ParseRFC3339("2026-01-10T08:00:00Z")};
  testing::UpdateSigner signer_{7};
  std::shared_ptr<net::FakeTransport> transport_ = std::make_shared<net::FakeTransport>();
  std::shared_ptr<FakeApplier> applier_ = std::make_shared<FakeApplier>();
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  std::atomic<bool> busy_{false};
  std::atomic<int> quits_{0};
  Config cfg_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> files_;
  std::string block_url_;
  bool blocked_ = false;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(ServiceTest, CheckOfferDownloadApplyInOrder) {
  auto svc = Make();
  State s = svc->GetState();
  EXPECT_EQ(s.JSON(), R"({"current":"1.0.0","channel":"stable","status":"idle","available":"",)"
                      R"("notes_url":"","required":false,"error":"","last_check":""})");
  EXPECT_THAT(Steps(), IsEmpty());

  // Nothing published yet: a network error, with the time of the check.
  s = svc->Check();
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.error, "network");
  EXPECT_EQ(s.last_check, "2026-01-10T08:00:00Z");
  EXPECT_THAT(Steps(), ElementsAre(Step{"checking", ""}, Step{"error", "network"}));

  Publish("1.0.0", "same program");
  clock_.Advance(base::seconds(90));
  s = svc->Check();
  EXPECT_EQ(s.status, "up_to_date");
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.last_check, "2026-01-10T08:01:30Z");

  Publish("1.2.0", "new program");
  s = svc->Check();
  EXPECT_EQ(s.JSON(),
            R"({"current":"1.0.0","channel":"stable","status":"available","available":"1.2.0",)"
            R"("notes_url":"","required":false,"error":"","last_check":"2026-01-10T08:01:30Z"})");
  EXPECT_THAT(Steps(), ElementsAre(Step{"checking", ""}, Step{"up_to_date", ""},
                                   Step{"checking", ""}, Step{"available", ""}));

  auto [done, err] = svc->Update();
  ASSERT_OK(err);
  EXPECT_EQ(done.status, "applying");
  EXPECT_EQ(done.available, "1.2.0");
  EXPECT_THAT(Steps(),
              ElementsAre(Step{"downloading", ""}, Step{"ready", ""}, Step{"applying", ""}));
  const fs::path stage = cfg_.DataDir / "updates" / "1.2.0";
  EXPECT_THAT(applier_->dirs(), ElementsAre(stage.string()));
  std::ifstream in(stage / "kestrova");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new program");
  EXPECT_EQ(quits_, 1);
  EXPECT_THAT(sink_->Lines().back(),
              HasSubstr(R"("msg":"update applied, restarting","from":"1.0.0","to":"1.2.0")"));
  // The seen version was recorded for the channel.
  EXPECT_EQ(stateFile(cfg_.DataDir / "update-state.json").load().seen.at("stable"), "1.2.0");
}

TEST_F(ServiceTest, CheckFailuresKeepTheOfferAndClassify) {
  auto svc = Make();
  Publish("1.2.0", "new program");
  ASSERT_EQ(svc->Check().status, "available");
  Steps();

  const testing::UpdateSigner other(9);
  const std::string good = testutil::ManifestText("1.3.0", "x", "stable", kArch, kPublished);
  struct Case {
    std::string name;
    std::function<void()> serve;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"foreign signature", [&] { Publish("1.3.0", "x", "stable", kPublished, &other); },
       "signature"},
      {"mangled signature", [&] { Serve("/stable/update.json.sig", "AAAA\n"); }, "signature"},
      {"signed garbage",
       [&] {
         Serve("/stable/update.json", "{}");
         Serve("/stable/update.json.sig", signer_.SignatureFile("{}"));
       },
       "invalid"},
      {"another channel's manifest",
       [&] {
         const std::string m = testutil::ManifestText("1.3.0", "x", "alpha", kArch, kPublished);
         Serve("/stable/update.json", m);
         Serve("/stable/update.json.sig", signer_.SignatureFile(m));
       },
       "invalid"},
      {"no file for this platform",
       [&] {
         const std::string m = testutil::ManifestText("1.3.0", "x", "stable", "mips", kPublished);
         Serve("/stable/update.json", m);
         Serve("/stable/update.json.sig", signer_.SignatureFile(m));
       },
       "invalid"},
      {"signature missing", [&] { Serve("/stable/update.json.sig", ""); }, "signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish("1.2.0", "new program");
    c.serve();
    State s = svc->Check();
    EXPECT_EQ(s.status, "error");
    EXPECT_EQ(s.error, c.kind);
    EXPECT_EQ(s.available, "1.2.0");  // the previous offer stays shown and kept
    EXPECT_THAT(Steps(), ElementsAre(Step{"checking", ""}, Step{"error", c.kind}));
  }
  EXPECT_THAT(Messages(), ::testing::Each(std::string("update check")));
  // An older manifest than one already seen is refused as invalid.
  Publish("1.1.0", "older");
  EXPECT_EQ(svc->Check().error, "invalid");
  // The offer survived every failed check.
  Publish("1.2.0", "new program");
  auto [s, err] = svc->Update();
  EXPECT_OK(err);
}

TEST_F(ServiceTest, DisabledVariantsLogOnceAndDoNothing) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string fields;
  };
  const std::vector<Case> cases = {
      {"development version", [](Config& c) { c.Current = "0.0.0"; },
       R"("version_ok":false,"keys":1,"base_ok":true)"},
      {"development pre-release", [](Config& c) { c.Current = "0.0.0-dev"; },
       R"("version_ok":false,"keys":1,"base_ok":true)"},
      {"unparsable version", [](Config& c) { c.Current = "v1"; },
       R"("version_ok":false,"keys":1,"base_ok":true)"},
      {"no keys", [](Config& c) { c.Keys.clear(); },
       R"("version_ok":true,"keys":0,"base_ok":true)"},
      {"plain http base", [](Config& c) { c.Base = "http://dl.test"; },
       R"("version_ok":true,"keys":1,"base_ok":false)"},
      {"base with a path", [](Config& c) { c.Base = "https://dl.test/x"; },
       R"("version_ok":true,"keys":1,"base_ok":false)"},
      {"no getter", [](Config& c) { c.Getter = nullptr; },
       R"("version_ok":true,"keys":1,"base_ok":true)"},
  };
  Publish("1.2.0", "new program");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = cfg_;
    c.change(cfg);
    auto sink = std::make_shared<base::MemorySink>();
    cfg.Logger = base::Logger(sink, clock_);
    auto svc = NewService(cfg);
    EXPECT_FALSE(svc->enabled());
    const State before = svc->GetState();
    EXPECT_EQ(before.status, "disabled");
    EXPECT_EQ(svc->Check(), before);
    EXPECT_EQ(svc->Check(), before);
    auto [s, err] = svc->Update();
    EXPECT_EQ(err, ErrNoOffer);
    EXPECT_EQ(err.Text(), "update: no update is offered");
    EXPECT_EQ(s, before);
    ASSERT_EQ(sink->Lines().size(), 1u);
    EXPECT_THAT(sink->Lines()[0],
                HasSubstr(R"("level":"info","msg":"updates disabled",)" + c.fields));
  }
  EXPECT_EQ(Requests(), 0u);
  EXPECT_THAT(Steps(), IsEmpty());
  EXPECT_THAT(applier_->dirs(), IsEmpty());
}

TEST_F(ServiceTest, SetChannel) {
  auto svc = Make();
  Publish("1.2.0", "new program");
  ASSERT_EQ(svc->Check().status, "available");
  Steps();

  // Not a selectable channel: nothing changes and nothing is sent.
  const State before = svc->GetState();
  auto [s1, bad] = svc->SetChannel("beta");
  EXPECT_EQ(bad.Text(), R"(update: channel "beta")");
  EXPECT_EQ(s1, before);
  EXPECT_THAT(Steps(), IsEmpty());

  Publish("1.3.0-alpha.1", "alpha program", "alpha");
  auto [s2, err] = svc->SetChannel("alpha");
  ASSERT_OK(err);
  EXPECT_EQ(s2.channel, "alpha");
  EXPECT_EQ(s2.status, "available");
  EXPECT_EQ(s2.available, "1.3.0-alpha.1");
  EXPECT_THAT(Steps(), ElementsAre(Step{"idle", ""}, Step{"checking", ""}, Step{"available", ""}));
  EXPECT_EQ(transport_->Requests().back().url.String(), kServiceBase + "/alpha/update.json.sig");
  // Stored: the next run follows it.
  EXPECT_EQ(Make()->GetState().channel, "alpha");

  // Back to stable forgets the alpha offer (and a failed check keeps nothing from it).
  {
    std::lock_guard lock(mu_);
    files_.clear();
  }
  auto [s3, err3] = svc->SetChannel("stable");
  ASSERT_OK(err3);
  EXPECT_EQ(s3.status, "error");
  EXPECT_EQ(s3.available, "");
  EXPECT_EQ(svc->Update().second, ErrNoOffer);

  // A channel that cannot be stored aborts before anything changes.
  Config broken = cfg_;
  std::ofstream(tmp_.path() / "file") << "x";
  broken.DataDir = tmp_.path() / "file" / "data";
  auto b = NewService(broken);
  Steps();
  const State old = b->GetState();
  auto [s4, err4] = b->SetChannel("alpha");
  EXPECT_THAT(err4.Text(), HasSubstr("update: create the state directory: "));
  EXPECT_EQ(s4, old);
  EXPECT_THAT(Steps(), IsEmpty());

  // A disabled service stores and shows the channel and stays disabled.
  Config off = cfg_;
  off.Keys.clear();
  off.DataDir = tmp_.path() / "off";
  auto d = NewService(off);
  auto [s5, err5] = d->SetChannel("alpha");
  ASSERT_OK(err5);
  EXPECT_EQ(s5.channel, "alpha");
  EXPECT_EQ(s5.status, "disabled");
  EXPECT_EQ(NewService(off)->GetState().channel, "alpha");
}

TEST_F(ServiceTest, DefaultChannelFollowsTheRunningVersion) {
  cfg_.Current = "1.0.0-rc.1";
  EXPECT_EQ(Make()->GetState().channel, "alpha");
  cfg_.Current = "1.0.0";
  EXPECT_EQ(Make()->GetState().channel, "stable");
}

TEST_F(ServiceTest, UpdateWhileBusyStagesOnceAndWaits) {
  auto svc = Make();
  auto [none, noOffer] = svc->Update();
  EXPECT_EQ(noOffer, ErrNoOffer);
  EXPECT_THAT(Steps(), IsEmpty());

  Publish("1.2.0", "new program");
  svc->Check();
  Steps();
  busy_ = true;
  auto [s, err] = svc->Update();
  EXPECT_EQ(err, ErrSessionActive);
  EXPECT_EQ(err.Text(), "update: a session is active");
  EXPECT_EQ(s.status, "ready");
  EXPECT_EQ(s.error, "busy");
  EXPECT_THAT(Steps(),
              ElementsAre(Step{"downloading", ""}, Step{"ready", ""}, Step{"ready", "busy"}));
  const size_t fetched = Requests();

  // The next try goes straight to the busy test.
  EXPECT_EQ(svc->Update().second, ErrSessionActive);
  EXPECT_THAT(Steps(), ElementsAre(Step{"ready", "busy"}));
  EXPECT_EQ(Requests(), fetched);

  // A check that finds the staged version answers "ready", not "available".
  EXPECT_EQ(svc->Check().status, "ready");
  busy_ = false;
  ASSERT_OK(svc->Update().second);
  EXPECT_EQ(Requests(), fetched + 2);  // only the check's two requests
  EXPECT_EQ(applier_->dirs().size(), 1u);
}

TEST_F(ServiceTest, WithoutABusyPredicateNothingIsApplied) {
  cfg_.Busy = nullptr;
  auto svc = Make();
  Publish("1.2.0", "new program");
  svc->Check();
  for (int i = 0; i < 2; ++i) {
    auto [s, err] = svc->Update();
    EXPECT_EQ(err, ErrSessionActive);
    EXPECT_EQ(s.status, "ready");
    EXPECT_EQ(s.error, "busy");
  }
  cfg_.Busy = []() -> bool { throw std::runtime_error("broken predicate"); };
  auto throwing = Make();
  throwing->Check();
  EXPECT_EQ(throwing->Update().second, ErrSessionActive);
  EXPECT_THAT(applier_->dirs(), IsEmpty());
  EXPECT_EQ(quits_, 0);
}

TEST_F(ServiceTest, ApplyFailuresKeepTheStagedUpdate) {
  auto svc = Make();
  Publish("1.2.0", "new program");
  svc->Check();
  Steps();
  applier_->Script({base::Errorf("install: elevate: %w", ErrElevationRefused), ErrPort});
  auto [s1, refused] = svc->Update();
  EXPECT_THAT(refused, IsError(ErrElevationRefused));
  EXPECT_EQ(s1.status, "ready");
  EXPECT_EQ(s1.error, "cancelled");
  EXPECT_THAT(Steps(), ElementsAre(Step{"downloading", ""}, Step{"ready", ""}, Step{"applying", ""},
                                   Step{"ready", "cancelled"}));
  const size_t fetched = Requests();

  // The next try asks again, without downloading.
  auto [s2, failed] = svc->Update();
  EXPECT_EQ(failed, ErrPort);
  EXPECT_EQ(s2.error, "failed");
  EXPECT_THAT(Steps(), ElementsAre(Step{"applying", ""}, Step{"ready", "failed"}));
  EXPECT_EQ(Requests(), fetched);
  EXPECT_EQ(applier_->dirs().size(), 2u);
  EXPECT_EQ(quits_, 0);
  EXPECT_THAT(Messages(), ElementsAre("update apply", "update apply"));

  cfg_.Applier = nullptr;
  auto noHelper = Make();
  noHelper->Check();
  auto [s3, err3] = noHelper->Update();
  EXPECT_EQ(err3.Text(), "update: no update helper");
  EXPECT_EQ(s3.status, "ready");
  EXPECT_EQ(s3.error, "failed");
}

TEST_F(ServiceTest, DownloadFailures) {
  auto svc = Make();
  Publish("1.2.0", "new program");
  svc->Check();
  Serve("/1.2.0/kestrova", "tampered program");
  Steps();
  auto [s1, mismatch] = svc->Update();
  EXPECT_THAT(mismatch, IsError(ErrFileMismatch));
  EXPECT_EQ(s1.status, "available");
  EXPECT_EQ(s1.error, "invalid");
  EXPECT_THAT(Steps(), ElementsAre(Step{"downloading", ""}, Step{"available", "invalid"}));

  {
    std::lock_guard lock(mu_);
    files_.erase(kServiceBase + "/1.2.0/kestrova");
  }
  auto [s2, missing] = svc->Update();
  EXPECT_THAT(missing.Text(), HasSubstr("status 404"));
  EXPECT_EQ(s2.error, "network");
  EXPECT_THAT(Messages(), ElementsAre("update download", "update download"));
  EXPECT_THAT(applier_->dirs(), IsEmpty());

  // Without an absolute data directory nothing is staged (never under the working directory).
  cfg_.DataDir = "relative";
  auto rel = Make();
  Publish("1.2.0", "new program");
  rel->Check();
  auto [s3, err3] = rel->Update();
  EXPECT_EQ(err3, ErrNoDataDir);
  EXPECT_EQ(s3.status, "available");
  EXPECT_EQ(s3.error, "failed");
  EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(ServiceTest, ANewerReleaseReplacesTheStagedOne) {
  auto svc = Make();
  Publish("1.2.0", "new program");
  svc->Check();
  busy_ = true;
  EXPECT_EQ(svc->Update().second, ErrSessionActive);
  Publish("1.3.0", "newer program");
  EXPECT_EQ(svc->Check().status, "available");
  busy_ = false;
  ASSERT_OK(svc->Update().second);
  EXPECT_THAT(applier_->dirs(), ElementsAre((cfg_.DataDir / "updates" / "1.3.0").string()));
}

TEST_F(ServiceTest, AThrowingSinkIsHarmless) {
  cfg_.Emit = [](std::string_view, std::string_view) { throw std::runtime_error("page gone"); };
  auto svc = Make();
  Publish("1.2.0", "new program");
  EXPECT_EQ(svc->Check().status, "available");
  auto [s, err] = svc->Update();
  ASSERT_OK(err);
  EXPECT_EQ(s.status, "applying");
}

TEST_F(ServiceTest, StaleManifestIsLoggedAndStillOffered) {
  auto svc = Make();
  Publish("1.2.0", "new program", "stable", "2025-11-01T00:00:00Z");
  EXPECT_EQ(svc->Check().status, "available");
  ASSERT_EQ(sink_->Lines().size(), 1u);
  EXPECT_THAT(sink_->Lines()[0], HasSubstr(R"("msg":"update manifest is older than 30 days",)"
                                           R"("published":"2025-11-01T00:00:00Z")"));
}

TEST_F(ServiceTest, GetStateAnswersDuringADownload) {
  auto svc = Make();
  Publish("1.2.0", "new program");
  svc->Check();
  {
    std::lock_guard lock(mu_);
    block_url_ = kServiceBase + "/1.2.0/kestrova";
  }
  auto update = std::async(std::launch::async, [&] { return svc->Update(); });
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return blocked_; });
  }
  EXPECT_EQ(svc->GetState().status, "downloading");
  {
    std::lock_guard lock(mu_);
    block_url_.clear();
    cv_.notify_all();
  }
  auto [s, err] = update.get();
  ASSERT_OK(err);
  EXPECT_EQ(s.status, "applying");
}

TEST_F(ServiceTest, RunChecksWaitsThirtySecondsThenTwelveHours) {
  auto svc = Make();
  std::mutex mu;
  std::vector<base::Duration> rounds;
  const base::Duration start = clock_.Monotonic();
  // The predicate answers false: each round is skipped, so only the waits arm timers.
  auto predicate = [&] {
    std::lock_guard lock(mu);
    rounds.push_back(clock_.Monotonic() - start);
    return false;
  };
  auto count = [&] {
    std::lock_guard lock(mu);
    return rounds.size();
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto loop = std::async(std::launch::async, [&] { RunChecks(ctx, *svc, predicate); });
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(base::seconds(29));
  EXPECT_EQ(count(), 0u);
  clock_.Advance(base::seconds(1));
  while (count() < 1) std::this_thread::yield();
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(base::hours(12) - base::seconds(1));
  EXPECT_EQ(count(), 1u);
  clock_.Advance(base::seconds(1));
  while (count() < 2) std::this_thread::yield();
  ASSERT_TRUE(clock_.WaitForPending(1));
  cancel();  // during the 12-hour wait
  loop.get();
  EXPECT_THAT(rounds, ElementsAre(base::seconds(30), base::seconds(30) + base::hours(12)));
  EXPECT_EQ(Requests(), 0u);
}

TEST_F(ServiceTest, RunChecksChecksAndStopsInTheFirstWait) {
  auto svc = Make();
  Publish("1.2.0", "new program");
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto loop = std::async(std::launch::async, [&] { RunChecks(ctx, *svc); });
    ASSERT_TRUE(clock_.WaitForPending(1));
    clock_.Advance(base::seconds(30));
    while (svc->GetState().status != "available") std::this_thread::yield();
    cancel();
    loop.get();
  }
  EXPECT_EQ(Requests(), 2u);
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto loop = std::async(std::launch::async, [&] { RunChecks(ctx, *svc); });
    ASSERT_TRUE(clock_.WaitForPending(1));
    cancel();
    loop.get();
  }
  EXPECT_EQ(Requests(), 2u);
  // A disabled service starts no loop at all.
  cfg_.Keys.clear();
  RunChecks(base::Context::Background(), *Make());
}

TEST(RemoveStagedTest, RemovesOnlyTheStagingRoot) {
  testing::TempDir tmp;
  fs::create_directories(tmp.path() / "updates" / "1.2.0");
  std::ofstream(tmp.path() / "updates" / "1.2.0" / "kestrova") << "x";
  std::ofstream(tmp.path() / "update-state.json") << "{}";
  ASSERT_OK(RemoveStaged(tmp.path()));
  EXPECT_FALSE(fs::exists(tmp.path() / "updates"));
  EXPECT_TRUE(fs::exists(tmp.path() / "update-state.json"));
  EXPECT_OK(RemoveStaged(tmp.path()));  // nothing left is success
  EXPECT_EQ(RemoveStaged(""), ErrNoDataDir);
  EXPECT_EQ(RemoveStaged("data"), ErrNoDataDir);
}

TEST_F(ServiceTest, PageMethodsThroughTheShell) {
  webview::FakeApp app;
  cfg_.Emit = [&app](std::string_view e, std::string_view p) { app.Emit(e, p); };
  ASSERT_OK(app.Bind(PageService(Make())));
  auto win = app.NewWindow({.name = "main", .url = "/main.html"});
  ASSERT_OK(win);
  auto page = std::static_pointer_cast<webview::FakeWindow>(*win);
  const std::string name = "/internal/update.Service.";
  Publish("1.2.0", "new program");

  EXPECT_EQ(page->PageCall(name + "GetState"),
            R"({"ok":true,"result":{"current":"1.0.0","channel":"stable","status":"idle",)"
            R"("available":"","notes_url":"","required":false,"error":"","last_check":""}})");
  EXPECT_THAT(page->PageCall(name + "Check"), HasSubstr(R"("status":"available")"));
  EXPECT_EQ(page->PageCall(name + "SetChannel", R"(["beta"])"),
            R"({"ok":false,"error":"update: channel \"beta\""})");
  for (const char* args : {"[]", "[1]", R"(["alpha","stable"])"}) {
    EXPECT_EQ(page->PageCall(name + "SetChannel", args),
              R"({"ok":false,"error":"update: bad arguments"})")
        << args;
  }
  busy_ = true;
  EXPECT_EQ(page->PageCall(name + "Update"),
            R"({"ok":false,"error":"update: a session is active"})");
  EXPECT_THAT(page->PageCall(name + "GetState"),
              HasSubstr(R"("status":"ready","available":"1.2.0")"));
  busy_ = false;
  EXPECT_THAT(page->PageCall(name + "Update"), HasSubstr(R"("ok":true)"));

  std::vector<std::string> statuses;
  for (const auto& [event, payload] : page->events()) {
    EXPECT_EQ(event, "update:state");
    statuses.push_back(base::ParseJSON(payload)->Find("status")->text);
  }
  EXPECT_THAT(statuses,
              ElementsAre("checking", "available", "downloading", "ready", "ready", "applying"));
}

}  // namespace
}  // namespace kestrova::update
