#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "agent/settings/file_internal.h"
#include "agent/settings/settings.h"
#include "agent/settings/settings_internal.h"
#include "base/format.h"
#include "identity/keystore/fake.h"
#include "kep/labels.h"
#include "platform/crypto/crypto.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"
#include "testing/test_clock.h"

namespace kestrova::settings {
namespace {

using namespace internal;
namespace fs = std::filesystem;
using kestrova::keystore::FakeKeyStore;
using kestrova::testing::TempDir;

constexpr const char* kManagerDevA = "123456786";
constexpr const char* kManagerDevB = "100000006";

class SwitchLock final : public LockSource {
 public:
  bool InputControlActive() override { return active.load(); }
  std::atomic<bool> active{false};
};

class RecordingSink final : public AuditSink {
 public:
  void Record(const Event& e) override {
    std::lock_guard lock(mu);
    events.push_back(e);
  }
  std::vector<Event> Take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
  std::mutex mu;
  std::vector<Event> events;
};

std::string ReadSettingsFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteSettingsFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

uint64_t BE(const std::vector<uint8_t>& b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

std::vector<uint8_t> BE8(uint64_t v) {
  std::vector<uint8_t> out(8);
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v & 0xFF);
  return out;
}

class SettingsManagerTest : public ::testing::Test {
 protected:
  SettingsManagerTest()
      : clock_(testing::RealNow()),
        keys_(std::make_shared<FakeKeyStore>()),
        lock_(std::make_shared<SwitchLock>()),
        sink_(std::make_shared<RecordingSink>()),
        path_(dir_ / "conf" / "config.json") {}

  // Opens with the fake clock moved along whenever the Manager waits on it (a file this
  // process wrote may be waited for briefly when it has gone missing).
  base::Result<std::unique_ptr<Manager>> Open() {
    return testing::RunDriven(clock_, base::milliseconds(5), [this] {
      return Manager::Open(path_.string(), keys_, lock_, sink_, clock_);
    });
  }
  std::unique_ptr<Manager> MustOpen() {
    auto m = Open();
    EXPECT_TRUE(m) << m.error().Text();
    return m ? std::move(*m) : nullptr;
  }

  std::vector<uint8_t> Key() const { return keys_->Peek("settings.key"); }
  uint64_t StoredGen() const { return BE(keys_->Peek("settings.gen")); }
  decodedDoc Parse() const {
    auto doc = parseDoc(ReadSettingsFile(path_), Key(), false);
    EXPECT_TRUE(doc);
    return doc ? *doc : decodedDoc{};
  }
  void WriteSigned(uint64_t gen, const Settings& s) {
    WriteSettingsFile(path_, *encode(Key(), gen, s));
  }

  TempDir dir_;
  base::FakeClock clock_;
  std::shared_ptr<FakeKeyStore> keys_;
  std::shared_ptr<SwitchLock> lock_;
  std::shared_ptr<RecordingSink> sink_;
  fs::path path_;
};

TEST_F(SettingsManagerTest, RequiresItsCollaborators) {
  auto m = Manager::Open("", keys_, lock_, sink_, clock_);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "settings: Path, Keys, Lock and Audit are required");
  EXPECT_FALSE(Manager::Open(path_.string(), nullptr, lock_, sink_, clock_));
  EXPECT_FALSE(Manager::Open(path_.string(), keys_, nullptr, sink_, clock_));
  EXPECT_FALSE(Manager::Open(path_.string(), keys_, lock_, nullptr, clock_));
}

TEST_F(SettingsManagerTest, FirstStartWritesGenerationOne) {
  auto m = MustOpen();
  ASSERT_TRUE(m);
  EXPECT_TRUE(sink_->Take().empty());
  EXPECT_EQ(m->Get(), Default());
  EXPECT_EQ(Key().size(), 32u);
  EXPECT_EQ(StoredGen(), 1u);
  const decodedDoc doc = Parse();
  EXPECT_EQ(doc.problem, "");
  EXPECT_EQ(doc.generation, 1u);
  EXPECT_EQ(fs::status(path_.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(path_.parent_path() / ".config.json.lock"));
  // A second start finds everything in order and writes nothing.
  m.reset();
  const std::string before = ReadSettingsFile(path_);
  m = MustOpen();
  EXPECT_TRUE(sink_->Take().empty());
  EXPECT_EQ(ReadSettingsFile(path_), before);
  EXPECT_EQ(StoredGen(), 1u);
}

TEST_F(SettingsManagerTest, RollbackIsSalvagedAndRewrittenAboveTheStoredGeneration) {
  ASSERT_TRUE(MustOpen());
  Settings old = Default();
  old.security.blocked_ids = {kManagerDevA};
  old.security.known_devices = {kManagerDevB};
  old.security.server_addr = "relay";
  old.security.audit_retention_days = 365;
  old.security.files_per_session = 100;
  old.security.files_max_size = 8589934592;  // looser than the default: dropped
  old.security.clipboard_allow = false;
  WriteSigned(5, old);
  keys_->Put("settings.gen", BE8(7));
  sink_->Take();

  auto m = MustOpen();
  ASSERT_TRUE(m);
  EXPECT_EQ(sink_->Take(), (std::vector<Event>{{"settings.tamper", "rollback", {}}}));
  Security want = DefaultSecurity();
  want.blocked_ids = {kManagerDevA};
  want.audit_retention_days = 365;
  want.files_per_session = 100;
  want.clipboard_allow = false;
  EXPECT_EQ(m->Get().security, want);
  const decodedDoc doc = Parse();
  EXPECT_EQ(doc.problem, "");
  EXPECT_EQ(doc.generation, 8u);
  EXPECT_EQ(doc.settings.security, want);
  EXPECT_EQ(StoredGen(), 8u);
}

TEST_F(SettingsManagerTest, NewerFileGenerationIsAdopted) {
  ASSERT_TRUE(MustOpen());
  Settings s = Default();
  s.general.theme = "dark";
  WriteSigned(9, s);
  keys_->Put("settings.gen", BE8(7));
  const std::string before = ReadSettingsFile(path_);
  auto m = MustOpen();
  ASSERT_TRUE(m);
  EXPECT_TRUE(sink_->Take().empty());
  EXPECT_EQ(m->Get(), s);
  EXPECT_EQ(ReadSettingsFile(path_), before);
  EXPECT_EQ(StoredGen(), 9u);
}

TEST_F(SettingsManagerTest, DeletedKey) {
  {
    auto m = MustOpen();
    ASSERT_TRUE(m);
    auto [s, err] = m->Update([](Settings& x) {
      x.security.blocked_ids = {kManagerDevA};
      x.security.known_devices = {kManagerDevB};
      return base::Error();
    });
    ASSERT_FALSE(err) << err.Text();
  }
  ASSERT_FALSE(keys_->Delete("settings.key"));
  sink_->Take();

  // While input control is active the key is not replaced and Open fails.
  lock_->active = true;
  auto refused = Open();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused, testing::IsError(ErrWeakeningRefused));
  EXPECT_EQ(refused.error().Text(),
            "settings: weakening change refused while input control is active: settings.key is "
            "unavailable");
  EXPECT_EQ(sink_->Take(), (std::vector<Event>{{"settings.tamper", "key_missing", {}},
                                               {"settings.change_denied", "open", {}}}));
  EXPECT_FALSE(keys_->Has("settings.key"));

  // Without input control: a new key, the security part salvaged, the file rewritten under it.
  lock_->active = false;
  auto m = MustOpen();
  ASSERT_TRUE(m);
  EXPECT_EQ(sink_->Take(), (std::vector<Event>{{"settings.tamper", "key_missing", {}}}));
  EXPECT_EQ(m->Get().security.blocked_ids, std::vector<std::string>{kManagerDevA});
  EXPECT_TRUE(m->Get().security.known_devices.empty());
  const decodedDoc doc = Parse();
  EXPECT_EQ(doc.problem, "");
  EXPECT_EQ(doc.generation, 3u);
}

TEST_F(SettingsManagerTest, MissingKeyWithNoFileOnlyRefuses) {
  lock_->active = true;
  auto m = Open();
  ASSERT_FALSE(m);
  EXPECT_EQ(sink_->Take(), (std::vector<Event>{{"settings.change_denied", "open", {}}}));
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(SettingsManagerTest, DeletedFile) {
  ASSERT_TRUE(MustOpen());
  fs::remove(path_);
  auto m = MustOpen();
  ASSERT_TRUE(m);
  EXPECT_EQ(sink_->Take(), (std::vector<Event>{{"settings.tamper", "file_missing", {}}}));
  EXPECT_EQ(m->Get(), Default());
  EXPECT_EQ(Parse().generation, 2u);
}

TEST_F(SettingsManagerTest, VersionOneFiles) {
  keys_->Put("settings.key", std::vector<uint8_t>(32, 9));
  fs::create_directories(path_.parent_path());
  const std::string sec = R"({"files_per_session":300})";
  const std::string v1 = base::Sprintf(R"({"version":1,"general":{},"security":%s,"mac":"%s"})",
                                       sec, crypto::EncodeStdBase64(computeMAC(Key(), 1, 0, sec)));
  WriteSettingsFile(path_, v1);
  auto m = MustOpen();
  ASSERT_TRUE(m);
  EXPECT_TRUE(sink_->Take().empty());
  EXPECT_EQ(m->Get().security.files_per_session, 300);
  decodedDoc doc = Parse();
  EXPECT_FALSE(doc.legacy);
  EXPECT_EQ(doc.generation, 1u);
  EXPECT_EQ(StoredGen(), 1u);

  // With a generation known, a version 1 file is a roll-back.
  m.reset();
  WriteSettingsFile(path_, v1);
  m = MustOpen();
  EXPECT_EQ(sink_->Take(), (std::vector<Event>{{"settings.tamper", "rollback", {}}}));
  EXPECT_EQ(m->Get().security.files_per_session, 300);  // stricter than the default: kept
  EXPECT_EQ(Parse().generation, 2u);
}

TEST_F(SettingsManagerTest, OversizedFileAndDirectory) {
  ASSERT_TRUE(MustOpen());
  WriteSettingsFile(path_, std::string(1048577, ' '));
  auto m = MustOpen();
  ASSERT_TRUE(m);
  EXPECT_EQ(sink_->Take(), (std::vector<Event>{{"settings.tamper", "corrupt", {}}}));
  EXPECT_EQ(Parse().problem, "");
  m.reset();

  fs::remove(path_);
  fs::create_directory(path_);
  auto dir_open = Open();
  ASSERT_FALSE(dir_open);
  EXPECT_TRUE(dir_open.error().Text().starts_with("settings: write config: "))
      << dir_open.error().Text();
  EXPECT_EQ(sink_->Take(), (std::vector<Event>{{"settings.tamper", "corrupt", {}}}));
  EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(SettingsManagerTest, UnsupportedVersionStopsOpen) {
  ASSERT_TRUE(MustOpen());
  WriteSettingsFile(path_, R"({"version": 3})");
  auto m = Open();
  ASSERT_FALSE(m);
  EXPECT_THAT(m, testing::IsError(ErrUnsupportedVersion));
}

TEST_F(SettingsManagerTest, OpenWhileInputControlIsActive) {
  ASSERT_TRUE(MustOpen());
  lock_->active = true;
  // A verified file opens without a word.
  ASSERT_TRUE(MustOpen());
  EXPECT_TRUE(sink_->Take().empty());
  // A tampered one is not repaired.
  std::string text = ReadSettingsFile(path_);
  text.replace(text.find("\"files_per_session\": 500"), 24, "\"files_per_session\": 501");
  WriteSettingsFile(path_, text);
  auto m = Open();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(),
            "settings: weakening change refused while input control is active: config.json failed "
            "verification (mac_mismatch)");
  EXPECT_EQ(sink_->Take(), (std::vector<Event>{{"settings.tamper", "mac_mismatch", {}},
                                               {"settings.change_denied", "open", {}}}));
  EXPECT_EQ(ReadSettingsFile(path_), text);
}

TEST_F(SettingsManagerTest, Update) {
  auto m = MustOpen();
  ASSERT_TRUE(m);
  const int saves = keys_->Saves("settings.gen");

  // No change: nothing written.
  auto [same, err0] = m->Update([](Settings&) { return base::Error(); });
  EXPECT_FALSE(err0);
  EXPECT_EQ(keys_->Saves("settings.gen"), saves);

  // A change function's error comes back unchanged.
  const base::Error mine = base::Error::New("not now");
  auto [kept, err1] = m->Update([&mine](Settings& s) {
    s.general.theme = "dark";
    return mine;
  });
  EXPECT_EQ(err1, mine);
  EXPECT_EQ(kept, Default());

  // A rule violation is refused.
  auto [kept2, err2] = m->Update([](Settings& s) {
    s.security.files_per_session = 0;
    return base::Error();
  });
  EXPECT_THAT(err2, testing::IsError(ErrInvalid));

  auto [added, err3] = m->Update([](Settings& s) {
    s.security.known_devices = {"100-000-006"};
    return base::Error();
  });
  ASSERT_FALSE(err3);
  EXPECT_EQ(added.security.known_devices, std::vector<std::string>{kManagerDevB});
  EXPECT_EQ(StoredGen(), 2u);
  EXPECT_EQ(Parse().settings, added);

  // While input control is active adding a known device weakens and is refused; removing one
  // strengthens and goes through.
  lock_->active = true;
  sink_->Take();
  auto [refused, err4] = m->Update([](Settings& s) {
    s.security.known_devices.push_back(kManagerDevA);
    s.general.theme = "dark";
    return base::Error();
  });
  EXPECT_THAT(err4, testing::IsError(ErrWeakeningRefused));
  EXPECT_TRUE(err4.Text().ends_with(": security.known_devices")) << err4.Text();
  EXPECT_EQ(refused, added);
  EXPECT_EQ(sink_->Take(),
            (std::vector<Event>{{"settings.change_denied", "", {"security.known_devices"}}}));
  auto [removed, err5] = m->Update([](Settings& s) {
    s.security.known_devices.clear();
    return base::Error();
  });
  EXPECT_FALSE(err5);
  EXPECT_TRUE(removed.security.known_devices.empty());
  EXPECT_TRUE(sink_->Take().empty());
  EXPECT_EQ(StoredGen(), 3u);
}

TEST_F(SettingsManagerTest, UpdateStartsFromANewerFileOfAnotherProcess) {
  auto m = MustOpen();
  ASSERT_TRUE(m);
  Settings other = Default();
  other.general.device_name = "from elsewhere";
  WriteSigned(2, other);
  keys_->Put("settings.gen", BE8(2));
  auto [s, err] = m->Update([](Settings& x) {
    x.general.theme = "light";
    return base::Error();
  });
  ASSERT_FALSE(err);
  EXPECT_EQ(s.general.device_name, "from elsewhere");
  EXPECT_EQ(s.general.theme, "light");
  EXPECT_EQ(Parse().generation, 3u);
}

TEST_F(SettingsManagerTest, FailedGenerationSaveRestoresTheFile) {
  auto m = MustOpen();
  ASSERT_TRUE(m);
  const base::Error io = base::Error::New("store failed");
  keys_->FailSave("settings.gen", io);
  auto [s, err] = m->Update([](Settings& x) {
    x.general.theme = "dark";
    return base::Error();
  });
  EXPECT_THAT(err, testing::IsError(io));
  EXPECT_EQ(s, Default());
  EXPECT_EQ(m->Get(), Default());
  const decodedDoc doc = Parse();
  EXPECT_EQ(doc.settings, Default());
  EXPECT_EQ(doc.generation, 2u);
  // The held generation advanced, so the next commit goes above the restored file.
  keys_->FailSave("settings.gen", {});
  auto [s2, err2] = m->Update([](Settings& x) {
    x.general.theme = "dark";
    return base::Error();
  });
  EXPECT_FALSE(err2);
  EXPECT_EQ(Parse().generation, 3u);
}

TEST_F(SettingsManagerTest, ReloadWhileInputControlIsActiveKeepsTheSettingsInForce) {
  auto m = MustOpen();
  ASSERT_TRUE(m);
  auto [cur, err] = m->Update([](Settings& x) {
    x.security.blocked_ids = {kManagerDevA, kManagerDevB};
    return base::Error();
  });
  ASSERT_FALSE(err);
  sink_->Take();
  // Another process removes a blocked ID from a correctly signed file.
  Settings weaker = cur;
  weaker.security.blocked_ids = {kManagerDevB};
  WriteSigned(3, weaker);
  keys_->Put("settings.gen", BE8(3));
  lock_->active = true;
  ASSERT_FALSE(m->Reload());
  EXPECT_EQ(sink_->Take(),
            (std::vector<Event>{{"settings.change_denied", "reload", {"security.blocked_ids"}}}));
  EXPECT_EQ(m->Get(), cur);
  const decodedDoc doc = Parse();
  EXPECT_EQ(doc.settings, cur);
  EXPECT_EQ(doc.generation, 4u);

  // Without input control the same file is taken as it is.
  WriteSigned(5, weaker);
  lock_->active = false;
  ASSERT_FALSE(m->Reload());
  EXPECT_TRUE(sink_->Take().empty());
  EXPECT_EQ(m->Get(), weaker);
  EXPECT_EQ(StoredGen(), 5u);
}

TEST_F(SettingsManagerTest, ReloadReportsTampering) {
  auto m = MustOpen();
  ASSERT_TRUE(m);
  WriteSettingsFile(path_, "{}");
  ASSERT_FALSE(m->Reload());
  EXPECT_EQ(sink_->Take(), (std::vector<Event>{{"settings.tamper", "corrupt", {}}}));
  EXPECT_EQ(Parse().problem, "");
}

TEST_F(SettingsManagerTest, Close) {
  auto m = MustOpen();
  ASSERT_TRUE(m);
  auto [s, err] = m->Update([](Settings& x) {
    x.general.theme = "dark";
    return base::Error();
  });
  ASSERT_FALSE(err);
  m->Close();
  EXPECT_EQ(m->Get(), s);
  auto [zero, closed] = m->Update([](Settings&) { return base::Error(); });
  EXPECT_EQ(closed, ErrClosed);
  EXPECT_EQ(zero, Settings{});
  EXPECT_EQ(m->Reload(), ErrClosed);
  m->Close();  // twice is harmless
}

TEST_F(SettingsManagerTest, CallbacksThatThrow) {
  class ThrowingSink final : public AuditSink {
   public:
    void Record(const Event&) override { throw std::runtime_error("sink down"); }
  };
  class ThrowingLock final : public LockSource {
   public:
    bool InputControlActive() override { throw std::runtime_error("unknown"); }
  };
  ASSERT_TRUE(MustOpen());
  // A lock source that cannot answer counts as active; a throwing sink does not matter.
  auto m = testing::RunDriven(clock_, base::milliseconds(5), [this] {
    return Manager::Open(path_.string(), keys_, std::make_shared<ThrowingLock>(),
                         std::make_shared<ThrowingSink>(), clock_);
  });
  ASSERT_TRUE(m);
  auto [s, err] = (*m)->Update([](Settings& x) {
    x.security.server_addr = "relay";
    return base::Error();
  });
  EXPECT_THAT(err, testing::IsError(ErrWeakeningRefused));
  auto [s2, err2] =
      (*m)->Update([](Settings&) -> base::Error { throw std::runtime_error("oops"); });
  EXPECT_EQ(err2.Text(), "settings: change function failed: oops");
}

TEST_F(SettingsManagerTest, GuardedActions) {
  auto m = MustOpen();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->CheckAction("forget_pin"));
  EXPECT_TRUE(sink_->Take().empty());

  lock_->active = true;
  for (std::string action : {"forget_pin", "reset_device_key", "clear_audit_log", "", "anything"}) {
    base::Error err = m->CheckAction(action);
    EXPECT_THAT(err, testing::IsError(ErrWeakeningRefused)) << action;
    EXPECT_EQ(err.Text(),
              "settings: weakening change refused while input control is active: " + action);
    EXPECT_EQ(sink_->Take(), (std::vector<Event>{{"settings.change_denied", "", {action}}}));
  }

  int runs = 0;
  const base::Error mine = base::Error::New("cleared badly");
  auto op = [&runs, &mine] {
    ++runs;
    return mine;
  };
  EXPECT_THAT(m->RunAction("clear_audit_log", op), testing::IsError(ErrWeakeningRefused));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(sink_->Take().size(), 1u);
  lock_->active = false;
  EXPECT_EQ(m->RunAction("clear_audit_log", op), mine);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(sink_->Take().empty());
  EXPECT_EQ(
      m->RunAction("forget_pin", []() -> base::Error { throw std::runtime_error("boom"); }).Text(),
      "settings: operation failed: boom");

  // Account actions: three names never widen.
  lock_->active = true;
  EXPECT_FALSE(Widening("account_unlink"));
  EXPECT_TRUE(Widening("account_sign_in"));
  EXPECT_FALSE(m->CheckAccountAction("account_unlink"));
  EXPECT_FALSE(m->CheckAccountAction("account_sign_out"));
  EXPECT_TRUE(sink_->Take().empty());
  EXPECT_THAT(m->CheckAccountAction("account_sign_in"), testing::IsError(ErrWeakeningRefused));
  EXPECT_EQ(sink_->Take(),
            (std::vector<Event>{{"settings.change_denied", "", {"account_sign_in"}}}));
  runs = 0;
  EXPECT_THAT(m->RunAccountAction("account_share_team", op), testing::IsError(ErrWeakeningRefused));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(m->RunAccountAction("account_unshare", op), mine);
  EXPECT_EQ(runs, 1);
  sink_->Take();

  // After Close both sentinels are found, and the event is still delivered.
  m->Close();
  base::Error closed = m->CheckAction("reset_device_key");
  EXPECT_THAT(closed, testing::IsError(ErrClosed));
  EXPECT_THAT(closed, testing::IsError(ErrWeakeningRefused));
  EXPECT_EQ(closed.Text(),
            "settings: manager closed: settings: weakening change refused while input control is "
            "active: reset_device_key");
  EXPECT_EQ(sink_->Take(),
            (std::vector<Event>{{"settings.change_denied", "", {"reset_device_key"}}}));
  EXPECT_FALSE(m->CheckAccountAction("account_unlink"));
  lock_->active = false;
  EXPECT_EQ(m->CheckAction("forget_pin"), ErrClosed);
  EXPECT_EQ(m->RunAction("forget_pin", op), ErrClosed);
  EXPECT_EQ(runs, 1);
}

TEST_F(SettingsManagerTest, Sign) {
  auto m = MustOpen();
  ASSERT_TRUE(m);
  const std::vector<uint8_t> data = {'d', 'a', 't', 'a'};
  auto a = m->Sign("netprefs", data);
  auto b = m->Sign("netprefs", data);
  auto c = m->Sign("otherpur", data);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  std::string msg(kep::kLabelSettingsSign);
  msg += std::string("netprefs\0data", 13);
  EXPECT_EQ(*a, crypto::HmacSha256(Key(), crypto::AsBytes(msg)));
  EXPECT_EQ(kep::kLabelSettingsSign.size(), 26u);  // 25 ASCII bytes and the zero byte
  m->Close();
  auto closed = m->Sign("netprefs", data);
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed, testing::IsError(ErrNoSigningKey));
  EXPECT_EQ(closed.error().Text(), "sign netprefs: settings: no signing key");
}

}  // namespace
}  // namespace kestrova::settings
