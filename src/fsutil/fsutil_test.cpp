#include "fsutil/fsutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <thread>

#include "fsutil/file.h"
#include "fsutil/fileops.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/test_clock.h"

namespace kestrova::fsutil {
namespace {

namespace fs = std::filesystem;
using base::Duration;
using base::milliseconds;
using kestrova::testing::ChildArgs;
using kestrova::testing::ChildProcess;
using kestrova::testing::TempDir;

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename());
  return out;
}

std::string Text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

void PutFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string ReadText(const fs::path& path) {
  auto r = ReadFileLimited(path, 1 << 20);
  return r ? Text(*r) : "error: " + r.error().Text();
}

// ---- WriteFileAtomic ----

TEST(WriteFileAtomicTest, WritesAndReplacesPrivately) {
  TempDir dir;
  const fs::path target = dir / "settings.json";
  ASSERT_FALSE(WriteFileAtomic(target, "first", 0600));
  EXPECT_EQ(ReadText(target), "first");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::vector<uint8_t> second = {'s', 0, 'c', 0xff, 'n', 'd'};
  ASSERT_FALSE(WriteFileAtomic(target, second, 0600));
  auto back = ReadFileLimited(target, 100);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, second);
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"settings.json"});
}

TEST(WriteFileAtomicTest, RefusesADirectoryTarget) {
  TempDir dir;
  const fs::path target = dir / "store";
  fs::create_directory(target);
  base::Error err = WriteFileAtomic(target, "data", 0600);
  EXPECT_EQ(err.Text(), "fsutil: replace store: target is a directory");
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"store"});
  EXPECT_TRUE(fs::is_empty(target));
}

TEST(WriteFileAtomicTest, MissingDirectoryLeavesNothing) {
  TempDir dir;
  base::Error err = WriteFileAtomic(dir / "absent" / "cert.json", "data", 0600);
  EXPECT_TRUE(err.Text().starts_with("fsutil: create temporary file for cert.json: "))
      << err.Text();
  EXPECT_TRUE(base::IsNotExist(err));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Writes more than the process may (RLIMIT_FSIZE), so the write itself fails with EFBIG.
KESTROVA_TEST_CHILD(write_beyond_file_size_limit) {
  struct rlimit limit = {4096, 4096};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
  signal(SIGXFSZ, SIG_IGN);
  base::Error err = WriteFileAtomic(ChildArgs().at(0), std::string(64 * 1024, 'n'), 0600);
  std::printf("%s\n", err.Text().c_str());
  return 0;
}

TEST(WriteFileAtomicTest, FailedWriteLeavesOldContentAndNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir / "pins.bin";
  ASSERT_FALSE(WriteFileAtomic(target, "old", 0600));
  auto child = ChildProcess::Start("write_beyond_file_size_limit", {target.string()});
  const std::string line = child.ReadLine();
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_TRUE(line.starts_with("fsutil: write pins.bin: write ")) << line;
  EXPECT_NE(line.find("File too large"), std::string::npos) << line;
  EXPECT_EQ(ReadText(target), "old");
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"pins.bin"});
}

// Makes the target a mount point in a private mount namespace: a rename over it fails with
// EBUSY on every attempt.
KESTROVA_TEST_CHILD(rename_over_mount_point) {
  const fs::path dir = ChildArgs().at(0);
  const fs::path target = dir / "trust.bin";
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount((dir / "other").c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    std::printf("skip\n");
    return 0;
  }
  base::FakeClock clock;
  Duration elapsed{};
  base::Error err = testing::RunDriven(
      clock, milliseconds(1), [&] { return WriteFileAtomic(target, "new", 0600, clock); },
      &elapsed);
  std::printf("%s\n%d\n%lld\n%s\n", err.Text().c_str(), IsTransient(err) ? 1 : 0,
              static_cast<long long>(elapsed / milliseconds(1)), ReadText(target).c_str());
  std::string names;
  for (const auto& name : Names(dir)) names += name + " ";
  std::printf("%s\n", names.c_str());
  return 0;
}

TEST(WriteFileAtomicTest, RenameThatKeepsFailingLeavesOldContentAndNoTemporaryFile) {
  TempDir dir;
  PutFile(dir / "trust.bin", "old");
  PutFile(dir / "other", "mounted");
  auto child = ChildProcess::Start("rename_over_mount_point", {dir.path().string()});
  const std::string first = child.ReadLine();
  if (first == "skip") GTEST_SKIP() << "no private mount namespace here";
  const std::string transient = child.ReadLine();
  const std::string elapsed_ms = child.ReadLine();
  const std::string content = child.ReadLine();
  const std::string names = child.ReadLine();
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_TRUE(first.starts_with("fsutil: replace trust.bin: rename ")) << first;
  // The cause stays reachable, so callers can fall back to writing in place.
  EXPECT_EQ(transient, "1");
  EXPECT_GE(std::stoll(elapsed_ms), 1000);  // retried for about a second
  EXPECT_LE(std::stoll(elapsed_ms), 1050);
  EXPECT_EQ(content, "mounted");
  EXPECT_EQ(names, "other trust.bin ");
  EXPECT_EQ(ReadText(dir / "trust.bin"), "old");
}

TEST(WriteFileAtomicTest, ReadersSeeOneWholeVersion) {
  TempDir dir;
  const fs::path target = dir / "heads.json";
  const std::string a(3000, 'a'), b(7000, 'b');
  ASSERT_FALSE(WriteFileAtomic(target, a, 0600));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      if (base::Error err = WriteFileAtomic(target, i % 2 ? a : b, 0600)) {
        ADD_FAILURE() << err.Text();
        break;
      }
    }
  });
  for (int i = 0; i < 300; ++i) {
    const std::string got = ReadText(target);
    ASSERT_TRUE(got == a || got == b) << got.substr(0, 80);
  }
  stop = true;
  writer.join();
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"heads.json"});
}

// ---- ReadFileLimited ----

// A crash between creating the temporary and renaming it leaves the temporary behind; every
// store writes through here, so the next write of the same file removes what a crash left,
// and only that: a temporary another writer may still be filling is recent.
TEST(WriteFileAtomicTest, TheNextWriteRemovesTemporariesACrashLeft) {
  TempDir tmp;
  const fs::path target = tmp.path() / "settings.json";
  const base::Time now = base::FromUnixSeconds(2'000'000'000);
  struct Leftover {
    std::string name;
    Duration age;
    bool removed;
  };
  const std::vector<Leftover> leftovers = {
      {".settings.json.tmp-1234", base::hours(2), true},
      {".settings.json.tmp-5678", base::minutes(30), false},  // a writer may still be at it
      {".settings.json.tmp-12x", base::hours(2), false},
      {".settings.json.tmp-1.tmp-2", base::hours(2), false},  // of "settings.json.tmp-1"
      {".pins.json.tmp-1234", base::hours(2), false},
  };
  for (const Leftover& l : leftovers) {
    std::ofstream(tmp.path() / l.name) << "partial";
    const auto when =
        std::chrono::duration_cast<std::chrono::nanoseconds>((now - l.age).time_since_epoch());
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(when.count() / 1000000000);
    ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(when.count() % 1000000000);
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp.path() / l.name).c_str(), ts, 0), 0);
  }
  base::FakeClock clock(now);
  ASSERT_FALSE(WriteFileAtomic(target, std::string_view("{}"), 0600, clock));
  for (const Leftover& l : leftovers) {
    EXPECT_EQ(fs::exists(tmp.path() / l.name), !l.removed) << l.name;
  }
  EXPECT_TRUE(fs::exists(target));
}

TEST(ReadFileLimitedTest, Limits) {
  TempDir dir;
  PutFile(dir / "four", "abcd");
  PutFile(dir / "empty", "");
  struct Case {
    const char* file;
    int64_t limit;
    std::string want;  // content, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"four", 4, "abcd", true},
      {"four", 3, "four exceeds 3 bytes", false},
      {"four", 0, "four exceeds 0 bytes", false},
      {"four", std::numeric_limits<int64_t>::max(), "abcd", true},
      {"empty", 0, "", true},
      {"four", -1, "four: negative read limit -1", false},
  };
  for (const Case& c : cases) {
    auto got = ReadFileLimited(dir / c.file, c.limit);
    SCOPED_TRACE(std::string(c.file) + " limit " + std::to_string(c.limit));
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? Text(*got) : got.error().Text(), c.want);
  }
}

TEST(ReadFileLimitedTest, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  for (const char* name : {"folder", "pipe"}) {
    auto got = ReadFileLimited(dir / name, 100);  // the pipe must not block the open
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), std::string(name) + " is not a regular file");
  }
}

TEST(OpenRegularTest, OpensOnlyARegularFileByItsOwnName) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::ofstream(dir / "file") << "bytes";
  fs::create_symlink(dir / "file", dir / "link");

  auto f = File::OpenRegular(dir / "file");
  ASSERT_TRUE(f) << f.error().Text();
  std::vector<uint8_t> buf(16);
  auto n = f->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);

  for (const char* name : {"folder", "pipe"}) {  // the pipe must not block the open
    auto got = File::OpenRegular(dir / name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), ErrNotRegularFile) << name;
  }
  auto link = File::OpenRegular(dir / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(base::SystemCode(link.error()), std::error_code(ELOOP, std::generic_category()))
      << link.error().Text();
  auto missing = File::OpenRegular(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

TEST(ReadFileLimitedTest, WaitsBrieflyOnlyForFilesThisProcessKnows) {
  TempDir dir;
  base::FakeClock clock;
  Duration elapsed{};
  auto read = [&](const fs::path& path, std::function<void(Duration)> before_step = {}) {
    return testing::RunDriven(
        clock, milliseconds(1), [&] { return ReadFileLimited(path, 100, clock); }, &elapsed,
        before_step);
  };

  // Never seen: the missing-file error at once, unwrapped.
  auto got = read(dir / "never");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::IsNotExist(got.error()));
  EXPECT_TRUE(got.error().Causes().empty());
  EXPECT_EQ(elapsed, Duration::zero());

  // Written by this process, then gone: about 300 ms, then the same error.
  const fs::path written = dir / "written";
  ASSERT_FALSE(WriteFileAtomic(written, "v1", 0600));
  fs::remove(written);
  got = read(written);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::IsNotExist(got.error()));
  EXPECT_GE(elapsed, milliseconds(300));
  EXPECT_LE(elapsed, milliseconds(350));
  // Reported missing once, it is forgotten: the next read fails at once.
  got = read(written);
  ASSERT_FALSE(got);
  EXPECT_EQ(elapsed, Duration::zero());

  // Opened by this process before (written by someone else), then gone: also waited for.
  const fs::path opened = dir / "opened";
  PutFile(opened, "x");
  ASSERT_TRUE(read(opened));
  fs::remove(opened);
  got = read(opened);
  ASSERT_FALSE(got);
  EXPECT_GE(elapsed, milliseconds(300));

  // Replaced by another process: missing for 100 ms, then back with new content.
  ASSERT_FALSE(WriteFileAtomic(written, "v1", 0600));
  fs::remove(written);
  bool put_back = false;
  got = read(written, [&](Duration at) {
    if (at >= milliseconds(100) && !put_back) {
      PutFile(written, "v2");
      put_back = true;
    }
  });
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Text(*got), "v2");
  EXPECT_GE(elapsed, milliseconds(100));
  EXPECT_LT(elapsed, milliseconds(300));
}

}  // namespace
}  // namespace kestrova::fsutil
