#include "desktop/app/support.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/app/support_internal.h"
#include "fsutil/file.h"
#include "identity/files.h"
#include "kep/b64u.h"
#include "testing/child_process.h"
#include "testing/error_matchers.h"
#include "testing/pki.h"
#include "testing/temp_dir.h"
#include "testing/test_clock.h"

namespace kestrova::app {
namespace {

namespace fs = std::filesystem;
using internal::supportKeepAccess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string readSupportFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every entry under root, relative, sorted; folders end in "/", links in "@".
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      rel += "@";
    } else if (it->is_directory()) {
      rel += "/";
    }
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A stored cert.json holding one self-signed leaf ending at notAfter.
std::string certJSON(base::Time notAfter, bool ephemeral) {
  testing::CertSpec spec;
  spec.common_name = "123456789";
  spec.not_before = notAfter - base::hours(48);
  spec.not_after = notAfter;
  testing::MintedCert leaf = testing::MustMint(spec, nullptr);
  identity::certFile file;
  file.v = identity::kCertFileVersion;
  file.id = "123456789";
  file.chain = {kep::EncodeB64u(leaf.der)};
  file.ephemeral = ephemeral;
  return identity::encodeCertFile(file);
}

class SupportTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  fs::path temp_ = tmp_ / "temp" / "Kestrova-Support";
  fs::path local_ = tmp_ / "local" / "Kestrova-Support";
  fs::path identity_ = local_ / "identity";
  SupportKeep keep_{local_.string()};

  // A run directory as a program leaves it.
  fs::path makeRun(const std::string& name = "run-17") {
    const fs::path run = temp_ / name;
    write(run / "keys" / "device.key", "key");
    write(run / "cert.json", "{}");
    write(run / "logs" / "kestrova.log", "{\"msg\":\"stopped\"}\n");
    write(run / "WebView" / "cache", "x");
    write(run / "settings" / "webview" / "nested", "kept: only the top level is left out");
    fs::create_symlink("/etc/passwd", run / "link");
    fs::create_directory_symlink("/etc", run / "settings" / "dirlink");
    return run;
  }
};

TEST_F(SupportTest, MarkerIsSetAndRemoved) {
  EXPECT_FALSE(keep_.Wanted());
  ASSERT_OK(keep_.Set(true));
  EXPECT_TRUE(keep_.Wanted());
  EXPECT_EQ(mode(local_), 0700u);
  EXPECT_EQ(mode(local_ / "keep-id"), 0600u);
  write(local_ / "keep-id", "stray");
  ASSERT_OK(keep_.Set(true));
  EXPECT_EQ(readSupportFile(local_ / "keep-id"), "");
  ASSERT_OK(keep_.Set(false));
  EXPECT_FALSE(keep_.Wanted());
  EXPECT_FALSE(fs::exists(local_ / "keep-id"));
  EXPECT_OK(keep_.Set(false));  // missing: no error
  // A copy shares the marker.
  SupportKeep copy = keep_;
  ASSERT_OK(copy.Set(true));
  EXPECT_TRUE(keep_.Wanted());
}

TEST_F(SupportTest, MarkerFailures) {
  write(tmp_ / "file", "");
  SupportKeep underFile((tmp_ / "file" / "Kestrova-Support").string());
  base::Error err = underFile.Set(true);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), StartsWith("create the support folder: "));
  EXPECT_FALSE(underFile.Wanted());

  fs::create_directories(local_ / "keep-id" / "inside");
  EXPECT_TRUE(keep_.Wanted());  // it can be looked up
  err = keep_.Set(true);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), StartsWith("remember the choice to keep the ID: "));
  err = keep_.Set(false);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), StartsWith("forget the choice to keep the ID: "));
}

TEST_F(SupportTest, ShouldUseKeptNeedsMarkerAndKeysFolder) {
  EXPECT_FALSE(ShouldUseKept(local_.string()));
  fs::create_directories(identity_ / "keys");
  EXPECT_FALSE(ShouldUseKept(local_.string()));
  ASSERT_OK(keep_.Set(true));
  EXPECT_TRUE(ShouldUseKept(local_.string()));
  fs::remove(identity_ / "keys");
  write(identity_ / "keys", "a file");
  EXPECT_FALSE(ShouldUseKept(local_.string()));
}

TEST_F(SupportTest, RunNames) {
  struct Case {
    std::string root, dir;
    bool runName, supportRun;
  };
  const std::string root = "/t/Kestrova-Support";
  for (const Case& c : {
           Case{root, root + "/run-1", true, true},
           Case{root, root + "/run-1/", true, true},
           Case{root + "/", root + "//run-x", true, true},
           Case{root, root + "/sub/../run-1", true, true},
           Case{root, root + "/run-", false, false},
           Case{root, root + "/Run-1", false, false},
           Case{root, root + "/run-1/keys", false, false},
           Case{root, root + "/sub/run-1", true, false},
           Case{root, "/t/kestrova-support/run-1", true, false},  // case counts here
           Case{root, "/elsewhere/run-1", true, false},
           Case{root, root, false, false},
           Case{root, "/", false, false},
           Case{root, "", false, false},
       }) {
    EXPECT_EQ(internal::isRunName(c.dir), c.runName) << c.dir;
    EXPECT_EQ(IsSupportRun(c.root, c.dir), c.supportRun) << c.root << " " << c.dir;
  }
}

TEST_F(SupportTest, NewSupportRunMakesPrivateFreshDirectories) {
  auto a = NewSupportRun(temp_.string());
  ASSERT_OK(a);
  auto b = NewSupportRun(temp_.string());
  ASSERT_OK(b);
  EXPECT_NE(*a, *b);
  for (const std::string& dir : {*a, *b}) {
    EXPECT_TRUE(IsSupportRun(temp_.string(), dir)) << dir;
    const std::string name = fs::path(dir).filename().string();
    EXPECT_TRUE(std::all_of(name.begin() + 4, name.end(), ::isdigit)) << name;
    EXPECT_EQ(mode(dir), 0700u);
    EXPECT_TRUE(fs::is_empty(dir));
  }
  EXPECT_EQ(mode(temp_), 0700u);

  auto rel = NewSupportRun("relative/root");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Text(), "support root \"relative/root\" must be absolute");
  write(tmp_ / "file", "");
  auto blocked = NewSupportRun((tmp_ / "file" / "root").string());
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().Text(), StartsWith("create the support root: "));
}

TEST_F(SupportTest, SweepRemovesEarlierRunFoldersOnly) {
  EXPECT_OK(SweepSupportRuns(temp_.string(), ""));  // no root yet

  write(temp_ / "run-1" / "keys" / "k", "k");
  fs::create_directories(temp_ / "run-");
  fs::create_directories(temp_ / "run-2");
  fs::create_directories(temp_ / "other");
  write(temp_ / "run-file", "a plain file");
  fs::create_directories(tmp_ / "target");
  fs::create_directory_symlink(tmp_ / "target", temp_ / "run-link");
  ASSERT_OK(SweepSupportRuns(temp_.string(), (temp_ / "x" / ".." / "run-2" / "").string()));
  EXPECT_THAT(tree(temp_), ElementsAre("other/", "run-2/", "run-file", "run-link@"));
  EXPECT_TRUE(fs::exists(tmp_ / "target"));

  ASSERT_OK(SweepSupportRuns(temp_.string(), ""));
  EXPECT_THAT(tree(temp_), ElementsAre("other/", "run-file", "run-link@"));

  base::Error err = SweepSupportRuns((temp_ / "run-file").string(), "");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), StartsWith("read the support root: "));
}

TEST_F(SupportTest, WipeDirRemovesATree) {
  makeRun();
  ASSERT_OK(WipeDir(base::Context::Background(), (temp_ / "run-17").string()));
  EXPECT_FALSE(fs::exists(temp_ / "run-17"));
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  EXPECT_OK(WipeDir(base::Context::Background(), (temp_ / "run-17").string()));  // gone already
}

TEST_F(SupportTest, WipeDirStopsAtSixtyAttemptsOrTheLimit) {
  base::FakeClock clock;
  int attempts = 0;
  std::vector<base::Duration> pauses;
  auto failing = [&](const std::string&) {
    ++attempts;
    return base::Error::New("device busy");
  };
  auto sleep = [&](const base::Context& ctx, base::Duration d) {
    pauses.push_back(d);
    clock.Advance(d);
    return ctx.Err();
  };
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock, base::seconds(15));
    base::Error err = WipeDir(ctx, "/x/run-1", failing, sleep, clock);
    EXPECT_EQ(err.Text(), "wipe /x/run-1 after 60 attempts: device busy");
    EXPECT_EQ(attempts, 60);
    EXPECT_EQ(pauses.size(), 59u);
    EXPECT_TRUE(std::all_of(pauses.begin(), pauses.end(),
                            [](base::Duration d) { return d == base::milliseconds(250); }));
    cancel();
  }
  {
    attempts = 0;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock, base::seconds(5));
    base::Error err = WipeDir(ctx, "/x/run-1", failing, sleep, clock);
    EXPECT_EQ(err.Text(), "wipe /x/run-1 after 21 attempts: device busy");
    cancel();
  }
  {
    // A removal that reports success while the folder stays.
    attempts = 0;
    fs::create_directories(tmp_ / "stays");
    auto noop = [&](const std::string&) {
      ++attempts;
      return base::Error();
    };
    base::Error err =
        WipeDir(base::Context::Background(), (tmp_ / "stays").string(), noop, sleep, clock);
    EXPECT_THAT(err, testing::IsError(ErrDirStillExists));
    EXPECT_EQ(err.Text(),
              "wipe " + (tmp_ / "stays").string() + " after 60 attempts: directory still exists");
  }
  {
    // The default pause sleeps on the clock: 59 pauses, 14.75 s.
    base::FakeClock driven;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), driven, base::seconds(15));
    base::Duration elapsed{};
    base::Error err = testing::RunDriven(
        driven, base::milliseconds(250),
        [&] { return WipeDir(ctx, "/x/run-1", failing, {}, driven); }, &elapsed);
    EXPECT_THAT(err.Text(), HasSubstr("after 60 attempts"));
    EXPECT_EQ(elapsed, base::milliseconds(14750));
    cancel();
  }
}

TEST_F(SupportTest, FreshRunWithMarkerIsKeptWithoutWebviewOrLinks) {
  const fs::path run = makeRun();
  write(identity_ / "old-only", "from an earlier identity");
  write(local_ / "identity.new" / "leftover", "from an interrupted copy");
  SupportOptions opts{false, temp_.string(), local_.string(), true, run.string()};
  ASSERT_OK(keep_.Set(true));  // switched on during the run

  std::ostringstream err;
  finishSupportRun(opts, keep_, err);
  EXPECT_EQ(err.str(), "");
  EXPECT_THAT(tree(identity_),
              ElementsAre("cert.json", "keys/", "keys/device.key", "logs/", "logs/kestrova.log",
                          "settings/", "settings/webview/", "settings/webview/nested"));
  EXPECT_EQ(readSupportFile(identity_ / "keys" / "device.key"), "key");
  EXPECT_EQ(mode(identity_ / "keys" / "device.key"), 0600u);
  EXPECT_EQ(mode(identity_ / "keys"), 0700u);
  EXPECT_FALSE(fs::exists(local_ / "identity.new"));
  EXPECT_FALSE(fs::exists(local_ / "identity.old"));
  EXPECT_FALSE(fs::exists(run));
  EXPECT_TRUE(keep_.Wanted());
  // The next start uses it, and the lock of the copy is free again.
  EXPECT_TRUE(ShouldUseKept(local_.string()));
  auto held = supportKeepAccess::tryHold(SupportKeep(local_.string()));
  ASSERT_OK(held);
  EXPECT_TRUE(*held);
}

TEST_F(SupportTest, EndOfRunByMarkerAndKind) {
  struct Case {
    const char* name;
    bool keptRun;
    bool markerAtExit;
    bool identityAfter;  // "identity" exists afterwards
    bool runAfter;       // the fresh run directory exists afterwards
  };
  for (const Case& c : {
           Case{"fresh, marker off", false, false, true, false},
           Case{"fresh, marker on", false, true, true, false},
           Case{"kept, marker on", true, true, true, false},
           Case{"kept, marker off", true, false, false, false},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.path() / "temp");
    fs::remove_all(tmp_.path() / "local");
    write(identity_ / "keys" / "device.key", "kept key");
    SupportKeep keep(local_.string());
    SupportOptions opts{c.keptRun, temp_.string(), local_.string(), false, identity_.string()};
    ASSERT_OK(startSupportRun(opts, keep));
    EXPECT_EQ(opts.wipe, !c.keptRun);
    if (!c.keptRun) {
      EXPECT_TRUE(IsSupportRun(temp_.string(), opts.dataDirAbs));
      write(fs::path(opts.dataDirAbs) / "keys" / "device.key", "run key");
    } else {
      EXPECT_EQ(opts.dataDirAbs, identity_.string());
    }
    ASSERT_OK(keep.Set(c.markerAtExit));
    std::ostringstream err;
    finishSupportRun(opts, keep, err);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(fs::exists(identity_), c.identityAfter);
    if (c.identityAfter) {
      const bool copied = !c.keptRun && c.markerAtExit;
      EXPECT_EQ(readSupportFile(identity_ / "keys" / "device.key"),
                copied ? "run key" : "kept key");
    }
    if (!c.keptRun) {
      EXPECT_EQ(fs::exists(opts.dataDirAbs), c.runAfter);
    }
    EXPECT_FALSE(ShouldUseKept(local_.string()) && !c.markerAtExit);
  }
}

TEST_F(SupportTest, KeepIDAloneUsesAndWipesTheIdentity) {
  SupportOptions opts{true, temp_.string(), local_.string(), false, identity_.string()};
  ASSERT_OK(startSupportRun(opts, keep_));
  EXPECT_FALSE(opts.wipe);
  write(identity_ / "keys" / "device.key", "enrolled during the run");
  std::ostringstream err;
  finishSupportRun(opts, keep_, err);
  EXPECT_EQ(err.str(), "");
  EXPECT_FALSE(fs::exists(identity_));
  EXPECT_FALSE(fs::exists(temp_));  // no run directory was made
}

TEST_F(SupportTest, AFailedKeepRemovesTheMarkerAndLeavesTheIdentity) {
  write(identity_ / "keys" / "device.key", "kept key");
  ASSERT_OK(keep_.Set(true));
  // A run directory that has gone makes the copy fail.
  const std::string run = (temp_ / "run-404").string();
  base::Error err = FinalizeSupportRun(base::Context::Background(), keep_, run, {"webview"});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), StartsWith("keep the support identity: "));
  EXPECT_TRUE(base::IsNotExist(err)) << err.Text();
  EXPECT_FALSE(keep_.Wanted());
  EXPECT_EQ(readSupportFile(identity_ / "keys" / "device.key"), "kept key");
  EXPECT_FALSE(fs::exists(local_ / "identity.new"));

  // Neither a data directory that is not a run nor the identity with the marker is touched.
  ASSERT_OK(keep_.Set(true));
  EXPECT_OK(FinalizeSupportRun(base::Context::Background(), keep_, (tmp_ / "data").string(), {}));
  EXPECT_OK(FinalizeSupportRun(base::Context::Background(), keep_, identity_.string(), {}));
  EXPECT_EQ(readSupportFile(identity_ / "keys" / "device.key"), "kept key");
}

TEST_F(SupportTest, RefusesToWipeOutsideTheSupportRoot) {
  write(tmp_ / "data" / "keys" / "k", "k");
  fs::create_directories(temp_ / "run-1" / "sub");
  for (const fs::path& dir :
       {tmp_ / "data", temp_, temp_ / "run-1" / "sub", tmp_ / "elsewhere" / "run-1"}) {
    SupportOptions opts{false, temp_.string(), local_.string(), true, dir.string()};
    std::ostringstream err;
    wipeSupportRun(opts, err);
    EXPECT_EQ(err.str(), "kestrova: refusing to wipe " + dir.string() + "\n");
  }
  EXPECT_TRUE(fs::exists(tmp_ / "data" / "keys" / "k"));
  EXPECT_TRUE(fs::exists(temp_ / "run-1" / "sub"));
}

TEST_F(SupportTest, ReplaceTreeNeverLosesTheIdentity) {
  const fs::path run = makeRun();
  write(identity_ / "keys" / "device.key", "kept key");
  const fs::path staging = local_ / "identity.new";

  // The move of the copy into place fails: the identity is put back.
  int calls = 0;
  auto failSecond = [&](const fs::path& from, const fs::path& to) -> base::Error {
    if (++calls == 2) return base::Error::New("injected rename failure");
    return fsutil::RenameFile(from, to);
  };
  base::Error err = internal::replaceTree(run, identity_, {"webview"}, failSecond);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "move " + staging.string() + " into place: injected rename failure");
  EXPECT_EQ(readSupportFile(identity_ / "keys" / "device.key"), "kept key");
  EXPECT_FALSE(fs::exists(local_ / "identity.old"));
  EXPECT_TRUE(fs::exists(staging / "keys" / "device.key"));  // left unchanged

  // Moving the identity aside fails: nothing changes, the copy goes.
  auto failFirst = [](const fs::path&, const fs::path&) {
    return base::Error::New("injected rename failure");
  };
  err = internal::replaceTree(run, identity_, {"webview"}, failFirst);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "remove the old " + identity_.string() + ": injected rename failure");
  EXPECT_EQ(readSupportFile(identity_ / "keys" / "device.key"), "kept key");
  EXPECT_FALSE(fs::exists(staging));

  ASSERT_OK(internal::replaceTree(run, identity_, {"webview"}));
  EXPECT_EQ(readSupportFile(identity_ / "keys" / "device.key"), "key");
  EXPECT_FALSE(fs::exists(local_ / "identity.old"));
}

TEST_F(SupportTest, AStartMendsAnInterruptedReplacement) {
  ASSERT_OK(keep_.Set(true));
  // Only the moved-aside identity: it is put back.
  write(local_ / "identity.old" / "keys" / "device.key", "kept key");
  EXPECT_TRUE(ShouldUseKept(local_.string()));
  EXPECT_EQ(readSupportFile(identity_ / "keys" / "device.key"), "kept key");
  EXPECT_FALSE(fs::exists(local_ / "identity.old"));

  // Both: the move-in had happened, the leftover goes.
  write(local_ / "identity.old" / "keys" / "device.key", "older key");
  SupportOptions opts{true, temp_.string(), local_.string(), false, identity_.string()};
  ASSERT_OK(startSupportRun(opts, keep_));
  EXPECT_EQ(readSupportFile(identity_ / "keys" / "device.key"), "kept key");
  EXPECT_FALSE(fs::exists(local_ / "identity.old"));
}

TEST_F(SupportTest, CopyFileMakesANewPrivateFile) {
  write(tmp_ / "src", std::string(200000, 'x'));
  ASSERT_OK(internal::copyFile(tmp_ / "src", tmp_ / "dst"));
  EXPECT_EQ(readSupportFile(tmp_ / "dst"), std::string(200000, 'x'));
  EXPECT_EQ(mode(tmp_ / "dst"), 0600u);
  EXPECT_TRUE(base::IsExist(internal::copyFile(tmp_ / "src", tmp_ / "dst")));
  fs::create_symlink(tmp_ / "src", tmp_ / "link");
  EXPECT_TRUE(internal::copyFile(tmp_ / "link", tmp_ / "dst2"));
  EXPECT_FALSE(fs::exists(tmp_ / "dst2"));
  EXPECT_TRUE(base::IsNotExist(internal::copyFile(tmp_ / "missing", tmp_ / "dst3")));
}

TEST_F(SupportTest, AnEndedTemporaryIdentityIsDiscardedAtStart) {
  const base::Time now = testing::RealNow();
  struct Case {
    const char* name;
    std::string cert;
    bool discarded;
  };
  for (const Case& c : {
           Case{"ended", certJSON(now - base::hours(1), true), true},
           Case{"ends within 60 s", certJSON(now + base::seconds(30), true), true},
           Case{"runs on", certJSON(now + base::minutes(5), true), false},
           Case{"not temporary", certJSON(now - base::hours(1), false), false},
           Case{"unreadable", "garbage", false},
       }) {
    SCOPED_TRACE(c.name);
    write(identity_ / "cert.json", c.cert);
    write(identity_ / "keys" / "device.key", "k");
    ASSERT_OK(discardEndedIdentity(identity_.string(), now));
    EXPECT_EQ(fs::exists(identity_), !c.discarded);
  }

  write(identity_ / "cert.json", certJSON(now - base::hours(1), true));
  SupportOptions opts{true, temp_.string(), local_.string(), false, identity_.string()};
  ASSERT_OK(startSupportRun(opts, keep_));
  EXPECT_FALSE(fs::exists(identity_));
  EXPECT_EQ(opts.dataDirAbs, identity_.string());  // the run enrols anew in the same place
}

// Holds the identity lock of the folder in its first argument until killed.
KESTROVA_TEST_CHILD(hold_identity_lock) {
  const std::string path = testing::ChildArgs().at(0) + "/identity.lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) return 3;
  std::printf("locked\n");
  std::fflush(stdout);
  for (;;) pause();
}

TEST_F(SupportTest, AnotherProcessHoldingTheIdentityKeepsItsFolder) {
  const base::Time now = testing::RealNow();
  write(identity_ / "cert.json", certJSON(now - base::hours(1), true));
  write(identity_ / "keys" / "device.key", "in use");
  ASSERT_OK(keep_.Set(true));
  auto child = testing::ChildProcess::Start("hold_identity_lock", {local_.string()});
  ASSERT_EQ(child.ReadLine(), "locked");

  // A kept start leaves the folder alone, ended or not, and goes on.
  SupportOptions opts{true, temp_.string(), local_.string(), false, identity_.string()};
  ASSERT_OK(startSupportRun(opts, keep_));
  EXPECT_EQ(readSupportFile(identity_ / "keys" / "device.key"), "in use");
  EXPECT_FALSE(supportKeepAccess::holds(keep_));

  // A keep at exit waits for the lock within its limit.
  const fs::path run = makeRun();
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock, base::seconds(15));
  base::Duration elapsed{};
  base::Error err = testing::RunDriven(
      clock, base::seconds(1),
      [&] { return FinalizeSupportRun(ctx, keep_, run.string(), {"webview"}, clock); }, &elapsed);
  cancel();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), StartsWith("keep the support identity: wait for " +
                                     (local_ / "identity.lock").string() + ": "));
  EXPECT_THAT(err, testing::IsError(base::DeadlineExceeded));
  // The limit, give or take the step the driver may take while the last poll and the
  // deadline, both due at 15 s, are being sorted out.
  EXPECT_GE(elapsed, base::seconds(15));
  EXPECT_LE(elapsed, base::seconds(16));
  EXPECT_EQ(readSupportFile(identity_ / "keys" / "device.key"), "in use");

  // Once the other process has gone the start takes the lock and discards the ended identity.
  child.Kill();
  ASSERT_OK(startSupportRun(opts, keep_));
  EXPECT_TRUE(supportKeepAccess::holds(keep_));
  EXPECT_FALSE(fs::exists(identity_));
  // Held for the run's life: a second handle cannot take it.
  auto other = supportKeepAccess::tryHold(SupportKeep(local_.string()));
  ASSERT_OK(other);
  EXPECT_FALSE(*other);
  supportKeepAccess::release(keep_);
}

}  // namespace
}  // namespace kestrova::app
