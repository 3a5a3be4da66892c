#include "desktop/host/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/settings/settings.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "desktop/host/netpolicy_fake_test.h"
#include "desktop/host/service_internal.h"
#include "identity/keystore/fake.h"
#include "kep/fingerprint.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"
#include "testing/test_clock.h"

namespace kestrova::host {
namespace {

using testfakes::FakeNetworkStore;
using testfakes::RecordingAudit;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

constexpr const char* kA = "123456786";
constexpr const char* kB = "100000006";
constexpr const char* kC = "987654329";

class SwitchLock final : public settings::LockSource {
 public:
  bool InputControlActive() override { return active.load(); }
  std::atomic<bool> active{false};
};

class NoSink final : public settings::AuditSink {
 public:
  void Record(const settings::Event&) override {}
};

// The audit log: writes go to a RecordingAudit; reads answer entries, fail, or stall until
// their context ends.
class FakeAudit final : public AuditLog {
 public:
  base::Error Write(const base::Context& ctx, const audit::Subject& subject,
                    const audit::Event& event) override {
    return writes.Write(ctx, subject, event);
  }
  base::Result<std::vector<audit::Entry>> Entries(const base::Context& ctx) override {
    ++reads;
    if (stallRead) {
      ctx.Wait();
      return base::Fail(ctx.Err());
    }
    if (readErr) return base::Fail(readErr);
    return entries;
  }
  RecordingAudit writes;
  std::vector<audit::Entry> entries;
  base::Error readErr;
  bool stallRead = false;
  int reads = 0;
};

audit::Entry E(uint64_t seq, std::string event, std::string peer = "", audit::Object fields = {}) {
  audit::Entry e;
  e.Seq = seq;
  e.Time = base::FromUnixMilli(1'700'000'000'000 + static_cast<int64_t>(seq) * 1000);
  e.Event = std::move(event);
  e.PeerID = std::move(peer);
  e.Fields = std::move(fields);
  return e;
}

class Emitted {
 public:
  void Add(std::string_view event, std::string_view payload) {
    std::lock_guard lock(mu_);
    events_.emplace_back(event, payload);
  }
  std::vector<std::pair<std::string, std::string>> All() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() : clock_(testing::RealNow()), log_(std::make_shared<base::MemorySink>()) {
    auto m = testing::RunDriven(clock_, base::milliseconds(5), [this] {
      return settings::Manager::Open((dir_ / "config.json").string(),
                                     std::make_shared<keystore::FakeKeyStore>(), lock_,
                                     std::make_shared<NoSink>(), clock_);
    });
    EXPECT_TRUE(m) << m.error().Text();
    if (m) manager_ = std::move(*m);
  }

  // Every store present; tests drop what they do not want.
  ServiceDeps Deps() {
    ServiceDeps d;
    d.Settings = manager_.get();
    d.Network = &network_;
    d.Audit = &audit_;
    d.InputControlActive = [this] { return lock_->active.load(); };
    d.Emit = [this](std::string_view e, std::string_view p) { emitted_.Add(e, p); };
    d.Log = base::Logger(log_);
    return d;
  }

  // Changes the stored settings directly, as an earlier session of the user did.
  void Store(const std::function<void(settings::Settings&)>& edit) {
    auto [s, err] = manager_->Update([&](settings::Settings& x) {
      edit(x);
      return base::Error();
    });
    ASSERT_OK(err);
  }

  std::vector<std::string> LogLines() { return log_->Lines(); }

  testing::TempDir dir_;
  base::FakeClock clock_;
  std::shared_ptr<SwitchLock> lock_ = std::make_shared<SwitchLock>();
  std::unique_ptr<settings::Manager> manager_;
  FakeNetworkStore network_;
  FakeAudit audit_;
  Emitted emitted_;
  std::shared_ptr<base::MemorySink> log_;
};

// ---- Settings

TEST_F(ServiceTest, WithoutSettingsStoreReadsDefaultsAndRefusesChanges) {
  ServiceDeps d = Deps();
  d.Settings = nullptr;
  Service svc(d);
  EXPECT_EQ(svc.GetSettings(), settings::Default());
  const std::string json = internal::settingsJSON(svc.GetSettings());
  EXPECT_THAT(json, HasSubstr(R"("blocked_ids":[],"known_devices":[],"audit_retention_days":180)"));
  EXPECT_THAT(json, HasSubstr(R"("files_max_size":4294967296,"files_per_session":500)"));

  settings::Settings next = settings::Default();
  next.general.theme = "dark";
  auto res = svc.UpdateSettings(next);
  EXPECT_EQ(res.settings, settings::Default());
  EXPECT_EQ(res.error, "failed");
  EXPECT_THAT(emitted_.All(), IsEmpty());
}

TEST_F(ServiceTest, UpdateSettingsStoresAuditsEmitsAndLetsAnnotationsFollow) {
  std::vector<bool> followed;
  ServiceDeps d = Deps();
  d.FollowAnnotations = [&](bool on) { followed.push_back(on); };
  Service svc(d);

  settings::Settings next = svc.GetSettings();
  next.general.theme = "dark";
  next.general.annotations_on = true;
  auto res = svc.UpdateSettings(next);
  EXPECT_EQ(res.error, "");
  EXPECT_EQ(res.settings, next);
  EXPECT_EQ(manager_->Get(), next);
  EXPECT_THAT(audit_.writes.Lines(), ElementsAre("settings.change general.theme user",
                                                 "settings.change general.annotations_on user"));
  EXPECT_THAT(emitted_.All(), ElementsAre(Pair("host:settings", internal::settingsJSON(next))));
  EXPECT_THAT(followed, ElementsAre(true));
  EXPECT_EQ(res.JSON(), R"({"settings":)" + internal::settingsJSON(next) + "}");
}

// The live switch moves only when the stored value differs from it: the hook is told the stored
// value after each save and compares.
TEST_F(ServiceTest, OnlyAChangedAnnotationSwitchMovesTheOverlay) {
  bool live = false;
  int switches = 0;
  ServiceDeps d = Deps();
  d.FollowAnnotations = [&](bool on) {
    if (on == live) return;
    live = on;
    ++switches;
  };
  Service svc(d);
  settings::Settings next = svc.GetSettings();
  next.general.annotations_on = true;
  ASSERT_EQ(svc.UpdateSettings(next).error, "");
  next.general.theme = "light";
  ASSERT_EQ(svc.UpdateSettings(next).error, "");
  EXPECT_TRUE(live);
  EXPECT_EQ(switches, 1);
  next.general.annotations_on = false;
  ASSERT_EQ(svc.UpdateSettings(next).error, "");
  EXPECT_FALSE(live);
  EXPECT_EQ(switches, 2);
}

TEST_F(ServiceTest, RefusedSettingsAnswerTheUnchangedRecordWithTheirCode) {
  struct Case {
    const char* name;
    bool locked;
    std::function<void(settings::Settings&)> edit;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"weakening while input is controlled", true,
       [](settings::Settings& s) { s.security.server_addr = "relay.example:443"; }, "locked"},
      {"invalid theme", false, [](settings::Settings& s) { s.general.theme = "neon"; }, "invalid"},
      {"retention out of range", false,
       [](settings::Settings& s) { s.security.audit_retention_days = 5; }, "invalid"},
      {"unattended access", false, [](settings::Settings& s) { s.security.unattended = true; },
       "unattended"},
  };
  int followed = 0;
  ServiceDeps d = Deps();
  d.FollowAnnotations = [&](bool) { ++followed; };
  Service svc(d);
  const settings::Settings before = manager_->Get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lock_->active = c.locked;
    settings::Settings next = before;
    c.edit(next);
    auto res = svc.UpdateSettings(next);
    EXPECT_EQ(res.error, c.code);
    EXPECT_EQ(res.settings, before);
    EXPECT_EQ(manager_->Get(), before);
  }
  EXPECT_THAT(emitted_.All(), IsEmpty());
  EXPECT_THAT(audit_.writes.Lines(), IsEmpty());
  EXPECT_EQ(followed, 0);

  // A store that can no longer write answers "failed".
  lock_->active = false;
  manager_->Close();
  settings::Settings next = before;
  next.general.theme = "dark";
  auto res = svc.UpdateSettings(next);
  EXPECT_EQ(res.error, "failed");
  EXPECT_EQ(res.settings, before);
  EXPECT_THAT(emitted_.All(), IsEmpty());
}

TEST(ServiceJSONTest, SettingsRecordRoundTripsAndRefusesWrongKinds) {
  settings::Settings s = settings::Default();
  s.general.device_name = "Büro <1>";
  s.general.annotations_on = true;
  s.security.blocked_ids = {kA};
  s.security.known_devices = {kB, kC};
  s.security.files_max_size = 68719476736;
  auto v = base::ParseJSON(internal::settingsJSON(s));
  ASSERT_OK(v);
  EXPECT_THAT(internal::parseSettings(*v), testing::HoldsValue(s));

  // Members the page left out (or sent as null) are zero, as in a record that never set them.
  auto partial = base::ParseJSON(R"({"general":{"theme":"dark"},"security":null})");
  ASSERT_OK(partial);
  settings::Settings want;
  want.general.theme = "dark";
  EXPECT_THAT(internal::parseSettings(*partial), testing::HoldsValue(want));

  for (const char* bad :
       {R"([])", R"({"general":[]})", R"({"general":{"hide_ip":"yes"}})",
        R"({"security":{"blocked_ids":[1]}})", R"({"security":{"files_per_session":1.5}})",
        R"({"security":{"audit_retention_days":"180"}})"}) {
    SCOPED_TRACE(bad);
    auto pv = base::ParseJSON(bad);
    ASSERT_OK(pv);
    EXPECT_THAT(internal::parseSettings(*pv), testing::IsError(internal::ErrBadRecord));
  }
  auto p = base::ParseJSON(R"({"paused_incoming":true,"proxy_mode":"system","proxy_url":""})");
  ASSERT_OK(p);
  netprefs::Prefs want_p;
  want_p.paused_incoming = true;
  want_p.proxy_mode = "system";
  EXPECT_THAT(internal::parsePrefs(*p), testing::HoldsValue(want_p));
}

// ---- Audit history

TEST_F(ServiceTest, AuditHistoryAnswersTheNewest200NewestFirst) {
  for (uint64_t seq = 1; seq <= 250; ++seq) audit_.entries.push_back(E(seq, "session.start", kA));
  audit_.entries.back().SID = "AAAAAAAAAAAAAAAAAAAAAA";
  ServiceDeps d = Deps();
  Service svc(d);
  auto got = svc.GetAuditHistory();
  ASSERT_EQ(got.size(), 200u);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].seq, 250 - i);
  EXPECT_EQ(got[0].time_ms, 1'700'000'250'000);
  EXPECT_EQ(got[0].JSON(),
            R"({"seq":250,"time_ms":1700000250000,"event":"session.start","peer_id":"123456786",)"
            R"("sid":"AAAAAAAAAAAAAAAAAAAAAA","details":{}})");
  EXPECT_EQ(got[1].JSON(),
            R"({"seq":249,"time_ms":1700000249000,"event":"session.start","peer_id":"123456786",)"
            R"("details":{}})");

  audit_.entries.resize(3);
  EXPECT_EQ(svc.GetAuditHistory().size(), 3u);
}

TEST_F(ServiceTest, AuditHistoryTurnsFieldsIntoTexts) {
  audit::Object inner;
  inner["x"] = audit::Value(1);
  audit_.entries.push_back(E(7, "settings.change", "",
                             audit::Object{{"b", audit::Value(true)},
                                           {"f", audit::Value(false)},
                                           {"i", audit::Value(int64_t{-42})},
                                           {"u", audit::Value(uint64_t{18446744073709551615u})},
                                           {"big", audit::Value(1e21)},
                                           {"small", audit::Value(1.5e-7)},
                                           {"num", audit::Value(audit::Number{"12.50"})},
                                           {"long", audit::Value(std::string(130, 'a'))},
                                           {"wide", audit::Value([] {
                                              std::string s;
                                              for (int i = 0; i < 121; ++i) s += "\xC3\xA9";  // é
                                              return s;
                                            }())},
                                           {"exact", audit::Value(std::string(120, 'z'))},
                                           {"nil", audit::Value(nullptr)},
                                           {"obj", audit::Value(inner)},
                                           {"arr", audit::Value(audit::Array{audit::Value(1)})}}));
  ServiceDeps d = Deps();
  Service svc(d);
  auto got = svc.GetAuditHistory();
  ASSERT_EQ(got.size(), 1u);
  std::map<std::string, std::string> details(got[0].details.begin(), got[0].details.end());
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(details, (std::map<std::string, std::string>{
                         {"b", "true"},
                         {"f", "false"},
                         {"i", "-42"},
                         {"u", "18446744073709551615"},
                         {"big", "1000000000000000000000"},
                         {"small", "0.00000015"},
                         {"num", "12.50"},
                         {"long", std::string(120, 'a') + "..."},
                         {"wide", wide + "..."},
                         {"exact", std::string(120, 'z')},
                     }));
}

TEST(ServiceTextTest, PlainDecimalNeverUsesAnExponent) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {0.0, "0"},
      {-0.0, "-0"},
      {100.0, "100"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1e-5, "0.00001"},
      {123456789012345680000.0, "123456789012345680000"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(internal::plainDecimal(d), want) << d;
}

TEST_F(ServiceTest, UnreadableAuditLogAnswersEmptyListsAndWarns) {
  audit_.entries.push_back(E(1, "session.start", kA));
  audit_.readErr = base::Error::New("audit: log closed");
  Store([](settings::Settings& s) { s.security.known_devices = {kA}; });
  ServiceDeps d = Deps();
  Service svc(d);
  EXPECT_THAT(svc.GetAuditHistory(), IsEmpty());
  EXPECT_THAT(svc.GetKnownDevices(), ElementsAre(KnownDevice{kA, "", 0}));
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(
      lines[0],
      HasSubstr(R"("level":"warning","msg":"read the audit history","err":"audit: log closed")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("msg":"count the sessions of the known devices")"));

  d.Audit = nullptr;
  Service none(d);
  EXPECT_THAT(none.GetAuditHistory(), IsEmpty());
}

TEST_F(ServiceTest, AuditReadsEndAfterTenSeconds) {
  audit_.stallRead = true;
  ServiceDeps d = Deps();
  d.Clock = &clock_;
  Service svc(d);
  base::Duration elapsed{};
  auto got = testing::RunDriven(
      clock_, base::seconds(1), [&] { return svc.GetAuditHistory(); }, &elapsed);
  EXPECT_THAT(got, IsEmpty());
  EXPECT_EQ(elapsed, base::seconds(10));
}

TEST_F(ServiceTest, AuditReadsEndWithTheControllersContext) {
  audit_.stallRead = true;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ServiceDeps d = Deps();
  d.Ctx = ctx;
  Service svc(d);
  cancel();
  EXPECT_THAT(svc.GetAuditHistory(), IsEmpty());
}

// ---- Known devices

TEST_F(ServiceTest, KnownDevicesCarryShortFingerprintsAndSessionCounts) {
  Store([](settings::Settings& s) { s.security.known_devices = {kC, kA, kB}; });
  const std::vector<uint8_t> key(32, 7);
  auto fp = kep::Fingerprint(key);
  ASSERT_OK(fp);
  audit_.entries = {E(1, "session.start", kA), E(2, "session.end", kA),
                    E(3, "session.start", kA), E(4, "session.start", kB),
                    E(5, "session.start", ""), E(6, "perm.decision", kC)};
  ServiceDeps d = Deps();
  d.KnownPins = [&](std::string_view id) -> std::optional<std::vector<uint8_t>> {
    if (id == kA) return key;
    if (id == kC) return std::vector<uint8_t>(31, 1);  // no fingerprint can be made
    return std::nullopt;
  };
  Service svc(d);
  auto got = svc.GetKnownDevices();
  const std::string shortFP = fp->substr(0, 4) + " " + fp->substr(5, 4);
  // Stored order (the store keeps the list ascending).
  EXPECT_THAT(got, ElementsAre(KnownDevice{kB, "", 1}, KnownDevice{kA, shortFP, 2},
                               KnownDevice{kC, "", 0}));
  EXPECT_EQ(got[1].JSON(),
            R"({"id":"123456786","fingerprint":")" + shortFP + R"(","connections":2})");
}

TEST(ServiceTextTest, ShortFingerprintKeepsTwoGroups) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ABCD-EFGH-IJKL-MNOP", "ABCD EFGH"},
      {"ABCD-EFGH-IJKL", "ABCD EFGH"},
      {"ABCD-EFGH", "ABCD EFGH"},
      {"ABCD", "ABCD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(internal::shortFingerprint(in), want) << in;
}

// ---- Network

TEST_F(ServiceTest, UpdateNetworkAnswersCodesAndTellsOnlyStoredChanges) {
  std::vector<netprefs::Prefs> told;
  ServiceDeps d = Deps();
  d.NetworkChanged = [&](const netprefs::Prefs& p) { told.push_back(p); };
  Service svc(d);

  netprefs::Prefs paused = netprefs::Default();
  paused.paused_incoming = true;
  lock_->active = true;
  auto res = svc.UpdateNetwork(paused);  // strengthening passes while locked
  EXPECT_EQ(res.error, "");
  EXPECT_EQ(res.network, paused);
  EXPECT_EQ(
      res.JSON(),
      R"({"network":{"paused_incoming":true,"force_turn":false,"proxy_mode":"none","proxy_url":""}})");
  EXPECT_THAT(told, ElementsAre(paused));
  EXPECT_THAT(emitted_.All(), ElementsAre(Pair("host:network", internal::prefsJSON(paused))));
  EXPECT_THAT(audit_.writes.Lines(), ElementsAre("settings.change network.paused_incoming user"));
  ASSERT_FALSE(LogLines().empty());
  EXPECT_THAT(
      LogLines().back(),
      HasSubstr(
          R"("level":"info","msg":"connection preferences changed","paused":true,"force_turn":false,"proxy_mode":"none")"));

  struct Case {
    const char* name;
    bool locked;
    netprefs::Prefs next;
    base::Error storeFail;
    const char* code;
  };
  netprefs::Prefs resumed = netprefs::Default();
  netprefs::Prefs noURL = paused;
  noURL.proxy_mode = "custom";
  const std::vector<Case> cases = {
      {"resume while locked", true, resumed, {}, "locked"},
      {"custom without an address", false, noURL, {}, "invalid"},
      {"store cannot write", false, resumed, base::Error::New("disk full"), "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lock_->active = c.locked;
    network_.fail = c.storeFail;
    auto r = svc.UpdateNetwork(c.next);
    EXPECT_EQ(r.error, c.code);
    EXPECT_EQ(r.network, paused);
    EXPECT_EQ(network_.Get(), paused);
  }
  EXPECT_EQ(told.size(), 1u);
  EXPECT_EQ(emitted_.All().size(), 1u);

  d.Network = nullptr;
  Service none(d);
  EXPECT_EQ(none.GetNetwork(), netprefs::Default());
  auto r = none.UpdateNetwork(paused);
  EXPECT_EQ(r.error, "failed");
  EXPECT_EQ(r.network, netprefs::Default());
}

// ---- Autostart

class FakeBackend final : public autostart::Backend {
 public:
  base::Result<std::pair<std::string, bool>> Read() override {
    if (readErr) return base::Fail(readErr);
    return std::pair<std::string, bool>{entry, has};
  }
  base::Error Write(const std::string& exe) override {
    if (writeErr) return writeErr;
    entry = exe;
    has = true;
    return {};
  }
  base::Error Remove() override {
    has = false;
    return {};
  }
  std::string entry;
  bool has = false;
  base::Error readErr, writeErr;
};

TEST_F(ServiceTest, AutostartAnswersStateAndFailures) {
  ServiceDeps d = Deps();
  Service none(d);
  EXPECT_EQ(none.GetAutostart(), AutostartState{});
  auto off = none.SetAutostart(true);
  EXPECT_EQ(off.error, "failed");
  EXPECT_FALSE(off.state.available);
  EXPECT_EQ(off.JSON(),
            R"({"state":{"available":false,"enabled":false,"portable":false},"error":"failed"})");

  auto be = std::make_shared<FakeBackend>();
  autostart::Store store(
      be, "/opt/kestrova/kestrova", [](std::string_view) { return true; },
      [](std::string_view t) { return std::string(t); });
  d.Autostart = &store;
  Service svc(d);
  EXPECT_EQ(svc.GetAutostart(), (AutostartState{true, false, "/opt/kestrova/kestrova", false, ""}));
  auto on = svc.SetAutostart(true);
  EXPECT_EQ(on.error, "");
  EXPECT_EQ(on.state, (AutostartState{true, true, "/opt/kestrova/kestrova", false, ""}));
  EXPECT_THAT(LogLines().back(), HasSubstr(R"("msg":"autostart changed","on":true)"));

  be->writeErr = base::Error::New("read-only folder");
  auto failed = svc.SetAutostart(true);
  EXPECT_EQ(failed.error, "failed");
  EXPECT_TRUE(failed.state.enabled);
  EXPECT_THAT(
      LogLines().back(),
      HasSubstr(
          R"("level":"warning","msg":"change autostart","on":true,"err":"autostart: write: read-only folder")"));

  be->readErr = base::Error::New("unreadable");
  auto st = svc.GetAutostart();
  EXPECT_EQ(st, (AutostartState{true, false, "", false, "failed"}));
  EXPECT_THAT(LogLines().back(), HasSubstr(R"("msg":"read autostart")"));
}

// ---- Blocking

TEST_F(ServiceTest, BlockIDAddsSortsAuditsAndEmits) {
  Store([](settings::Settings& s) { s.security.blocked_ids = {kC}; });
  ServiceDeps d = Deps();
  Service svc(d);
  lock_->active = true;  // blocking only strengthens: allowed while input is controlled
  ASSERT_OK(svc.BlockID(kA));
  EXPECT_THAT(manager_->Get().security.blocked_ids, ElementsAre(kA, kC));
  EXPECT_THAT(audit_.writes.Lines(),
              ElementsAre(std::string("peer.blocked ") + kA + " blocked_by_owner user",
                          "settings.change security.blocked_ids user"));
  EXPECT_THAT(emitted_.All(),
              ElementsAre(Pair("host:settings", internal::settingsJSON(manager_->Get()))));

  // Already blocked: the list stays, the record and the event still follow.
  ASSERT_OK(svc.BlockID(kC));
  EXPECT_THAT(manager_->Get().security.blocked_ids, ElementsAre(kA, kC));
  EXPECT_EQ(audit_.writes.Lines().size(), 3u);
  EXPECT_EQ(audit_.writes.Lines().back(),
            std::string("peer.blocked ") + kC + " blocked_by_owner user");
  EXPECT_EQ(emitted_.All().size(), 2u);
}

TEST_F(ServiceTest, BlockIDFailuresAndTheConsentWindowsCallback) {
  ServiceDeps d = Deps();
  Service svc(d);
  auto err = svc.BlockID("12345");
  EXPECT_THAT(err, testing::IsError(settings::ErrInvalid));
  EXPECT_THAT(err.Text(), ::testing::StartsWith("host: block 12345: settings: invalid value"));
  EXPECT_THAT(audit_.writes.Lines(), IsEmpty());
  EXPECT_THAT(emitted_.All(), IsEmpty());

  svc.blockPeer("12345");
  EXPECT_THAT(emitted_.All(),
              ElementsAre(Pair("host:notice", R"({"code":"block_failed","peer":"12345"})")));
  EXPECT_THAT(LogLines().back(), HasSubstr(R"("level":"warning","msg":"block this ID failed")"));

  d.Settings = nullptr;
  Service none(d);
  EXPECT_EQ(none.BlockID(kA).Text(), "host: block 123456786: no settings store");
}

TEST_F(ServiceTest, BlockAuditWritesAreBoundedAndNeverUndoTheBlock) {
  audit_.writes.stall = true;
  ServiceDeps d = Deps();
  d.Clock = &clock_;
  Service svc(d);
  base::Duration elapsed{};
  auto err = testing::RunDriven(
      clock_, base::milliseconds(500), [&] { return svc.BlockID(kA); }, &elapsed);
  EXPECT_OK(err);
  EXPECT_THAT(manager_->Get().security.blocked_ids, ElementsAre(kA));
  // 10 s for the block record, then 2 s for the one settings record.
  EXPECT_EQ(elapsed, base::seconds(12));
  EXPECT_EQ(emitted_.All().size(), 1u);
}

// ---- Codec question, language and the binding

TEST_F(ServiceTest, BindingAnswersJSONAndRefusesMalformedArguments) {
  std::vector<std::pair<std::string, bool>> answers;
  ServiceDeps d = Deps();
  std::optional<std::string> pending = R"({"id":"q1"})";
  d.CodecQuestion = [&] { return pending; };
  d.AnswerCodec = [&](std::string_view id, bool yes) -> base::Error {
    if (id != "q1") return base::Error::New("host: no such codec question");
    answers.emplace_back(id, yes);
    return {};
  };
  d.SystemLanguage = [] { return std::string("de"); };
  Service svc(d);
  auto b = svc.Binding();
  EXPECT_EQ(b.name, "/internal/desktop/host.Service");
  auto call = [&](std::string_view method, std::string_view args) -> base::Result<std::string> {
    for (auto& [name, fn] : b.methods)
      if (name == method) return fn(webview::CallContext{}, args);
    return base::Fail(base::Error::New("no such method"));
  };
  std::vector<std::string> names;
  for (auto& m : b.methods) names.push_back(m.first);
  EXPECT_THAT(names, ElementsAre("GetCodecQuestion", "AnswerCodec", "GetSettings", "UpdateSettings",
                                 "GetAuditHistory", "GetKnownDevices", "GetSystemLanguage",
                                 "GetNetwork", "UpdateNetwork", "GetAutostart", "SetAutostart"));

  EXPECT_THAT(call("GetCodecQuestion", "[]"), testing::HoldsValue(std::string(R"({"id":"q1"})")));
  pending.reset();
  EXPECT_THAT(call("GetCodecQuestion", "[]"), testing::HoldsValue(std::string("null")));
  EXPECT_THAT(call("AnswerCodec", R"(["q1",true])"), testing::HoldsValue(std::string("null")));
  auto stale = call("AnswerCodec", R"(["q0",false])");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Text(), "host: no such codec question");
  EXPECT_THAT(answers, ElementsAre(Pair("q1", true)));
  EXPECT_THAT(call("GetSystemLanguage", "[]"), testing::HoldsValue(std::string(R"("de")")));

  // The page's record goes through the store like any other.
  auto current = call("GetSettings", "[]");
  ASSERT_OK(current);
  std::string changed = *current;
  changed.replace(changed.find(R"("theme":"system")"), 16, R"("theme":"dark")");
  auto updated = call("UpdateSettings", "[" + changed + "]");
  ASSERT_OK(updated);
  EXPECT_EQ(*updated, R"({"settings":)" + changed + "}");
  EXPECT_EQ(manager_->Get().general.theme, "dark");
  auto refused = call("UpdateSettings", "[" + *current + "]");  // back to "system": neutral
  ASSERT_OK(refused);
  EXPECT_THAT(*refused, ::testing::Not(HasSubstr("error")));

  EXPECT_THAT(call("GetAuditHistory", "[]"), testing::HoldsValue(std::string("[]")));
  EXPECT_THAT(call("GetKnownDevices", "[]"), testing::HoldsValue(std::string("[]")));
  EXPECT_THAT(call("UpdateNetwork", R"([{"paused_incoming":true,"proxy_mode":"none"}])"),
              testing::HoldsValue(HasSubstr(R"("paused_incoming":true)")));
  EXPECT_THAT(
      call("GetAutostart", "[]"),
      testing::HoldsValue(std::string(R"({"available":false,"enabled":false,"portable":false})")));

  for (auto [method, args] : std::vector<std::pair<const char*, const char*>>{
           {"AnswerCodec", R"("q1")"},
           {"AnswerCodec", R"([1,true])"},
           {"AnswerCodec", R"(["q1","yes"])"},
           {"UpdateSettings", R"([{"general":{"theme":3}}])"},
           {"UpdateSettings", "[]"},
           {"UpdateNetwork", R"([{"force_turn":"on"}])"},
           {"SetAutostart", "[]"},
           {"GetSettings", "{"}}) {
    SCOPED_TRACE(std::string(method) + " " + args);
    EXPECT_FALSE(call(method, args));
  }
}

TEST_F(ServiceTest, HooksThatThrowDoNotBreakTheAnswer) {
  ServiceDeps d = Deps();
  d.Emit = [](std::string_view, std::string_view) { throw std::runtime_error("page gone"); };
  d.FollowAnnotations = [](bool) { throw std::runtime_error("overlay gone"); };
  d.CodecQuestion = []() -> std::optional<std::string> { throw std::runtime_error("x"); };
  d.KnownPins = [](std::string_view) -> std::optional<std::vector<uint8_t>> {
    throw std::runtime_error("pins gone");
  };
  Store([](settings::Settings& s) { s.security.known_devices = {kA}; });
  Service svc(d);
  settings::Settings next = manager_->Get();
  next.general.theme = "dark";
  EXPECT_EQ(svc.UpdateSettings(next).error, "");
  EXPECT_EQ(manager_->Get().general.theme, "dark");
  EXPECT_EQ(svc.GetCodecQuestion(), std::nullopt);
  EXPECT_THAT(svc.GetKnownDevices(), ElementsAre(KnownDevice{kA, "", 0}));
}

}  // namespace
}  // namespace kestrova::host
