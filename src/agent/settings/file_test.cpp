#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/settings/file_internal.h"
#include "agent/settings/settings.h"
#include "agent/settings/settings_internal.h"
#include "base/format.h"
#include "fsutil/transient.h"
#include "identity/keystore/fake.h"
#include "kep/labels.h"
#include "platform/crypto/crypto.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::settings {
namespace {

using namespace internal;
namespace fs = std::filesystem;
using kestrova::keystore::FakeKeyStore;
using kestrova::testing::TempDir;

constexpr const char* kFileDevA = "123456786";
constexpr const char* kFileDevB = "100000006";

std::vector<uint8_t> Key(uint8_t fill = 7) { return std::vector<uint8_t>(32, fill); }

std::string Replace(std::string s, std::string_view from, std::string_view to) {
  const auto pos = s.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

size_t Lines(std::string_view s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

void WriteFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SettingsFileTest, WrittenFormOfTheDefaults) {
  const auto key = Key();
  auto bytes = encode(key, 1, Default());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Lines(*bytes), 29u);
  EXPECT_TRUE(bytes->ends_with("}\n"));
  const std::string head =
      "{\n"
      "  \"version\": 2,\n"
      "  \"generation\": 1,\n"
      "  \"general\": {\n"
      "    \"device_name\": \"\",\n"
      "    \"language\": \"\",\n"
      "    \"theme\": \"system\",\n"
      "    \"sound_on_request\": true,\n";
  EXPECT_TRUE(bytes->starts_with(head)) << *bytes;
  EXPECT_NE(
      bytes->find("  \"security\": {\n    \"blocked_ids\": [],\n    \"known_devices\": [],\n"),
      std::string::npos);
  // The MAC covers the compact security member as written, under the settings label.
  const std::string compact_sec =
      R"({"blocked_ids":[],"known_devices":[],"audit_retention_days":180,"server_addr":"",)"
      R"("update_check":true,"unattended":false,"files_max_size":4294967296,)"
      R"("files_per_session":500,"files_default_dir":"","clipboard_allow":true,)"
      R"("android_sensitive_pause_known":true})";
  std::string msg(kep::kLabelSettingsMAC);
  msg += std::string("\0\0\0\x02", 4);
  msg += std::string("\0\0\0\0\0\0\0\x01", 8);
  msg += compact_sec;
  const auto mac = crypto::HmacSha256(key, crypto::AsBytes(msg));
  EXPECT_EQ(computeMAC(key, 2, 1, compact_sec), mac);
  EXPECT_NE(bytes->find("  \"mac\": \"" + crypto::EncodeStdBase64(mac) + "\"\n}\n"),
            std::string::npos);
  EXPECT_EQ(kep::kLabelSettingsMAC.size(), 27u);  // 26 ASCII bytes and the zero byte
}

TEST(SettingsFileTest, RoundTripAndEscapes) {
  const auto key = Key();
  Settings s = Default();
  s.general.device_name = "<Ann & Bob>\u2028";
  s.security.blocked_ids = {kFileDevB, kFileDevA};
  s.security.server_addr = "relay:443";
  auto bytes = encode(key, 42, s);
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find(R"("device_name": "\u003cAnn \u0026 Bob\u003e\u2028")"), std::string::npos);
  EXPECT_NE(bytes->find("\"blocked_ids\": [\n      \"100000006\",\n      \"123456786\"\n    ],"),
            std::string::npos)
      << *bytes;
  auto doc = parseDoc(*bytes, key, false);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->problem, "");
  EXPECT_FALSE(doc->legacy);
  EXPECT_EQ(doc->generation, 42u);
  // The device name fails its rule, so it reads back empty; the rest is the record.
  Settings want = s;
  want.general.device_name = "";
  want.security.blocked_ids = {kFileDevB, kFileDevA};
  EXPECT_EQ(doc->settings, want);
}

TEST(SettingsFileTest, MACCoversTheStoredTextOfTheSecurityMember) {
  const auto key = Key();
  Settings s = Default();
  s.security.server_addr = "relay-7";
  const std::string good = *encode(key, 3, s);
  struct Case {
    std::string name;
    std::string bytes;
    std::string problem;
  };
  const Case cases[] = {
      {"as written", good, ""},
      {"byte-order mark", "\xEF\xBB\xBF" + good, ""},
      {"re-indented",
       Replace(Replace(good, "\n    \"blocked_ids\": [],", "\"blocked_ids\"  :\t[ ],"),
               "\"update_check\": true", "\r\n\"update_check\"\n:\ntrue"),
       ""},
      {"general edited", Replace(good, "\"theme\": \"system\"", "\"theme\": \"blue\""), ""},
      {"value changed", Replace(good, "\"files_per_session\": 500", "\"files_per_session\": 400"),
       "mac_mismatch"},
      {"escape changed", Replace(good, "\"relay-7\"", "\"relay\\u002d7\""), "mac_mismatch"},
      {"generation changed", Replace(good, "\"generation\": 3", "\"generation\": 4"),
       "mac_mismatch"},
      {"member order",
       Replace(Replace(good, "\"unattended\": false,", ""), "\"update_check\": true,",
               "\"unattended\": false,\"update_check\": true,"),
       "mac_mismatch"},
      {"mac empty", Replace(good, good.substr(good.find("\"mac\": \"") + 8, 44), ""),
       "mac_missing"},
      {"mac not base64", Replace(good, good.substr(good.find("\"mac\": \"") + 8, 4), "!!!!"),
       "mac_mismatch"},
  };
  for (const auto& c : cases) {
    auto doc = parseDoc(c.bytes, key, false);
    ASSERT_TRUE(doc) << c.name;
    EXPECT_EQ(doc->problem, c.problem) << c.name;
    if (c.problem.empty()) {
      EXPECT_EQ(doc->settings.security.server_addr, "relay-7") << c.name;
    } else {
      EXPECT_EQ(doc->settings.security.server_addr, "") << c.name;  // salvage drops it
    }
    EXPECT_EQ(doc->settings.general.theme, "system") << c.name;
  }
  // Another key: mismatch. A fresh key: key_missing without looking at the MAC.
  EXPECT_EQ(parseDoc(good, Key(8), false)->problem, "mac_mismatch");
  EXPECT_EQ(parseDoc(good, key, true)->problem, "key_missing");
}

TEST(SettingsFileTest, DocumentDefects) {
  const auto key = Key();
  const std::string good = *encode(key, 3, Default());
  struct Case {
    std::string name;
    std::string bytes;
    std::string problem;
  };
  const Case cases[] = {
      {"not JSON", "hello", "corrupt"},
      {"array", "[1,2]", "corrupt"},
      {"empty", "", "corrupt"},
      {"version 0", Replace(good, "\"version\": 2", "\"version\": 0"), "corrupt"},
      {"version -1", Replace(good, "\"version\": 2", "\"version\": -1"), "corrupt"},
      {"version missing", Replace(good, "\"version\": 2,", ""), "corrupt"},
      {"version string", Replace(good, "\"version\": 2", "\"version\": \"2\""), "corrupt"},
      {"version float", Replace(good, "\"version\": 2", "\"version\": 2.0"), "corrupt"},
      {"generation negative", Replace(good, "\"generation\": 3", "\"generation\": -3"), "corrupt"},
      {"mac number", Replace(good, "\"mac\": \"", "\"mac\": 5, \"x\": \""), "corrupt"},
      {"security missing", Replace(good, "\"security\"", "\"other\""), "invalid"},
      // Member names match without regard to case; the last duplicate wins.
      {"upper-case names",
       Replace(Replace(good, "\"version\"", "\"VERSION\""), "\"mac\"", "\"Mac\""), ""},
      {"duplicate version", Replace(good, "\"version\": 2,", "\"version\": 7, \"Version\": 2,"),
       ""},
  };
  for (const auto& c : cases) {
    auto doc = parseDoc(c.bytes, key, false);
    ASSERT_TRUE(doc) << c.name;
    EXPECT_EQ(doc->problem, c.problem) << c.name;
    if (c.problem == "corrupt") {
      EXPECT_EQ(doc->settings, Default()) << c.name;
    }
  }
  auto v3 = parseDoc(Replace(good, "\"version\": 2", "\"version\": 3"), key, false);
  ASSERT_FALSE(v3);
  EXPECT_THAT(v3, testing::IsError(ErrUnsupportedVersion));
  EXPECT_EQ(v3.error().Text(),
            "settings: unsupported config version: file has version 3, this build reads up to 2");
}

TEST(SettingsFileTest, VerifiedButInvalidSecurityIsSalvaged) {
  const auto key = Key();
  auto with_security = [&key](std::string_view sec) {
    const auto mac = computeMAC(key, 2, 1, *base::CompactJSON(sec));
    return base::Sprintf(R"({"version":2,"generation":1,"general":{},"security":%s,"mac":"%s"})",
                         sec, crypto::EncodeStdBase64(mac));
  };
  struct Case {
    std::string sec;
    std::string problem;
    int64_t files_per_session;  // verified or salvaged
  };
  const Case cases[] = {
      {R"({"files_per_session":300})", "", 300},
      {R"({"FILES_PER_SESSION":300})", "", 300},
      {R"({"files_per_session":300,"extra":1})", "invalid", 300},
      {R"({"unattended":true,"files_per_session":300})", "invalid", 300},
      {R"({"files_per_session":"300"})", "invalid", 500},
      {R"({"files_per_session":300.0})", "invalid", 500},
      {R"({"audit_retention_days":10,"files_per_session":300})", "invalid", 300},
      {R"({"blocked_ids":["x"],"files_per_session":300})", "invalid", 300},
      {R"([1])", "invalid", 500},
  };
  for (const auto& c : cases) {
    auto doc = parseDoc(with_security(c.sec), key, false);
    ASSERT_TRUE(doc) << c.sec;
    EXPECT_EQ(doc->problem, c.problem) << c.sec;
    EXPECT_EQ(doc->settings.security.files_per_session, c.files_per_session) << c.sec;
  }
  // A verified member lacking files_per_session reads the default.
  auto doc = parseDoc(with_security(R"({"blocked_ids":["123 456 786"]})"), key, false);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->problem, "");
  EXPECT_EQ(doc->settings.security.files_per_session, 500);
  EXPECT_EQ(doc->settings.security.blocked_ids, std::vector<std::string>{kFileDevA});
}

TEST(SettingsFileTest, SalvageKeepsOnlyWhatIsStricter) {
  auto v = base::ParseJSON(R"({
    "blocked_ids": ["123-456-786", "bad", "100000006"],
    "known_devices": ["987654329"],
    "server_addr": "evil",
    "audit_retention_days": 365,
    "files_max_size": 8589934592,
    "files_per_session": 100,
    "clipboard_allow": false,
    "update_check": false,
    "files_default_dir": "/tmp",
    "android_sensitive_pause_known": false
  })");
  ASSERT_TRUE(v);
  Security want = DefaultSecurity();
  want.blocked_ids = {kFileDevB, kFileDevA};
  want.audit_retention_days = 365;
  want.files_per_session = 100;
  want.clipboard_allow = false;
  EXPECT_EQ(salvageRaw(*v), want);

  // Out of range or looser values leave the defaults; exact member names only.
  auto loose = base::ParseJSON(
      R"({"audit_retention_days": 90, "files_max_size": 1, "files_per_session": 20000,)"
      R"( "clipboard_allow": null, "Blocked_IDs": ["123456786"], "blocked_ids": "x"})");
  EXPECT_EQ(salvageRaw(*loose), DefaultSecurity());
  EXPECT_EQ(salvageRaw(*base::ParseJSON("[]")), DefaultSecurity());
}

TEST(SettingsFileTest, StrengthenedOnly) {
  Security cand = DefaultSecurity();
  cand.blocked_ids = {kFileDevB};
  cand.known_devices = {kFileDevA};
  cand.audit_retention_days = 200;
  cand.files_max_size = 2 * 1048576;
  cand.server_addr = "x";
  Security cur = DefaultSecurity();
  cur.blocked_ids = {kFileDevA};
  cur.audit_retention_days = 400;
  cur.files_per_session = 50;
  cur.clipboard_allow = false;
  Security want = DefaultSecurity();
  want.blocked_ids = {kFileDevB, kFileDevA};
  want.audit_retention_days = 400;
  want.files_max_size = 2 * 1048576;
  want.files_per_session = 50;
  want.clipboard_allow = false;
  EXPECT_EQ(strengthenedOnly(cand, cur), want);
  // The all-zero record contributes nothing.
  EXPECT_EQ(strengthenedOnly(DefaultSecurity(), Security{}), DefaultSecurity());
  Security off;
  off.clipboard_allow = false;  // no file policy: its switch does not count
  EXPECT_EQ(strengthenedOnly(off, Security{}), DefaultSecurity());
}

TEST(SettingsFileTest, VersionOneIgnoresTheGeneration) {
  const auto key = Key();
  const std::string sec = R"({"files_per_session":300})";
  const auto mac = computeMAC(key, 1, 0, sec);
  const std::string v1 = base::Sprintf(
      R"({"version":1,"generation":99,"general":{"theme":"dark"},"security":%s,"mac":"%s"})", sec,
      crypto::EncodeStdBase64(mac));
  auto doc = parseDoc(v1, key, false);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->problem, "");
  EXPECT_TRUE(doc->legacy);
  EXPECT_EQ(doc->generation, 0u);
  EXPECT_EQ(doc->settings.general.theme, "dark");
  EXPECT_EQ(doc->settings.security.files_per_session, 300);
}

TEST(SettingsFileTest, ReadConfigRefusesIrregularAndOversizedFiles) {
  TempDir dir;
  base::Clock& clock = base::SystemClock();
  const fs::path p = dir / "config.json";
  EXPECT_TRUE(base::IsNotExist(readConfig(p, clock).error()));
  WriteFile(p, std::string(1048576, ' '));
  EXPECT_TRUE(readConfig(p, clock));
  WriteFile(p, std::string(1048577, ' '));
  EXPECT_THAT(readConfig(p, clock), testing::IsError(ErrConfigFile));
  fs::remove(p);
  fs::create_directory(p);
  EXPECT_THAT(readConfig(p, clock), testing::IsError(ErrConfigFile));
  fs::remove(p);
  fs::create_symlink(dir.path(), p);
  EXPECT_THAT(readConfig(p, clock), testing::IsError(ErrConfigFile));
}

TEST(SettingsFileTest, InPlaceFallbackAfterATransientReplaceFailure) {
  TempDir dir;
  const fs::path p = dir / "config.json";
  auto busy = [](const fs::path&, std::string_view) {
    return base::Errorf("fsutil: replace %s: %w", "config.json",
                        base::Error::FromErrno(EBUSY, "rename"));
  };
  WriteFile(p, "a much longer old content");
  ASSERT_FALSE(writeFileAtomic(p, "new", base::SystemClock(), busy));
  EXPECT_EQ(ReadFile(p), "new");
  // No file to write in place: both errors are reported, the replace error in the chain.
  fs::remove(p);
  base::Error err = writeFileAtomic(p, "new", base::SystemClock(), busy);
  ASSERT_TRUE(err);
  EXPECT_TRUE(fsutil::IsTransient(err));
  EXPECT_TRUE(err.Text().starts_with("fsutil: replace config.json: "));
  EXPECT_NE(err.Text().find(" (in-place fallback: "), std::string::npos) << err.Text();
  EXPECT_FALSE(fs::exists(p));
  // A failure that is not transient is returned as it is.
  auto denied = [](const fs::path&, std::string_view) {
    return base::Error::FromErrno(EACCES, "rename");
  };
  WriteFile(p, "old");
  EXPECT_EQ(writeFileAtomic(p, "new", base::SystemClock(), denied).Text(),
            base::Error::FromErrno(EACCES, "rename").Text());
  EXPECT_EQ(ReadFile(p), "old");
}

TEST(SettingsFileTest, KeyAndGeneration) {
  FakeKeyStore ks;
  // Absent: created when allowed, refused otherwise.
  EXPECT_THAT(loadKey(ks, false), testing::IsError(ErrKeyUnavailable));
  auto k = loadKey(ks, true);
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->fresh);
  EXPECT_EQ(k->key.size(), 32u);
  auto again = loadKey(ks, false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->fresh);
  EXPECT_TRUE(std::equal(k->key.span().begin(), k->key.span().end(), again->key.span().begin()));
  // A 16-byte key is replaced when allowed, refused otherwise.
  ks.Put("settings.key", std::vector<uint8_t>(16, 1));
  EXPECT_THAT(loadKey(ks, false), testing::IsError(ErrKeyUnavailable));
  auto replaced = loadKey(ks, true);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->fresh);
  EXPECT_EQ(ks.Peek("settings.key").size(), 32u);
  // A corrupt entry counts as absent; another failure is passed on.
  ks.FailLoad("settings.key", keystore::ErrSecretCorrupt);
  EXPECT_THAT(loadKey(ks, false), testing::IsError(ErrKeyUnavailable));
  const base::Error io = base::Error::New("disk on fire");
  ks.FailLoad("settings.key", io);
  auto failed = loadKey(ks, true);
  EXPECT_THAT(failed, testing::IsError(io));
  EXPECT_EQ(failed.error().Text(), "settings: load settings.key: disk on fire");
  ks.FailLoad("settings.key", {});
  ks.Put("settings.key", {1});
  ks.FailSave("settings.key", io);
  EXPECT_EQ(loadKey(ks, true).error().Text(), "settings: save settings.key: disk on fire");

  auto g = loadGen(ks);
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->found);
  ASSERT_FALSE(saveGen(ks, 0x0102030405060708));
  EXPECT_EQ(ks.Peek("settings.gen"), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  g = loadGen(ks);
  EXPECT_TRUE(g->found);
  EXPECT_EQ(g->gen, 0x0102030405060708u);
  ks.Put("settings.gen", {1, 2, 3});
  g = loadGen(ks);
  EXPECT_FALSE(g->found);
  EXPECT_EQ(g->gen, 0u);
  ks.FailLoad("settings.gen", io);
  EXPECT_EQ(loadGen(ks).error().Text(), "settings: load settings.gen: disk on fire");
  ks.FailSave("settings.gen", io);
  EXPECT_EQ(saveGen(ks, 1).Text(), "settings: save settings.gen: disk on fire");
}

TEST(SettingsFileTest, LockFileBesideTheSettings) {
  TempDir dir;
  const fs::path p = dir / "config.json";
  EXPECT_EQ(lockPath(p), dir / ".config.json.lock");
  auto held = lockConfig(p, base::SystemClock());
  ASSERT_TRUE(held);
  EXPECT_TRUE(fs::exists(dir / ".config.json.lock"));
  held->Release();
  EXPECT_FALSE(fs::exists(dir / ".config.json.lock"));
  // A lock file in a folder that cannot exist fails with the file's name.
  auto bad = lockConfig(dir / "missing" / "config.json", base::SystemClock());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("settings: lock config.json: ")) << bad.error().Text();
  // The in-process mutex was released with the failure.
  EXPECT_TRUE(lockConfig(p, base::SystemClock()));
}

}  // namespace
}  // namespace kestrova::settings
