#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/format.h"
#include "platform/crypto/crypto.h"
#include "platform/sealer/fake.h"
#include "platform/sealer/filekey.h"
#include "testing/temp_dir.h"

namespace kestrova::sealer {
namespace {

namespace fs = std::filesystem;
using crypto::AsBytes;
using kestrova::testing::TempDir;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string Text(const base::SecretBytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::shared_ptr<Sealer> MustFileKey(const fs::path& dir) {
  auto s = NewFileKey(dir);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? *s : nullptr;
}

std::vector<uint8_t> ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

mode_t Mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// ---- the file-key sealer ----

TEST(FileKeySealerTest, RoundTripMakesPrivateKeyOnFirstSeal) {
  TempDir tmp;
  const fs::path dir = tmp / "data/kestrova/sealer";
  auto s = MustFileKey(dir);
  EXPECT_EQ(s->Kind(), "filekey");
  EXPECT_TRUE(s->Weak());
  EXPECT_FALSE(fs::exists(tmp / "data")) << "nothing is created before the first seal";

  auto sealed = s->Seal(AsBytes("the secret"), AsBytes("purpose"));
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_EQ(sealed->size(), 1 + 12 + 10 + 16u);
  EXPECT_EQ(Mode(tmp / "data"), 0700u);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir / "master.key"), 0600u);
  const auto key_file = ReadAll(dir / "master.key");
  ASSERT_EQ(key_file.size(), 37u);
  EXPECT_EQ(std::string(key_file.begin(), key_file.begin() + 5), std::string("KEMK\x01"));
  // Only the key file is left in the folder (the temporary file is gone).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // Another sealer on the same folder (another process, say) uses the same key.
  auto other = MustFileKey(dir);
  auto opened = other->Unseal(*sealed, AsBytes("purpose"));
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(Text(*opened), "the secret");

  // A second sealing of the same plaintext differs (fresh nonce) and the key is kept.
  auto again = s->Seal(AsBytes("the secret"), AsBytes("purpose"));
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *sealed);
  EXPECT_EQ(ReadAll(dir / "master.key"), key_file);
}

TEST(FileKeySealerTest, TamperedOrRebound) {
  TempDir tmp;
  auto s = MustFileKey(tmp / "k");
  auto stranger = MustFileKey(tmp / "other-user");
  const std::string entropy("label\0name", 10);
  auto sealed = s->Seal(AsBytes("0123456789"), AsBytes(entropy));
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(stranger->Seal(AsBytes("x"), AsBytes("e")));  // gives the stranger a key

  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
    std::string entropy = std::string("label\0name", 10);  // as sealed
    Sealer* by = nullptr;
  };
  auto flip = [](size_t at) { return [at](std::vector<uint8_t>& b) { b[at] ^= 0x01; }; };
  const size_t n = sealed->size();
  const Case cases[] = {
      {"version byte", flip(0)},
      {"version 0x02", [](std::vector<uint8_t>& b) { b[0] = 0x02; }},
      {"nonce", flip(5)},
      {"ciphertext", flip(1 + 12 + 3)},
      {"tag", flip(n - 1)},
      {"truncated by one", [](std::vector<uint8_t>& b) { b.pop_back(); }},
      {"shorter than the overhead", [](std::vector<uint8_t>& b) { b.resize(28); }},
      {"empty", [](std::vector<uint8_t>& b) { b.clear(); }},
      {"byte appended", [](std::vector<uint8_t>& b) { b.push_back(0); }},
      {"other entropy", nullptr, std::string("label\0nama", 10)},
      {"entropy prefix", nullptr, "label"},
      {"another user's key", nullptr, std::string("label\0name", 10), stranger.get()},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> blob = *sealed;
    if (c.change) c.change(blob);
    Sealer* by = c.by ? c.by : s.get();
    auto r = by->Unseal(blob, AsBytes(c.entropy));
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(base::Is(r.error(), ErrNotAuthentic)) << c.what << ": " << r.error().Text();
  }
  auto ok = s->Unseal(*sealed, AsBytes(std::string("label\0name", 10)));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(Text(*ok), "0123456789");
}

TEST(FileKeySealerTest, UnsealWithoutKeyFailsAndCreatesNothing) {
  TempDir tmp;
  auto s = MustFileKey(tmp / "k");
  auto sealed = s->Seal(AsBytes("secret"), AsBytes("e"));
  ASSERT_TRUE(sealed);
  ASSERT_EQ(::unlink((tmp / "k/master.key").c_str()), 0);
  auto r = s->Unseal(*sealed, AsBytes("e"));
  ASSERT_FALSE(r);
  // Its own error, not corruption: the key may only be out of reach.
  EXPECT_TRUE(base::Is(r.error(), ErrNoMasterKey)) << r.error().Text();
  EXPECT_FALSE(base::Is(r.error(), ErrNotAuthentic)) << r.error().Text();
  EXPECT_NE(r.error().Text().find("no master key at"), std::string::npos) << r.error().Text();
  EXPECT_FALSE(fs::exists(tmp / "k/master.key"));
  // A caller that holds sealed data gets no new key either.
  auto kept = s->SealWithExistingKey(AsBytes("new"), AsBytes("e"));
  ASSERT_FALSE(kept);
  EXPECT_TRUE(base::Is(kept.error(), ErrNoMasterKey)) << kept.error().Text();
  EXPECT_FALSE(fs::exists(tmp / "k/master.key"));
  // A plain seal makes a new key, and the old sealing stays unopenable.
  ASSERT_TRUE(s->Seal(AsBytes("new"), AsBytes("e")));
  auto old = s->Unseal(*sealed, AsBytes("e"));
  ASSERT_FALSE(old);
  EXPECT_TRUE(base::Is(old.error(), ErrNotAuthentic)) << old.error().Text();
  auto fresh = s->SealWithExistingKey(AsBytes("again"), AsBytes("e"));
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_TRUE(s->Unseal(*fresh, AsBytes("e")));
}

TEST(FileKeySealerTest, UnusableKeyFileIsRefusedNeverReplaced) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& key)> spoil;
    const char* want;
  };
  const Case cases[] = {
      {"readable by others", [](const fs::path& k) { ASSERT_EQ(::chmod(k.c_str(), 0644), 0); },
       "may be read by other users (mode 0644)"},
      {"too short", [](const fs::path& k) { ASSERT_EQ(::truncate(k.c_str(), 36), 0); },
       "has an unknown format"},
      {"wrong magic",
       [](const fs::path& k) {
         std::fstream f(k, std::ios::in | std::ios::out | std::ios::binary);
         f.put('X');
       },
       "has an unknown format"},
      {"a link",
       [](const fs::path& k) {
         fs::rename(k, k.string() + ".real");
         fs::create_symlink(k.string() + ".real", k);
       },
       "is not a regular file"},
      {"a folder",
       [](const fs::path& k) {
         fs::remove(k);
         fs::create_directory(k);
       },
       "is not a regular file"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    auto s = MustFileKey(tmp.path());
    auto sealed = s->Seal(AsBytes("secret"), AsBytes("e"));
    ASSERT_TRUE(sealed);
    const fs::path key = tmp / "master.key";
    c.spoil(key);
    const bool regular = fs::is_regular_file(fs::symlink_status(key));
    const auto before = regular ? ReadAll(key) : std::vector<uint8_t>{};

    auto opened = s->Unseal(*sealed, AsBytes("e"));
    ASSERT_FALSE(opened) << c.what;
    // The key may come back once the user fixes the file: this is not a lost secret.
    EXPECT_FALSE(base::Is(opened.error(), ErrNotAuthentic)) << c.what;
    EXPECT_NE(opened.error().Text().find(c.want), std::string::npos)
        << c.what << ": " << opened.error().Text();

    auto resealed = s->Seal(AsBytes("secret"), AsBytes("e"));
    ASSERT_FALSE(resealed) << c.what;
    EXPECT_NE(resealed.error().Text().find(c.want), std::string::npos) << c.what;
    if (regular) {
      EXPECT_EQ(ReadAll(key), before) << c.what << ": key file changed";
    }
  }
}

TEST(FileKeySealerTest, ForeignKeyFileIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: cannot make a file of another user";
  TempDir tmp;
  auto s = MustFileKey(tmp.path());
  auto sealed = s->Seal(AsBytes("secret"), AsBytes("e"));
  ASSERT_TRUE(sealed);
  ASSERT_EQ(::chown((tmp / "master.key").c_str(), 65534, 65534), 0);
  auto r = s->Unseal(*sealed, AsBytes("e"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("belongs to user 65534, not to user 0"), std::string::npos)
      << r.error().Text();
}

TEST(FileKeySealerTest, RacingFirstSealsAgreeOnOneKey) {
  TempDir tmp;
  constexpr int kThreads = 8;
  std::vector<std::vector<uint8_t>> sealed(kThreads);
  std::vector<std::string> errors(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto s = NewFileKey(tmp / "k");
        auto r = (*s)->Seal(AsBytes("secret " + std::to_string(i)), AsBytes("e"));
        if (r) {
          sealed[i] = *r;
        } else {
          errors[i] = r.error().Text();
        }
      });
    }
  }
  auto reader = MustFileKey(tmp / "k");
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(errors[i], "") << i;
    auto r = reader->Unseal(sealed[i], AsBytes("e"));
    ASSERT_TRUE(r) << i << ": " << r.error().Text();
    EXPECT_EQ(Text(*r), "secret " + std::to_string(i));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "k"), fs::directory_iterator()), 1);
}

TEST(FileKeySealerTest, ArgumentsAndUserFolder) {
  for (const char* bad : {"", "relative/dir"}) {
    auto r = NewFileKey(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(),
              base::Sprintf("sealer: key folder must be an absolute path, got %q", bad));
  }
  TempDir tmp;
  auto s = MustFileKey(tmp.path());
  auto r = s->Seal(AsBytes("x"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "sealer: seal: empty entropy");

  // The user's sealer keeps its key in the local application data folder.
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", (tmp / "xdg").c_str(), 1);
  auto user = NewUserSealer();
  if (old) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  ASSERT_TRUE(user) << user.error().Text();
  ASSERT_TRUE((*user)->Seal(AsBytes("x"), AsBytes("e")));
  EXPECT_TRUE(fs::is_regular_file(tmp / "xdg/kestrova/sealer/master.key"));
}

// ---- the fake ----

TEST(FakeSealerTest, BoundToEntropyAndInstance) {
  FakeSealer a, b;
  EXPECT_EQ(a.Kind(), "fake");
  auto sealed = a.Seal(AsBytes("plain"), AsBytes("entropy"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(FakeSealer::PeekPlaintext(*sealed), Bytes("plain"));
  EXPECT_EQ(a.last_entropy(), Bytes("entropy"));
  EXPECT_EQ(Text(a.last_plaintext()), "plain");

  auto ok = a.Unseal(*sealed, AsBytes("entropy"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(Text(*ok), "plain");
  for (Sealer* by : {static_cast<Sealer*>(&a), static_cast<Sealer*>(&b)}) {
    auto r = by->Unseal(*sealed, AsBytes(by == &a ? "entropx" : "entropy"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrNotAuthentic));
  }
  std::vector<uint8_t> flipped = *sealed;
  flipped.back() ^= 1;
  EXPECT_FALSE(a.Unseal(flipped, AsBytes("entropy")));
  EXPECT_EQ(a.seals(), 1);
  EXPECT_EQ(a.unseals(), 3);
}

TEST(FakeSealerTest, InjectedFailuresAndTampering) {
  FakeSealer f;
  const base::Error boom = base::Error::New("boom");
  f.FailSeal(boom);
  auto s = f.Seal(AsBytes("p"), AsBytes("e"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), boom));
  f.FailSeal(base::Error());
  auto sealed = f.Seal(AsBytes("p"), AsBytes("e"));
  ASSERT_TRUE(sealed);

  f.FailUnseal(boom);
  EXPECT_FALSE(f.Unseal(*sealed, AsBytes("e")));
  f.FailUnseal(base::Error());

  f.TamperUnsealed([](base::SecretBytes& b) { b = base::SecretBytes(AsBytes("other")); });
  auto changed = f.Unseal(*sealed, AsBytes("e"));
  ASSERT_TRUE(changed);
  EXPECT_EQ(Text(*changed), "other");

  f.TamperSealed([](std::vector<uint8_t>& b) { b.clear(); });
  auto empty = f.Seal(AsBytes("p"), AsBytes("e"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  f.SetWeak(true);
  EXPECT_TRUE(f.Weak());
}

}  // namespace
}  // namespace kestrova::sealer
