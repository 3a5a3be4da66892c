#include "agent/encode/openh264/loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/task.h"
#include "platform/crypto/crypto.h"
#include "platform/dynlib/dynlib.h"
#include "platform/net/http.h"
#include "testing/error_matchers.h"

namespace kestrova::openh264 {
namespace {

namespace fs = std::filesystem;

constexpr char kSystemLib[] = "/usr/lib/x86_64-linux-gnu/libopenh264.so.7";

std::string hexSum(std::span<const uint8_t> d) {
  auto s = crypto::Sha256(d);
  std::string out;
  for (uint8_t b : s) out += base::Sprintf("%02x", b);
  return out;
}
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::vector<uint8_t> readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void writeAll(const fs::path& p, std::span<const uint8_t> b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A loopback server that serves one archive, a row pinning it and a fresh library folder.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kestrova-openh264-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    lib_ = readAll(fs::canonical(kSystemLib));
    ASSERT_GT(lib_.size(), 100000u);
    auto archive = dynlib::Bzip2(lib_);
    ASSERT_OK(archive);
    serve(std::string(archive->begin(), archive->end()));
    server_.Handle(
        "GET", "/libtest.so.bz2",
        [this](const base::Context&, const net::ServerRequest& req, net::ResponseWriter& w) {
          std::lock_guard lock(mu_);
          ++hits_;
          agent_ = req.header.Get("User-Agent");
          w.WriteHeader(status_);
          w.Write(body_);
        });
    ASSERT_FALSE(server_.Start("127.0.0.1:0"));
  }
  void TearDown() override {
    server_.Close();
    fs::remove_all(dir_);
  }

  void serve(std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
    status_ = status;
    row_ = Artifact{"2.3.1",      "linux",     "amd64", "libtest.so.bz2", hexSum(bytesOf(body_)),
                    "libtest.so", hexSum(lib_)};
  }
  int hits() {
    std::lock_guard lock(mu_);
    return hits_;
  }

  Loader loader(ConsentFunc consent) {
    Loader l;
    l.Dir = dir_ / "cache";
    l.Consent = std::move(consent);
    l.BaseURL = server_.URL() + "/";
    l.Artifact = row_;
    return l;
  }
  static ConsentFunc yes(int* calls = nullptr, Notice* seen = nullptr) {
    return [calls, seen](const base::Context&, const Notice& n) -> base::Result<bool> {
      if (calls) ++*calls;
      if (seen) *seen = n;
      return true;
    };
  }

  fs::path dir_;
  std::vector<uint8_t> lib_;
  net::HttpServer server_;
  std::mutex mu_;
  std::string body_;
  int status_ = 200;
  int hits_ = 0;
  std::string agent_;
  Artifact row_;
};

TEST_F(LoaderTest, NoPinnedRowRefusesBeforeAnyQuestionOrDownload) {
  Loader l = loader(yes());
  l.Artifact.reset();  // the shipped table has no row for this platform
  int calls = 0;
  l.Consent = yes(&calls);
  auto r = l.Ensure(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r, testing::IsError(ErrNoArtifact));
  EXPECT_EQ(r.error().Text(), "openh264: no pinned binary for this platform: linux/amd64");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(hits(), 0);
  EXPECT_FALSE(fs::exists(l.Dir));
}

TEST_F(LoaderTest, DownloadsInstallsAndLoadsAfterConsent) {
  int calls = 0;
  Notice seen;
  Loader l = loader(yes(&calls, &seen));
  fs::create_directories(l.Dir);
  writeAll(l.Dir / "libtest.so", bytesOf("a library with the wrong digest"));
  auto r = l.Ensure(base::Context::Background());
  ASSERT_OK(r);
  EXPECT_EQ(*r, l.Dir / "libtest.so");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen.URL, server_.URL() + "/libtest.so.bz2");
  EXPECT_EQ(seen.Attribution, "OpenH264 Video Codec provided by Cisco Systems, Inc.");
  EXPECT_EQ(seen.Version, "2.3.1");
  EXPECT_EQ(seen.MaxBytes, 16777216);
  EXPECT_EQ(agent_, "Kestrova");
  EXPECT_EQ(readAll(*r), lib_);
  EXPECT_EQ(fs::status(*r).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Installed and matching: no question, no network.
  l.Consent = [](const base::Context&, const Notice&) -> base::Result<bool> {
    ADD_FAILURE() << "consent asked for an installed library";
    return false;
  };
  auto again = l.Ensure(base::Context::Background());
  ASSERT_OK(again);
  EXPECT_EQ(hits(), 1);

  auto lib = OpenLibrary(*r, {row_});
  ASSERT_OK(lib);
  EXPECT_EQ((*lib)->Version.String(), "2.3.1.2209");
  EXPECT_EQ((*lib)->Artifact, row_);
  EXPECT_NE((*lib)->Create, nullptr);
  EXPECT_NE((*lib)->Destroy, nullptr);
}

TEST_F(LoaderTest, EveryDeclineWrapsErrDeclinedAndTouchesNothing) {
  struct Case {
    const char* name;
    ConsentFunc consent;
  };
  const Case cases[] = {
      {"no callback", nullptr},
      {"no", [](const base::Context&, const Notice&) -> base::Result<bool> { return false; }},
      {"error",
       [](const base::Context&, const Notice&) -> base::Result<bool> {
         return base::Fail(base::Error::New("window closed"));
       }},
      {"fault",
       [](const base::Context&, const Notice&) -> base::Result<bool> {
         throw std::runtime_error("boom");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loader l = loader(c.consent);
    auto r = l.Ensure(base::Context::Background());
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r, testing::IsError(ErrDeclined));
    EXPECT_FALSE(fs::exists(l.Dir));
  }
  EXPECT_EQ(hits(), 0);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Loader l = loader([&](const base::Context&, const Notice&) -> base::Result<bool> {
    cancel();
    return base::Fail(base::Error::New("interrupted"));
  });
  auto r = l.Ensure(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(base::Is(r.error(), ErrDeclined));
  EXPECT_THAT(r, testing::IsError(base::Canceled));
}

TEST_F(LoaderTest, RefusesMissingFolderAndUnsafeNames) {
  Loader l = loader(yes());
  l.Dir.clear();
  auto r = l.Ensure(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "openh264: loader has no data directory");

  for (std::string bad : {"", "..", ".", "a/b", "a\\b", "/abs"}) {
    for (bool archive : {false, true}) {
      Loader u = loader(yes());
      (archive ? u.Artifact->Archive : u.Artifact->Library) = bad;
      auto e = u.Ensure(base::Context::Background());
      ASSERT_FALSE(e.has_value());
      EXPECT_EQ(e.error().Text(), "openh264: unsafe artifact file name " + base::Quote(bad));
    }
  }
  EXPECT_EQ(hits(), 0);
}

TEST_F(LoaderTest, DownloadLimitsAndStatus) {
  serve("missing", 404);
  auto r = loader(yes()).Ensure(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "openh264: download " + server_.URL() + "/libtest.so.bz2: HTTP 404");

  serve(std::string(16777217, 'x'));
  r = loader(yes()).Ensure(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "openh264: " + server_.URL() +
                                  "/libtest.so.bz2 announces 16777217 bytes, limit 16777216");

  // Exactly 16 MiB: the archive padded after its end (the pinned digest covers the padding).
  auto archive = dynlib::Bzip2(lib_);
  ASSERT_OK(archive);
  std::string body(archive->begin(), archive->end());
  body.resize(16777216, '\0');
  serve(body);
  r = loader(yes()).Ensure(base::Context::Background());
  ASSERT_OK(r);
  EXPECT_EQ(readAll(*r), lib_);
}

TEST_F(LoaderTest, ArchiveDigestCheckedBeforeDecompression) {
  Loader l = loader(yes());
  serve("this is not bzip2 at all");
  l.Artifact->ArchiveSHA256 = std::string(64, '0');
  auto r = l.Ensure(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r, testing::IsError(ErrDigestMismatch));
  EXPECT_NE(r.error().Text().find("archive libtest.so.bz2 is "), std::string::npos);

  // Pinned archive that does not decompress: the unpack error.
  l = loader(yes());
  r = l.Ensure(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().rfind("openh264: unpack libtest.so.bz2: ", 0), 0u) << r.error().Text();

  // Wrong library inside a pinned archive.
  auto other = dynlib::Bzip2(bytesOf("not the library"));
  serve(std::string(other->begin(), other->end()));
  r = loader(yes()).Ensure(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r, testing::IsError(ErrDigestMismatch));
  EXPECT_NE(r.error().Text().find("library libtest.so is "), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir_ / "cache"));
}

TEST_F(LoaderTest, DecompressedSizeLimit) {
  for (size_t size : {size_t{33554432}, size_t{33554433}}) {
    std::vector<uint8_t> big(size, 7);
    auto archive = dynlib::Bzip2(big);
    ASSERT_OK(archive);
    serve(std::string(archive->begin(), archive->end()));
    Loader l = loader(yes());
    l.Artifact->LibrarySHA256 = hexSum(big);
    auto r = l.Ensure(base::Context::Background());
    if (size == 33554432) {
      EXPECT_OK(r);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), "openh264: libtest.so.bz2 unpacks to more than 33554432 bytes");
    }
  }
}

TEST_F(LoaderTest, SweepsOnlyStaleTemporaries) {
  Loader l = loader(yes());
  fs::create_directories(l.Dir);
  auto now = fs::file_time_type::clock::now();
  const fs::path stale = l.Dir / "libtest.so.123.tmp";
  const fs::path young = l.Dir / "libtest.so.456.tmp";
  const fs::path other = l.Dir / "other.so.789.tmp";
  for (const auto& p : {stale, young, other}) writeAll(p, bytesOf("partial"));
  fs::last_write_time(stale, now - std::chrono::hours(2));
  fs::last_write_time(young, now - std::chrono::minutes(30));
  fs::last_write_time(other, now - std::chrono::hours(2));
  auto r = l.Ensure(base::Context::Background());
  ASSERT_OK(r);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(LoaderTest, SymlinkAtLibraryPathIsNeverFollowed) {
  const fs::path real = dir_ / "real.so";
  writeAll(real, lib_);
  const fs::path link = dir_ / "link.so";
  fs::create_symlink(real, link);
  auto lib = OpenLibrary(link, {row_});
  ASSERT_FALSE(lib.has_value());
  EXPECT_EQ(lib.error().Text().rfind("openh264: open " + link.string() + ": ", 0), 0u)
      << lib.error().Text();

  // As the installed file, a link is not accepted: the user is asked and the link replaced.
  Loader l = loader(nullptr);
  fs::create_directories(l.Dir);
  fs::create_symlink(real, l.Dir / "libtest.so");
  auto r = l.Ensure(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r, testing::IsError(ErrDeclined));
}

TEST_F(LoaderTest, VersionAndDigestMustMatchThePinnedRow) {
  const fs::path copy = dir_ / "copy.so";
  writeAll(copy, lib_);
  Artifact newer = row_;
  newer.Version = "2.7.0";
  auto lib = OpenLibrary(copy, {newer});
  ASSERT_FALSE(lib.has_value());
  EXPECT_EQ(lib.error().Text(),
            "openh264: " + copy.string() + " reports version 2.3.1, the pinned table says 2.7.0");

  Artifact otherOS = row_;
  otherOS.TargetOS = "windows";
  lib = OpenLibrary(copy, {otherOS});
  ASSERT_FALSE(lib.has_value());
  EXPECT_THAT(lib, testing::IsError(ErrDigestMismatch));
  lib = OpenLibrary(copy);  // the shipped table pins nothing
  EXPECT_FALSE(lib.has_value());
}

TEST_F(LoaderTest, SystemLibraryOwnershipRule) {
  auto real = OpenSystemLibrary();
  ASSERT_OK(real);
  EXPECT_EQ((*real)->Version.String().rfind(HeaderVersion() + ".", 0), 0u);

  const fs::path copy = dir_ / "libopenh264.so.7";
  writeAll(copy, lib_);
  struct Case {
    uid_t fileUID;
    mode_t fileMode;
    uid_t dirUID;
    mode_t dirMode;
    bool ok;
  };
  const Case cases[] = {
      {0, 0100644, 0, 040755, true},     {0, 0100664, 0, 040755, false},
      {0, 0100646, 0, 040755, false},    {1000, 0100644, 0, 040755, false},
      {0, 0100644, 1000, 040755, false}, {0, 0100644, 0, 040777, false},
  };
  for (const Case& c : cases) {
    SystemSource src;
    src.Path = copy;
    src.OwnerOf = [&](const fs::path& p) -> base::Result<dynlib::Ownership> {
      if (p == copy) return dynlib::Ownership{c.fileUID, c.fileMode};
      return dynlib::Ownership{c.dirUID, c.dirMode};
    };
    auto lib = OpenSystemLibrary(src);
    EXPECT_EQ(lib.has_value(), c.ok) << (lib ? "" : lib.error().Text());
  }
}

TEST_F(LoaderTest, RacingInstallsBothSucceed) {
  base::TaskGroup g;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    g.Go([&](const base::Context& ctx) -> base::Error {
      auto r = loader(yes()).Ensure(ctx);
      if (r) ++ok;
      return r ? base::Error() : r.error();
    });
  }
  base::Error err = g.Wait();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(readAll(dir_ / "cache" / "libtest.so"), lib_);
  EXPECT_EQ(fs::status(dir_ / "cache").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(DefaultDirTest, UsesTheCacheHome) {
  const char* old = std::getenv("XDG_CACHE_HOME");
  std::string saved = old ? old : "";
  ::setenv("XDG_CACHE_HOME", "/tmp/cachehome", 1);
  auto d = DefaultDir();
  ASSERT_OK(d);
  EXPECT_EQ(*d, fs::path("/tmp/cachehome/Kestrova/openh264"));
  if (old) {
    ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CACHE_HOME");
  }
}

}  // namespace
}  // namespace kestrova::openh264
