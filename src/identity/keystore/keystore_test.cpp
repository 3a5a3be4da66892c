#include "identity/keystore/keystore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "base/format.h"
#include "identity/keystore/blobdir.h"
#include "platform/crypto/crypto.h"
#include "platform/sealer/fake.h"
#include "platform/sealer/filekey.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::keystore {
namespace {

namespace fs = std::filesystem;
using crypto::AsBytes;
using kestrova::testing::TempDir;
using Bytes = std::vector<uint8_t>;

Bytes ToBytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string Text(const base::SecretBytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

Bytes ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteAll(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

mode_t Mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void SetAge(const fs::path& p, base::Duration age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(ns.count() / 1000000000);
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(ns.count() % 1000000000);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Every test runs with $HOME and the XDG folders inside its own temporary folder, so that no
// test reads or writes the real home folder; the old values come back afterwards.
class KeystoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(var);
      saved_[var] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    ::setenv("HOME", (tmp_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp_ / "xdg-data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "xdg-config").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [var, v] : saved_) {
      if (v) {
        ::setenv(var.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(var.c_str());
      }
    }
  }

  std::shared_ptr<Store> FakeStore(const fs::path& dir, std::shared_ptr<sealer::Sealer> s) {
    auto store = NewSealed(dir.string(), std::move(s));
    EXPECT_TRUE(store) << store.error().Text();
    return store ? *store : nullptr;
  }
  std::shared_ptr<Store> UserStore(const fs::path& dir) {
    auto store = NewDPAPI(dir.string());
    EXPECT_TRUE(store) << store.error().Text();
    return store ? *store : nullptr;
  }

  // The two backends under test: the file-key sealer of the (temporary) user, and the fake.
  struct Backend {
    std::string name;
    std::shared_ptr<Store> store;
    fs::path dir;
  };
  std::vector<Backend> Backends() {
    return {{"filekey", UserStore(tmp_ / "user/keys"), tmp_ / "user/keys"},
            {"fake", FakeStore(tmp_ / "fake/keys", std::make_shared<sealer::FakeSealer>()),
             tmp_ / "fake/keys"}};
  }

  TempDir tmp_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// ---- names ----

TEST(ValidNameTest, Table) {
  const std::string max(64, 'a');
  for (const std::string& ok :
       std::vector<std::string>{"device.key", "a", "x-y_z.q", "con1", "console", "a..b", "a--b",
                                "com10", "lpt", "conx.key", "0", "settings.gen", max}) {
    EXPECT_TRUE(ValidName(ok)) << ok;
  }
  const std::string too_long(65, 'a');
  for (const std::string& bad :
       std::vector<std::string>{"", too_long, "Device.key", ".key", "key.", "-a", "a_", "a b",
                                "a/b", "..", "caf\xc3\xa9", std::string("a\0b", 3), "con",
                                "con.key", "nul.txt", "com7", "lpt0.bin", "aux.a.b"}) {
    EXPECT_FALSE(ValidName(bad)) << bad;
  }
  // Every reserved device stem, alone and with an extension, on every platform.
  for (const char* stem : {"con", "prn", "aux", "nul"}) {
    EXPECT_FALSE(ValidName(stem)) << stem;
    EXPECT_FALSE(ValidName(std::string(stem) + ".key")) << stem;
  }
  for (int i = 0; i <= 9; ++i) {
    for (const char* base : {"com", "lpt"}) {
      const std::string stem = base + std::to_string(i);
      EXPECT_FALSE(ValidName(stem)) << stem;
      EXPECT_FALSE(ValidName(stem + ".x")) << stem;
      EXPECT_TRUE(ValidName(stem + "x")) << stem;
    }
  }
}

TEST_F(KeystoreTest, InvalidNamesAreRefusedByEveryOperation) {
  auto store = FakeStore(tmp_ / "keys", std::make_shared<sealer::FakeSealer>());
  for (std::string_view bad : {"Device.key", "", "con.key"}) {
    const std::string want = base::Sprintf("keystore: invalid secret name: %q", bad);
    base::Error save = store->Save(bad, AsBytes("x"));
    auto load = store->Load(bad);
    base::Error del = store->Delete(bad);
    ASSERT_FALSE(load);
    for (const base::Error& err : {save, load.error(), del}) {
      EXPECT_EQ(err.Text(), want);
      EXPECT_THAT(err, testing::IsError(ErrInvalidName));
    }
  }
  EXPECT_FALSE(fs::exists(tmp_ / "keys"));
}

// ---- round trips ----

TEST_F(KeystoreTest, SaveLoadDeleteWithBothBackends) {
  for (const Backend& b : Backends()) {
    SCOPED_TRACE(b.name);
    ASSERT_TRUE(b.store);
    EXPECT_FALSE(fs::exists(b.dir)) << "nothing is created before the first save";

    auto missing = b.store->Load("device.key");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing, testing::IsError(ErrNotFound));
    EXPECT_EQ(missing.error().Text(), "keystore: load \"device.key\": keystore: secret not found");

    const Bytes seed(32, 0x5a);
    ASSERT_FALSE(b.store->Save("device.key", seed));
    EXPECT_EQ(Mode(b.dir), 0700u);
    EXPECT_EQ(Mode(b.dir.parent_path()), 0700u);
    EXPECT_EQ(Mode(b.dir / "device.key"), 0600u);
    auto loaded = b.store->Load("device.key");
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(Bytes(loaded->data(), loaded->data() + loaded->size()), seed);

    // Two saves of one secret give different files, and the later one is what loads.
    const Bytes first = ReadAll(b.dir / "device.key");
    ASSERT_FALSE(b.store->Save("device.key", seed));
    EXPECT_NE(ReadAll(b.dir / "device.key"), first);
    ASSERT_FALSE(b.store->Save("device.key", AsBytes("replaced")));
    auto replaced = b.store->Load("device.key");
    ASSERT_TRUE(replaced) << replaced.error().Text();
    EXPECT_EQ(Text(*replaced), "replaced");
    // Only the entry is left in the folder (no temporary files).
    EXPECT_EQ(std::distance(fs::directory_iterator(b.dir), fs::directory_iterator()), 1);

    ASSERT_FALSE(b.store->Delete("device.key"));
    EXPECT_FALSE(fs::exists(b.dir / "device.key"));
    auto gone = b.store->Load("device.key");
    ASSERT_FALSE(gone);
    EXPECT_THAT(gone, testing::IsError(ErrNotFound));
    base::Error again = b.store->Delete("device.key");
    EXPECT_THAT(again, testing::IsError(ErrNotFound));
    EXPECT_EQ(again.Text(), "keystore: delete \"device.key\": keystore: secret not found");
  }
}

TEST_F(KeystoreTest, KindAndWeakness) {
  auto user = UserStore(tmp_ / "keys");
  EXPECT_EQ(user->Kind(), "filekey");
  EXPECT_TRUE(user->Weak());
  auto fake = std::make_shared<sealer::FakeSealer>();
  auto store = FakeStore(tmp_ / "keys", fake);
  EXPECT_EQ(store->Kind(), "fake");
  EXPECT_FALSE(store->Weak());
}

TEST_F(KeystoreTest, EntryFormat) {
  auto fake = std::make_shared<sealer::FakeSealer>();
  auto store = FakeStore(tmp_ / "keys", fake);
  ASSERT_FALSE(store->Save("settings.key", AsBytes("the secret")));

  // The sealer saw the 27-byte label and the name as entropy, and the MAC key and secret.
  const Bytes label(kep::kLabelKeystoreEntropy.begin(), kep::kLabelKeystoreEntropy.end());
  EXPECT_EQ(label, ToBytes(std::string("KESTROVA-KEYSTORE-ENTROPY1\0", 27)));
  Bytes entropy = label;
  entropy.insert(entropy.end(), {'s', 'e', 't', 't', 'i', 'n', 'g', 's', '.', 'k', 'e', 'y'});
  EXPECT_EQ(fake->last_entropy(), entropy);

  const Bytes blob = ReadAll(tmp_ / "keys/settings.key");
  ASSERT_GT(blob.size(), 5u + 32u);
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 5), ToBytes("KEKD\x01"));
  const Bytes sealed(blob.begin() + 5, blob.end() - 32);
  const Bytes plaintext = sealer::FakeSealer::PeekPlaintext(sealed);
  ASSERT_EQ(plaintext.size(), 32u + 10u);
  EXPECT_EQ(Bytes(plaintext.begin() + 32, plaintext.end()), ToBytes("the secret"));
  Bytes msg = ToBytes("KEKD\x01");
  msg.push_back(12);
  msg.insert(msg.end(), entropy.begin() + 27, entropy.end());
  msg.insert(msg.end(), sealed.begin(), sealed.end());
  const auto tag = crypto::HmacSha256(std::span(plaintext).first(32), msg);
  EXPECT_EQ(Bytes(blob.end() - 32, blob.end()), Bytes(tag.begin(), tag.end()));

  // A new MAC key at every save.
  ASSERT_FALSE(store->Save("settings.key", AsBytes("the secret")));
  const Bytes blob2 = ReadAll(tmp_ / "keys/settings.key");
  const Bytes plaintext2 =
      sealer::FakeSealer::PeekPlaintext(std::span(blob2).subspan(5, blob2.size() - 37));
  EXPECT_NE(Bytes(plaintext2.begin(), plaintext2.begin() + 32),
            Bytes(plaintext.begin(), plaintext.begin() + 32));
}

// ---- binding and tampering ----

TEST_F(KeystoreTest, EntryCopiedToAnotherNameIsCorrupt) {
  for (const Backend& b : Backends()) {
    SCOPED_TRACE(b.name);
    ASSERT_FALSE(b.store->Save("settings.key", Bytes(32, 1)));
    ASSERT_FALSE(b.store->Save("audit.key", Bytes(32, 2)));
    fs::copy_file(b.dir / "settings.key", b.dir / "audit.key",
                  fs::copy_options::overwrite_existing);
    auto r = b.store->Load("audit.key");
    ASSERT_FALSE(r);
    EXPECT_THAT(r, testing::IsError(ErrSecretCorrupt));
    EXPECT_TRUE(b.store->Load("settings.key"));
  }
}

TEST_F(KeystoreTest, AnotherUsersSealerCannotLoad) {
  auto mine = sealer::NewFileKey(tmp_ / "me");
  auto theirs = sealer::NewFileKey(tmp_ / "them");
  ASSERT_TRUE(mine && theirs);
  ASSERT_FALSE(FakeStore(tmp_ / "keys", *mine)->Save("data.key", Bytes(32, 7)));
  ASSERT_TRUE((*theirs)->Seal(AsBytes("x"), AsBytes("e")));  // they have a key of their own
  auto r = FakeStore(tmp_ / "keys", *theirs)->Load("data.key");
  ASSERT_FALSE(r);
  EXPECT_THAT(r, testing::IsError(ErrSecretCorrupt));
}

TEST_F(KeystoreTest, TamperedEntriesAreCorrupt) {
  for (const Backend& b : Backends()) {
    SCOPED_TRACE(b.name);
    ASSERT_FALSE(b.store->Save("settings.key", Bytes(32, 0x42)));
    const Bytes good = ReadAll(b.dir / "settings.key");
    const size_t n = good.size();
    const std::string corrupt = "keystore: stored secret is corrupt or not decryptable";
    const std::string unknown = "keystore: load \"settings.key\": unknown blob format: " + corrupt;
    const std::string integrity =
        "keystore: load \"settings.key\": integrity check failed: " + corrupt;

    struct Case {
      std::string what;
      std::function<void(Bytes&)> change;
      std::string want_text;  // empty: only ErrSecretCorrupt is checked
    };
    auto flip = [](size_t at) { return [at](Bytes& blob) { blob[at] ^= 0x80; }; };
    const std::vector<Case> cases = {
        {"magic", flip(0), unknown},
        {"magic last byte", flip(3), unknown},
        {"version 0x02", [](Bytes& blob) { blob[4] = 0x02; }, unknown},
        {"version 0x00", [](Bytes& blob) { blob[4] = 0x00; }, unknown},
        {"sealed first byte", flip(5), ""},
        {"sealed middle byte", flip(5 + (n - 37) / 2), ""},
        {"sealed last byte", flip(n - 33), ""},
        {"tag first byte", flip(n - 32), integrity},
        {"tag last byte", flip(n - 1), integrity},
        {"truncated by one", [](Bytes& blob) { blob.pop_back(); }, ""},
        {"tag cut off", [](Bytes& blob) { blob.erase(blob.end() - 32, blob.end()); }, ""},
        {"37 bytes", [](Bytes& blob) { blob.resize(37); }, unknown},
        {"5 bytes", [](Bytes& blob) { blob.resize(5); }, unknown},
        {"empty", [](Bytes& blob) { blob.clear(); }, unknown},
        {"38 bytes", [](Bytes& blob) { blob.resize(38); }, ""},
        {"byte appended", [](Bytes& blob) { blob.push_back(0); }, ""},
        {"69632 bytes", [](Bytes& blob) { blob.resize(69632, 0); }, ""},
        {"69633 bytes", [](Bytes& blob) { blob.resize(69633, 0); },
         "keystore: load \"settings.key\": blob exceeds 69632 bytes: " + corrupt},
        {"1 MiB", [](Bytes& blob) { blob.resize(1 << 20, 0); },
         "keystore: load \"settings.key\": blob exceeds 69632 bytes: " + corrupt},
    };
    for (const Case& c : cases) {
      Bytes blob = good;
      c.change(blob);
      WriteAll(b.dir / "settings.key", blob);
      auto r = b.store->Load("settings.key");
      ASSERT_FALSE(r) << c.what;
      EXPECT_THAT(r, testing::IsError(ErrSecretCorrupt)) << c.what << ": " << r.error().Text();
      if (!c.want_text.empty()) {
        EXPECT_EQ(r.error().Text(), c.want_text) << c.what;
      }
      // Whatever the damage, the error names the entry and shows none of its bytes.
      EXPECT_EQ(r.error().Text().find("BBBB"), std::string::npos) << c.what;
    }
    // A failed load changes nothing on disk.
    WriteAll(b.dir / "settings.key", good);
    EXPECT_TRUE(b.store->Load("settings.key"));
    EXPECT_EQ(ReadAll(b.dir / "settings.key"), good);
  }
}

TEST_F(KeystoreTest, SpecialFilesUnderTheNameAreCorrupt) {
  auto store = FakeStore(tmp_ / "keys", std::make_shared<sealer::FakeSealer>());
  ASSERT_FALSE(store->Save("a", AsBytes("x")));
  fs::create_directory(tmp_ / "keys/dir.key");
  ASSERT_EQ(::mkfifo((tmp_ / "keys/fifo.key").c_str(), 0600), 0);
  for (const char* name : {"dir.key", "fifo.key"}) {
    auto r = store->Load(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Text(), base::Sprintf("keystore: load %q: not a regular file: %s", name,
                                              ErrSecretCorrupt.Text()));
    EXPECT_THAT(r, testing::IsError(ErrSecretCorrupt));
  }
}

// ---- what the sealer reports ----

TEST_F(KeystoreTest, SealerFailuresAndOddResults) {
  auto fake = std::make_shared<sealer::FakeSealer>();
  auto store = FakeStore(tmp_ / "keys", fake);
  const base::Error boom = base::Error::New("boom");

  fake->FailSeal(boom);
  base::Error err = store->Save("a", AsBytes("secret"));
  EXPECT_EQ(err.Text(), "keystore: save \"a\": seal: boom");
  EXPECT_THAT(err, testing::IsError(boom));
  EXPECT_FALSE(fs::exists(tmp_ / "keys/a"));
  fake->FailSeal(base::Error());

  fake->TamperSealed([](Bytes& out) { out.clear(); });
  EXPECT_EQ(store->Save("a", AsBytes("secret")).Text(),
            "keystore: save \"a\": seal returned an empty blob");
  EXPECT_FALSE(fs::exists(tmp_ / "keys/a"));
  fake->TamperSealed(nullptr);

  ASSERT_FALSE(store->Save("a", AsBytes("secret")));
  const std::string corrupt = ErrSecretCorrupt.Text();
  struct Case {
    const char* what;
    base::Error unseal_err;
    std::function<void(base::SecretBytes&)> tamper;
    std::string want;
    bool is_corrupt;
  };
  const Case cases[] = {
      {"not authentic", sealer::ErrNotAuthentic, nullptr,
       "keystore: load \"a\": unseal: " + corrupt + ": " + sealer::ErrNotAuthentic.Text(), true},
      {"sealer cannot work now", boom, nullptr, "keystore: load \"a\": unseal: boom", false},
      {"empty plaintext", base::Error(), [](base::SecretBytes& p) { p = base::SecretBytes(); },
       "keystore: load \"a\": unseal returned an empty secret: " + corrupt, true},
      {"only a MAC key", base::Error(),
       [](base::SecretBytes& p) { p = base::SecretBytes(p.span().first(32)); },
       "keystore: load \"a\": decrypted payload too short: " + corrupt, true},
      {"other MAC key", base::Error(), [](base::SecretBytes& p) { p.data()[0] ^= 1; },
       "keystore: load \"a\": integrity check failed: " + corrupt, true},
  };
  for (const Case& c : cases) {
    fake->FailUnseal(c.unseal_err);
    fake->TamperUnsealed(c.tamper);
    auto r = store->Load("a");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Text(), c.want) << c.what;
    EXPECT_EQ(base::Is(r.error(), ErrSecretCorrupt), c.is_corrupt) << c.what;
  }
}

TEST_F(KeystoreTest, UnreadableMasterKeyIsNotCorruption) {
  auto store = UserStore(tmp_ / "keys");
  ASSERT_FALSE(store->Save("device.key", Bytes(32, 9)));
  const fs::path key = tmp_ / "xdg-data/kestrova/sealer/master.key";
  ASSERT_TRUE(fs::exists(key));
  ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
  auto r = store->Load("device.key");
  ASSERT_FALSE(r);
  EXPECT_FALSE(base::Is(r.error(), ErrSecretCorrupt)) << r.error().Text();
  EXPECT_FALSE(base::Is(r.error(), ErrNotFound));
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  EXPECT_TRUE(store->Load("device.key"));
  // A missing master key is not corruption either: it may only be out of reach (another
  // $XDG_DATA_HOME), and no save makes a new one while entries sealed under it exist.
  const auto key_bytes = [&] {
    std::ifstream in(key, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  fs::remove(key);
  auto lost = store->Load("device.key");
  ASSERT_FALSE(lost);
  EXPECT_FALSE(base::Is(lost.error(), ErrSecretCorrupt)) << lost.error().Text();
  EXPECT_THAT(lost, testing::IsError(sealer::ErrNoMasterKey));
  base::Error save = store->Save("data.key", Bytes(32, 7));
  EXPECT_THAT(save, testing::IsError(sealer::ErrNoMasterKey)) << (save ? save.Text() : "<nil>");
  EXPECT_FALSE(fs::exists(key));
  EXPECT_FALSE(fs::exists(tmp_ / "keys" / "data.key"));
  // Once the key is back, everything opens again.
  std::ofstream(key, std::ios::binary) << key_bytes;
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  EXPECT_TRUE(store->Load("device.key"));
  // Without any other entry a first save makes the key, whatever else shares the folder (the
  // default data directory holds logs, page data and plain files beside the keys).
  ASSERT_FALSE(store->Delete("device.key"));
  fs::remove(key);
  fs::create_directories(tmp_ / "keys" / "logs");
  std::ofstream(tmp_ / "keys" / "cert.json") << "{}";
  EXPECT_FALSE(store->Save("device.key", Bytes(32, 9)));
  EXPECT_TRUE(fs::exists(key));
}

// ---- limits ----

TEST_F(KeystoreTest, SizeLimits) {
  for (const Backend& b : Backends()) {
    SCOPED_TRACE(b.name);
    const Bytes max(65536, 0xab);
    ASSERT_FALSE(b.store->Save("big", max));
    EXPECT_LE(fs::file_size(b.dir / "big"), 69632u);
    auto loaded = b.store->Load("big");
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(Bytes(loaded->data(), loaded->data() + loaded->size()), max);

    base::Error too_big = b.store->Save("big", Bytes(65537, 1));
    EXPECT_EQ(too_big.Text(), "keystore: secret too large: 65537 bytes, limit 65536");
    EXPECT_THAT(too_big, testing::IsError(ErrTooLarge));

    base::Error empty = b.store->Save("big", {});
    EXPECT_EQ(empty.Text(), "keystore: empty secret");
    EXPECT_TRUE(empty == ErrEmpty);

    auto still = b.store->Load("big");
    ASSERT_TRUE(still);
    EXPECT_EQ(still->size(), 65536u) << "refused saves leave the entry alone";

    auto one = b.store->Save("one", Bytes(1, 0));
    ASSERT_FALSE(one);
    auto loaded_one = b.store->Load("one");
    ASSERT_TRUE(loaded_one);
    EXPECT_EQ(loaded_one->size(), 1u);
  }
}

// ---- temporary files ----

TEST_F(KeystoreTest, SaveSweepsOnlyItsOwnStaleTemporaries) {
  auto store = FakeStore(tmp_ / "keys", std::make_shared<sealer::FakeSealer>());
  ASSERT_FALSE(store->Save("settings.key", AsBytes("v1")));
  const fs::path dir = tmp_ / "keys";
  struct Leftover {
    std::string name;
    base::Duration age;
    bool swept;
  };
  const Leftover leftovers[] = {
      {".settings.key.tmp-1234", base::hours(2), true},
      {".settings.key.tmp-99", base::hours(1) + base::minutes(1), true},
      {".settings.key.tmp-5678", base::minutes(30), false},
      {".settings.key.tmp-", base::hours(2), false},
      {".settings.key.tmp-12x", base::hours(2), false},
      {".settings.key.tmp-1.tmp-2", base::hours(2), false},  // a temporary of "settings.key.tmp-1"
      {".audit.key.tmp-1234", base::hours(2), false},
      {"settings.key.tmp-1234", base::hours(2), false},
  };
  for (const Leftover& l : leftovers) {
    WriteAll(dir / l.name, ToBytes("partial"));
    SetAge(dir / l.name, l.age);
  }
  // Links and folders under a matching name are not touched (nor what a link points to).
  WriteAll(tmp_ / "target", ToBytes("keep"));
  fs::create_symlink(tmp_ / "target", dir / ".settings.key.tmp-777");
  SetAge(dir / ".settings.key.tmp-777", base::hours(3));
  fs::create_directory(dir / ".settings.key.tmp-778");
  SetAge(dir / ".settings.key.tmp-778", base::hours(3));

  ASSERT_FALSE(store->Save("settings.key", AsBytes("v2")));
  for (const Leftover& l : leftovers) {
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / l.name)), !l.swept) << l.name;
  }
  EXPECT_TRUE(fs::is_symlink(dir / ".settings.key.tmp-777"));
  EXPECT_TRUE(fs::exists(tmp_ / "target"));
  EXPECT_TRUE(fs::is_directory(dir / ".settings.key.tmp-778"));
  auto v = store->Load("settings.key");
  ASSERT_TRUE(v);
  EXPECT_EQ(Text(*v), "v2");
}

// ---- constructors ----

TEST_F(KeystoreTest, ConstructorArguments) {
  auto fake = std::make_shared<sealer::FakeSealer>();
  for (const char* bad : {"", "keys", "./keys"}) {
    const std::string want =
        base::Sprintf("keystore: directory must be an absolute path, got %q", bad);
    auto a = NewSealed(bad, fake);
    auto b = NewDPAPI(bad);
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    EXPECT_EQ(a.error().Text(), want);
    EXPECT_EQ(b.error().Text(), want);
  }
  auto none = NewSealed((tmp_ / "keys").string(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "keystore: sealer is required");

  // The folder is cleaned: these spellings all name tmp/keys.
  auto messy = NewSealed(tmp_.path().string() + "//x/../keys/./", fake);
  ASSERT_TRUE(messy);
  ASSERT_FALSE((*messy)->Save("a", AsBytes("1")));
  EXPECT_TRUE(fs::exists(tmp_ / "keys/a"));
  EXPECT_FALSE(fs::exists(tmp_ / "x"));
}

TEST_F(KeystoreTest, DefaultUsesTheLocalApplicationDataFolder) {
  auto store = Default("Kestrova");
  ASSERT_TRUE(store) << store.error().Text();
  ASSERT_FALSE((*store)->Save("device.key", Bytes(32, 3)));
  EXPECT_TRUE(fs::is_regular_file(tmp_ / "xdg-data/Kestrova/device.key"));
  EXPECT_TRUE(fs::is_regular_file(tmp_ / "xdg-data/kestrova/sealer/master.key"));
  EXPECT_EQ((*store)->Kind(), "filekey");

  // Another store of the same folder reads what this one wrote.
  auto same = NewDPAPI((tmp_ / "xdg-data/Kestrova").string());
  ASSERT_TRUE(same);
  EXPECT_TRUE((*same)->Load("device.key"));

  // Without $XDG_DATA_HOME the folder lies in the home folder.
  ::unsetenv("XDG_DATA_HOME");
  auto home = Default("kestrova-desktop-0123456789ab");
  ASSERT_TRUE(home) << home.error().Text();
  ASSERT_FALSE((*home)->Save("a", AsBytes("x")));
  EXPECT_TRUE(fs::exists(tmp_ / "home/.local/share/kestrova-desktop-0123456789ab/a"));

  for (const char* bad : {"My App", "", "CON", "Nul.x", "app/..", "-app", "Kestr\xc3\xb6va"}) {
    auto r = Default(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), base::Sprintf("keystore: invalid application name %q", bad));
  }
}

// ---- concurrency ----

TEST_F(KeystoreTest, StoresOfOneFolderWorkSideBySide) {
  auto fake = std::make_shared<sealer::FakeSealer>();
  auto a = FakeStore(tmp_ / "keys", fake);
  auto b = FakeStore(tmp_.path().string() + "/keys/", fake);
  ASSERT_FALSE(a->Save("shared", AsBytes("value-0")));
  std::atomic<int> bad{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        Store& s = (t % 2 == 0) ? *a : *b;
        for (int i = 0; i < 40; ++i) {
          if (t < 2) {
            if (s.Save("shared", AsBytes("value-" + std::to_string(i)))) ++bad;
          } else {
            auto r = s.Load("shared");
            if (!r || Text(*r).rfind("value-", 0) != 0) ++bad;
          }
        }
      });
    }
  }
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace kestrova::keystore
