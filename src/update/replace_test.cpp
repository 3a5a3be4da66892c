#include "update/replace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "testing/child_process.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"
#include "update/errors.h"
#include "update/update_test_util.h"

extern char** environ;

namespace kestrova::update {
namespace {

namespace fs = std::filesystem;
using testing::IsError;

std::string ReadReplaceFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteReplaceFile(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary) << data;
}
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

File ReplaceFileOf(std::string_view content) {
  return File{"kestrova",
              "linux",
              "amd64",
              "1.2.0/kestrova",
              static_cast<int64_t>(content.size()),
              testutil::HexDigest(content)};
}

struct ReplaceStringReader final : Reader {
  std::string data;
  size_t at = 0;
  explicit ReplaceStringReader(std::string d) : data(std::move(d)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    const size_t n = std::min(buf.size(), data.size() - at);
    std::copy_n(data.data() + at, n, buf.data());
    at += n;
    return n;
  }
};

// A file system for the fault matrix: the same operations as OSFS without the flushes (the
// matrix is about which names exist, and thousands of flushes would make it slow). The
// operation numbered fail_at (0-based, counting every operation but LockDir) fails without
// effect; after stop_after operations every further one fails without effect, as if the power
// went off (with tear, a WriteFile at that point writes half its bytes first). inject may fail
// any operation by its name and paths.
struct FaultFS final : FS {
  OSFS real;
  int ops = 0;
  int fail_at = -1;
  int stop_after = -1;
  bool tear = false;
  std::function<base::Error(std::string_view op, const fs::path& a, const fs::path& b)> inject;

  static base::Error Sys(std::error_code ec, std::string_view op, const fs::path& p) {
    return base::Error::System(ec, std::string(op) + " " + p.string());
  }
  base::Error Step(std::string_view op, const fs::path& a, const fs::path& b = {}) {
    const int n = ops++;
    if (stop_after >= 0 && n >= stop_after) return base::Error::New("power lost");
    if (n == fail_at) return base::Errorf("injected failure of %s", op);
    if (inject) return inject(op, a, b);
    return {};
  }
  base::Result<std::vector<uint8_t>> ReadFile(const fs::path& p) override {
    if (base::Error err = Step("read", p)) return base::Fail(err);
    return real.ReadFile(p);
  }
  base::Error Remove(const fs::path& p) override {
    if (base::Error err = Step("remove", p)) return err;
    std::error_code ec;
    if (!fs::remove(p, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return ec ? Sys(ec, "remove", p) : base::Error();
  }
  base::Error Rename(const fs::path& a, const fs::path& b) override {
    if (base::Error err = Step("rename", a, b)) return err;
    std::error_code ec;
    fs::rename(a, b, ec);
    return ec ? Sys(ec, "rename", a) : base::Error();
  }
  base::Result<FileInfo> Stat(const fs::path& p) override {
    if (base::Error err = Step("stat", p)) return base::Fail(err);
    return real.Stat(p);
  }
  base::Error WriteFile(const fs::path& p, std::span<const uint8_t> data) override {
    const bool tearing = tear && stop_after >= 0 && ops == stop_after;
    if (base::Error err = Step("write", p)) {
      if (tearing) Write(p, data.first(data.size() / 2));  // the torn write
      return err;
    }
    Write(p, data);
    return {};
  }
  static void Write(const fs::path& p, std::span<const uint8_t> data) {
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
  }
  base::Result<std::unique_ptr<DirLock>> LockDir(const fs::path& dir) override {
    return real.LockDir(dir);
  }
};

const std::string kOld = "#!/bin/sh\necho old\n";
const std::string kNew = "#!/bin/sh\necho new\n";

struct Dir {
  testing::TempDir tmp;
  OSFS osfs;
  Replacer r{&osfs, tmp.path(), "kestrova"};

  fs::path N(std::string_view suffix = "") const { return r.path(suffix); }
  base::Error Replace(FS& fs, const std::string& content, std::string_view from = "1.0.0",
                      std::string_view to = "1.2.0") {
    Replacer with{&fs, r.Dir, r.Name};
    ReplaceStringReader src(content);
    return with.Replace(src, ReplaceFileOf(content), from, to);
  }
  base::Error Replace(const std::string& content) { return Replace(osfs, content); }
};

TEST(ReplacerTest, FirstInstallAndTwoReplacements) {
  Dir d;
  ASSERT_OK(d.Replace(d.osfs, kOld, "", "1.0.0"));
  EXPECT_EQ(ReadReplaceFile(d.N()), kOld);
  EXPECT_EQ(ReadReplaceFile(d.N(".update")), R"({"state":"swapped","from":"","to":"1.0.0"})");
  EXPECT_EQ(Names(d.tmp.path()), (std::vector<std::string>{"kestrova", "kestrova.update"}));
  EXPECT_EQ(fs::status(d.N()).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(d.N(".update")).permissions(), fs::perms(0600));
  ASSERT_OK(d.r.Confirm());
  ASSERT_OK(d.r.Confirm());  // without a journal

  ASSERT_OK(d.Replace("#!/bin/sh\necho middle\n"));
  ASSERT_OK(d.Replace(kNew));  // a pending journal is simply overwritten
  ASSERT_OK(d.r.Confirm());
  EXPECT_EQ(ReadReplaceFile(d.N()), kNew);
  EXPECT_EQ(ReadReplaceFile(d.N(".old")), "#!/bin/sh\necho middle\n");
  EXPECT_EQ(Names(d.tmp.path()), (std::vector<std::string>{"kestrova", "kestrova.old"}));

  // The replaced file runs.
  FILE* p = popen(d.N().c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[64] = {};
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  EXPECT_EQ(pclose(p), 0);
  EXPECT_STREQ(line, "new\n");
}

TEST(ReplacerTest, MismatchLeavesEverythingAsItWas) {
  Dir d;
  WriteReplaceFile(d.N(), kOld);
  ReplaceStringReader src(kNew + "x");
  base::Error err = d.r.Replace(src, ReplaceFileOf(kNew), "1.0.0", "1.2.0");
  EXPECT_THAT(err, IsError(ErrFileMismatch));
  EXPECT_EQ(ReadReplaceFile(d.N()), kOld);
  EXPECT_EQ(Names(d.tmp.path()), std::vector<std::string>{"kestrova"});
}

TEST(ReplacerTest, RecoverTable) {
  struct Case {
    std::string name;
    std::optional<std::string> journal;  // nullopt: none
    bool n, nNew, nOld;
    std::string result;  // or the error text with <N> and <OLD>
    std::vector<std::string> left;
  };
  const std::string swapping = R"({"state":"swapping","from":"1.0.0","to":"1.2.0"})";
  const std::string swapped = R"({"state":"swapped","from":"1.0.0","to":"1.2.0"})";
  const std::vector<Case> cases = {
      {"no journal, stale new", std::nullopt, true, true, false, "nothing", {"kestrova"}},
      {"no journal, nothing", std::nullopt, false, false, false, "nothing", {}},
      {"swapped, all",
       swapped,
       true,
       true,
       true,
       "pending",
       {"kestrova", "kestrova.new", "kestrova.old", "kestrova.update"}},
      {"swapped, none", swapped, false, false, false, "pending", {"kestrova.update"}},
      {"swapping, N and new", swapping, true, true, false, "rolled_back", {"kestrova"}},
      {"not json, N and new",
       "{\"state\":\"swa",
       true,
       true,
       true,
       "rolled_back",
       {"kestrova", "kestrova.old"}},
      {"unknown state",
       R"({"state":"done","from":"1","to":"2"})",
       true,
       true,
       false,
       "rolled_back",
       {"kestrova"}},
      {"empty journal", "", true, true, false, "rolled_back", {"kestrova"}},
      {"swapping, N only",
       swapping,
       true,
       false,
       true,
       "pending",
       {"kestrova", "kestrova.old", "kestrova.update"}},
      {"swapping, old and new", swapping, false, true, true, "rolled_back", {"kestrova"}},
      {"swapping, old only", swapping, false, false, true, "rolled_back", {"kestrova"}},
      {"swapping, new only", swapping, false, true, false, "rolled_back", {}},
      {"swapping, none",
       swapping,
       false,
       false,
       false,
       "update: <N> and <OLD> are both missing",
       {"kestrova.update"}},
      // An interrupted first install has no previous version to lose.
      {"first install, none",
       R"({"state":"swapping","from":"","to":"1.2.0"})",
       false,
       false,
       false,
       "rolled_back",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir d;
    if (c.journal) WriteReplaceFile(d.N(".update"), *c.journal);
    if (c.n) WriteReplaceFile(d.N(), "N");
    if (c.nNew) WriteReplaceFile(d.N(".new"), "NEW");
    if (c.nOld) WriteReplaceFile(d.N(".old"), "OLD");
    WriteReplaceFile(d.N(".rollback"), "R");
    auto got = d.r.Recover();
    if (c.result.starts_with("update: ")) {
      ASSERT_FALSE(got);
      std::string want = c.result;
      want.replace(want.find("<N>"), 3, d.N().string());
      want.replace(want.find("<OLD>"), 5, d.N(".old").string());
      EXPECT_EQ(got.error().Text(), want);
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(RecoverResultName(*got), c.result);
    }
    EXPECT_EQ(Names(d.tmp.path()), c.left);
    if (c.name == "swapping, N only") {
      EXPECT_EQ(ReadReplaceFile(d.N(".update")), swapped);  // the same versions, now "swapped"
    }
    if (c.name == "swapping, old and new" || c.name == "swapping, old only") {
      EXPECT_EQ(ReadReplaceFile(d.N()), "OLD");
    }
    if (c.journal == swapped) {
      EXPECT_EQ(ReadReplaceFile(d.N(".update")), swapped);
    }
  }
}

// Every operation of a replacement, failed or cut off by a power loss (a torn journal write
// included), leaves files from which Recover gets back the old or the new program under N,
// and the next replacement then succeeds.
class ReplacerFaultTest : public ::testing::TestWithParam<bool> {};

TEST_P(ReplacerFaultTest, EveryFaultAndCrashPointRecovers) {
  const bool firstInstall = GetParam();
  int total = 0;
  {
    Dir d;
    WriteReplaceFile(d.N(), kOld);
    FaultFS count;
    ASSERT_OK(d.Replace(count, kNew));
    total = count.ops;
    ASSERT_GT(total, 8);
  }
  struct Fault {
    int fail_at;
    int stop_after;
    bool tear;
  };
  std::vector<Fault> faults;
  for (int n = 0; n <= total; ++n) {
    // A power loss after n operations, with a torn write when it cuts a journal write.
    faults.push_back({-1, n, false});
    faults.push_back({-1, n, true});
    // Operation n fails, and the power goes while the replacement cleans up after it.
    for (int later : {-1, 0, 1, 2}) faults.push_back({n, later < 0 ? -1 : n + 1 + later, false});
  }
  {
    for (const Fault& fault : faults) {
      {
        {
          SCOPED_TRACE(base::Sprintf("first install %v, fail at %d, stop after %d, tear %v",
                                     firstInstall, fault.fail_at, fault.stop_after, fault.tear));
          Dir d;
          if (!firstInstall) {
            WriteReplaceFile(d.N(), kOld);
            WriteReplaceFile(d.N(".old"), "older");
          }
          FaultFS faulty;
          faulty.fail_at = fault.fail_at;
          faulty.stop_after = fault.stop_after;
          faulty.tear = fault.tear;
          // A first install has no previous version to record.
          base::Error err = d.Replace(faulty, kNew, firstInstall ? "" : "1.0.0");
          if (!err) {
            EXPECT_EQ(ReadReplaceFile(d.N()), kNew);
          }
          FaultFS clean;
          Replacer after{&clean, d.r.Dir, d.r.Name};
          auto rec = after.Recover();
          ASSERT_OK(rec);
          EXPECT_FALSE(fs::exists(d.N(".new")));
          if (*rec != RecoverResult::kPending) {
            EXPECT_FALSE(fs::exists(d.N(".update")));
          }
          if (fs::exists(d.N())) {
            const std::string now = ReadReplaceFile(d.N());
            EXPECT_TRUE(now == kOld || now == kNew) << now;
            if (firstInstall) {
              EXPECT_EQ(now, kNew);
            }
          } else {
            EXPECT_TRUE(firstInstall);  // nothing was installed before
          }
          ASSERT_OK(d.Replace(clean, "#!/bin/sh\necho newer\n"));
          ASSERT_OK(after.Confirm());
          EXPECT_EQ(ReadReplaceFile(d.N()), "#!/bin/sh\necho newer\n");
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FirstInstallOrReplacement, ReplacerFaultTest, ::testing::Bool());

TEST(ReplacerTest, FailedMoveInWithFailedRestoreNamesBothAndRecovers) {
  Dir d;
  WriteReplaceFile(d.N(), kOld);
  FaultFS faulty;
  faulty.inject = [&](std::string_view op, const fs::path& from, const fs::path&) -> base::Error {
    if (op != "rename") return {};
    if (from == d.N(".new")) return base::Error::New("no space");
    if (from == d.N(".old")) return base::Error::New("busy");
    return {};
  };
  base::Error err = d.Replace(faulty, kNew);
  EXPECT_EQ(err.Text(), "update: install the new executable: no space (and restore: busy)");
  EXPECT_EQ(Names(d.tmp.path()),
            (std::vector<std::string>{"kestrova.new", "kestrova.old", "kestrova.update"}));
  auto rec = d.r.Recover();
  ASSERT_OK(rec);
  EXPECT_EQ(*rec, RecoverResult::kRolledBack);
  EXPECT_EQ(ReadReplaceFile(d.N()), kOld);
  EXPECT_EQ(Names(d.tmp.path()), std::vector<std::string>{"kestrova"});

  // A failed move-in whose restore works cleans up at once.
  FaultFS once;
  once.inject = [&](std::string_view op, const fs::path& from, const fs::path&) -> base::Error {
    return op == "rename" && from == d.N(".new") ? base::Error::New("no space") : base::Error();
  };
  EXPECT_EQ(d.Replace(once, kNew).Text(), "update: install the new executable: no space");
  EXPECT_EQ(ReadReplaceFile(d.N()), kOld);
  EXPECT_EQ(Names(d.tmp.path()), std::vector<std::string>{"kestrova"});
}

TEST(ReplacerTest, StaleNewAndRollbackLeftoversAreCleared) {
  Dir d;
  WriteReplaceFile(d.N(), kOld);
  WriteReplaceFile(d.N(".new"), "stale");
  WriteReplaceFile(d.N(".rollback"), "left by a rollback");
  auto rec = d.r.Recover();
  ASSERT_OK(rec);
  EXPECT_EQ(*rec, RecoverResult::kNothing);
  EXPECT_EQ(Names(d.tmp.path()), std::vector<std::string>{"kestrova"});
  WriteReplaceFile(d.N(".new"), "stale");
  ASSERT_OK(d.Replace(kNew));
  EXPECT_EQ(ReadReplaceFile(d.N()), kNew);
}

TEST(ReplacerTest, Rollback) {
  Dir d;
  WriteReplaceFile(d.N(), kOld);
  EXPECT_EQ(d.r.Rollback(), ErrNoPreviousVersion);
  EXPECT_EQ(ErrNoPreviousVersion.Text(), "update: no previous version to roll back to");
  EXPECT_EQ(Names(d.tmp.path()), std::vector<std::string>{"kestrova"});

  ASSERT_OK(d.Replace(kNew));  // journal "swapped", not confirmed
  ASSERT_OK(d.r.Rollback());
  EXPECT_EQ(ReadReplaceFile(d.N()), kOld);
  EXPECT_EQ(Names(d.tmp.path()), std::vector<std::string>{"kestrova"});
  EXPECT_EQ(d.r.Rollback(), ErrNoPreviousVersion);

  // Without N, the previous version simply comes back.
  WriteReplaceFile(d.N(".old"), "previous");
  fs::remove(d.N());
  ASSERT_OK(d.r.Rollback());
  EXPECT_EQ(ReadReplaceFile(d.N()), "previous");

  // A failed rename back restores the current program.
  WriteReplaceFile(d.N(".old"), "previous2");
  FaultFS faulty;
  faulty.inject = [&](std::string_view op, const fs::path& from, const fs::path&) -> base::Error {
    return op == "rename" && from == d.N(".old") ? base::Error::New("busy") : base::Error();
  };
  Replacer with{&faulty, d.r.Dir, d.r.Name};
  EXPECT_EQ(with.Rollback().Text(), "update: roll back: busy");
  EXPECT_EQ(ReadReplaceFile(d.N()), "previous");
  EXPECT_EQ(ReadReplaceFile(d.N(".old")), "previous2");
}

// The running program's file may be renamed and deleted: a rollback run from it succeeds and
// the moved-aside file is gone at once.
TEST(ReplacerTest, RollbackFromTheRunningExecutable) {
  Dir d;
  fs::copy_file("/bin/sleep", d.N());
  fs::permissions(d.N(), fs::perms(0755));
  WriteReplaceFile(d.N(".old"), kOld);
  pid_t pid = 0;
  const std::string exe = d.N().string();
  char arg1[] = "30";
  char* argv[] = {const_cast<char*>(exe.c_str()), arg1, nullptr};
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  ASSERT_OK(d.r.Rollback());
  EXPECT_EQ(ReadReplaceFile(d.N()), kOld);
  EXPECT_EQ(Names(d.tmp.path()), std::vector<std::string>{"kestrova"});
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);  // still running
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

KESTROVA_TEST_CHILD(hold_replace_lock) {
  OSFS osfs;
  auto lock = osfs.LockDir(testing::ChildArgs().at(0));
  if (!lock) {
    std::printf("error %s\n", lock.error().Text().c_str());
    std::fflush(stdout);
    return 1;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  for (;;) pause();  // until the parent kills it
}

TEST(ReplacerTest, AnotherReplacementIsRefusedWhileTheLockIsHeld) {
  Dir d;
  WriteReplaceFile(d.N(), kOld);
  WriteReplaceFile(d.N(".old"), "older");
  auto child = testing::ChildProcess::Start("hold_replace_lock", {d.tmp.path().string()});
  ASSERT_EQ(child.ReadLine(), "locked");
  const std::string want = "update: another replacement is running in " + d.tmp.path().string();
  base::Error replace = d.Replace(kNew);
  EXPECT_THAT(replace, IsError(ErrReplacementRunning));
  EXPECT_EQ(replace.Text(), want);
  EXPECT_EQ(d.r.Rollback().Text(), want);
  EXPECT_EQ(Names(d.tmp.path()), (std::vector<std::string>{"kestrova", "kestrova.old"}));
  EXPECT_EQ(ReadReplaceFile(d.N()), kOld);
  // Nor may a confirmation delete the journal of a swap that the holder may be making: after a
  // crash mid-swap the next recovery needs it.
  WriteReplaceFile(d.N(".update"), "swapping");
  EXPECT_EQ(d.r.Confirm().Text(), want);
  EXPECT_EQ(ReadReplaceFile(d.N(".update")), "swapping");
  ASSERT_EQ(::unlink(d.N(".update").c_str()), 0);
  // In this process too, a second holder is refused.
  {
    auto held = d.osfs.LockDir(d.tmp.path());
    EXPECT_THAT(held, IsError(ErrReplacementRunning));
  }
  child.Kill();
  ASSERT_OK(d.Replace(kNew));
  EXPECT_EQ(ReadReplaceFile(d.N()), kNew);
}

TEST(JournalTest, ReadingRule) {
  using internal::Journal;
  auto eq = [](const Journal& a, const Journal& b) {
    return a.state == b.state && a.from == b.from && a.to == b.to;
  };
  EXPECT_TRUE(eq(internal::parseJournal(R"({"state":"swapped","from":"1","to":"2","x":[1]})"),
                 Journal{"swapped", "1", "2"}));
  for (const std::string bad :
       {"", "{", "[]", R"({"state":"Swapped","from":"1","to":"2"})",
        R"({"state":"swapped","from":1,"to":"2"})", R"({"from":"1","to":"2"})"}) {
    EXPECT_TRUE(eq(internal::parseJournal(bad), Journal{"swapping", "", ""})) << bad;
  }
  EXPECT_EQ(internal::encodeJournal({"swapping", "1.0.0", "1.1.0"}),
            R"({"state":"swapping","from":"1.0.0","to":"1.1.0"})");
}

}  // namespace
}  // namespace kestrova::update
