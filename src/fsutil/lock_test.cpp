#include "fsutil/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "fsutil/lock_internal.h"
#include "testing/child_process.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"
#include "testing/test_clock.h"

namespace kestrova::fsutil {
namespace {

namespace fs = std::filesystem;
using base::Duration;
using base::milliseconds;
using base::seconds;
using kestrova::testing::ChildArgs;
using kestrova::testing::ChildProcess;
using kestrova::testing::TempDir;

std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

base::Time ModTime(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return base::Time(seconds(st.st_mtim.tv_sec) + base::nanoseconds(st.st_mtim.tv_nsec));
}

ino_t Inode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_ino;
}

void SetModTime(const fs::path& path, base::Time t) {
  const int64_t ns = t.time_since_epoch().count();
  struct timespec ts = {static_cast<time_t>(ns / 1'000'000'000),
                        static_cast<long>(ns % 1'000'000'000)};
  const struct timespec times[2] = {ts, ts};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Takes the lock file args[0] with stale_after args[1] ms, says "locked", holds it for
// args[2] ms (for ever when negative), releases it and says "released".
KESTROVA_TEST_CHILD(hold_lock) {
  const auto& args = ChildArgs();
  LockOptions options;
  options.stale_after = milliseconds(std::stoll(args.at(1)));
  auto unlock = LockFileWith(args.at(0), options);
  if (!unlock) {
    std::printf("error %s\n", unlock.error().Text().c_str());
    return 1;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  const long long hold_ms = std::stoll(args.at(2));
  if (hold_ms < 0) {
    for (;;) pause();
  }
  usleep(static_cast<useconds_t>(hold_ms * 1000));
  base::Error err = (*unlock)();
  std::printf("%s\n", err ? err.Text().c_str() : "released");
  return 0;
}

TEST(LockFileTest, HolderFileAndIdempotentUnlock) {
  TempDir dir;
  const fs::path path = dir / ".keys.lock";
  auto unlock = LockFileWith(path, {});
  ASSERT_TRUE(unlock) << unlock.error().Text();
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 16);
  EXPECT_FALSE((*unlock)());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE((*unlock)());

  // Two holders draw different tokens; concurrent unlocks release once and all succeed.
  auto first = LockFileWith(path, {});
  ASSERT_TRUE(first);
  const std::string first_token = Contents(path);
  ASSERT_FALSE((*first)());
  auto second = LockFileWith(path, {});
  ASSERT_TRUE(second);
  EXPECT_NE(Contents(path), first_token);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_FALSE((*second)()); });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(LockFileTest, LiveHolderMakesWaiterTimeOut) {
  TempDir dir;
  const fs::path path = dir / "settings.lock";
  // The holder runs on the real clock, so only the waiter's own timers move the fake one.
  auto holder = LockFileWith(path, {});
  ASSERT_TRUE(holder);
  base::FakeClock clock(testing::RealNow());
  const std::string token = Contents(path);

  Duration elapsed{};
  auto waiter = testing::RunDriven(
      clock, milliseconds(100), [&] { return LockFileWith(path, {}, clock); }, &elapsed);
  ASSERT_FALSE(waiter);
  EXPECT_EQ(waiter.error().Text(),
            "fsutil: lock: settings.lock held by another process for 20s: "
            "fsutil: timed out waiting for the lock file");
  EXPECT_THAT(waiter, testing::IsError(ErrLockTimeout));
  EXPECT_GE(elapsed, seconds(20));
  EXPECT_LE(elapsed, seconds(20) + milliseconds(200));
  EXPECT_EQ(Contents(path), token);  // the waiter left no file of its own
  EXPECT_FALSE((*holder)());
}

// A caller that gives up (its session ended, the program is quitting) must not sit out the
// rest of a 20 s wait: cancelling ends the wait at once, whether it comes before the first
// attempt or while the waiter sleeps between attempts on a clock that does not move.
TEST(LockFileTest, CancelledContextEndsTheWait) {
  TempDir dir;
  const fs::path path = dir / "settings.lock";
  auto holder = LockFileWith(path, {});
  ASSERT_TRUE(holder);
  const std::string token = Contents(path);
  base::FakeClock clock(testing::RealNow());

  auto [done, cancel_done] = base::WithCancel(base::Context::Background());
  cancel_done();
  auto early = LockFileWith(done, path, {}, clock);
  EXPECT_THAT(early, testing::IsError(base::Canceled));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "fsutil: lock: wait for settings.lock: context canceled");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> returned{false};
  base::Result<UnlockFunc> waiter = base::Fail(base::Error::New("not run"));
  std::thread t([&] {
    waiter = LockFileWith(ctx, path, {}, clock);
    returned = true;
  });
  while (clock.Pending() == 0) std::this_thread::yield();  // asleep between attempts
  EXPECT_FALSE(returned);
  cancel();
  t.join();
  ASSERT_FALSE(waiter);
  EXPECT_THAT(waiter, testing::IsError(base::Canceled));
  EXPECT_FALSE(base::Is(waiter.error(), ErrLockTimeout));
  EXPECT_EQ(Contents(path), token);  // the waiter left no file of its own
  EXPECT_FALSE((*holder)());
}

TEST(LockFileTest, HeartbeatRenewsOnlyItsOwnFile) {
  TempDir dir;
  const fs::path path = dir / "hb.lock";
  base::FakeClock clock(testing::RealNow());
  LockOptions options;
  options.stale_after = seconds(4);  // heartbeat every second
  auto unlock = LockFileWith(path, options, clock);
  ASSERT_TRUE(unlock);
  ASSERT_TRUE(clock.WaitForPending(1));

  // A beat resets the time stamp to now.
  SetModTime(path, clock.Now() - base::hours(1));
  clock.Advance(seconds(1));
  ASSERT_TRUE(clock.WaitForPending(1));  // re-armed: the beat is done
  EXPECT_EQ(ModTime(path), clock.Now());

  // Someone else's file at the path is left alone, by the heartbeat and by the release.
  const std::string foreign = "0123456789abcdef";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << foreign;
  const base::Time old = clock.Now() - base::hours(1);
  SetModTime(path, old);
  clock.Advance(seconds(1));
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_EQ(ModTime(path), old);
  EXPECT_FALSE((*unlock)());
  EXPECT_EQ(Contents(path), foreign);
  EXPECT_EQ(clock.Pending(), 0u);  // the heartbeat is gone
}

// Counts the waiter's pauses (timers of the poll length) on the way to a fake clock. Fake
// time alone cannot tell them apart: the holder's heartbeat timer may be driven forward
// between the lock being taken and the call returning.
class PauseCountingClock final : public base::Clock {
 public:
  PauseCountingClock(base::FakeClock& clock, Duration pause) : clock_(clock), pause_(pause) {}
  base::Time Now() override { return clock_.Now(); }
  Duration Monotonic() override { return clock_.Monotonic(); }
  base::TimerPtr AfterFunc(Duration d, std::function<void()> fn) override {
    if (d == pause_) ++pauses_;
    return clock_.AfterFunc(d, std::move(fn));
  }
  int pauses() const { return pauses_.load(); }

 private:
  base::FakeClock& clock_;
  const Duration pause_;
  std::atomic<int> pauses_{0};
};

TEST(LockFileTest, LeftoverFileIsBrokenOnceStale) {
  struct Case {
    const char* name;
    Duration mod_offset;  // the leftover's time stamp relative to now
    int want_pauses;      // of one second each
  };
  const Case cases[] = {
      {"10 s old", -seconds(10), 0},
      {"an hour in the future", base::hours(1), 0},
      // Nobody holds its flock, so it is broken at once, however fresh: the holder is gone.
      {"7 s old", -seconds(7), 0},
      {"just written", Duration::zero(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "old.lock";
    base::FakeClock clock(testing::RealNow());
    std::ofstream(path, std::ios::binary) << "leftover";
    SetModTime(path, clock.Now() + c.mod_offset);
    LockOptions options;
    options.poll = seconds(1);
    PauseCountingClock counting(clock, options.poll);
    Duration elapsed{};
    auto unlock = testing::RunDriven(
        clock, milliseconds(100), [&] { return LockFileWith(path, options, counting); }, &elapsed);
    ASSERT_TRUE(unlock) << unlock.error().Text();
    EXPECT_EQ(counting.pauses(), c.want_pauses);
    EXPECT_GE(elapsed, c.want_pauses * options.poll);
    EXPECT_EQ(Contents(path).size(), 16u);
    EXPECT_FALSE((*unlock)());
  }
}

TEST(LockFileTest, OtherCreateErrorsFailAtOnce) {
  TempDir dir;
  base::FakeClock clock;
  Duration elapsed{};
  auto unlock = testing::RunDriven(
      clock, milliseconds(100), [&] { return LockFileWith(dir / "absent" / "x.lock", {}, clock); },
      &elapsed);
  ASSERT_FALSE(unlock);
  EXPECT_TRUE(unlock.error().Text().starts_with("fsutil: lock: create x.lock: open "))
      << unlock.error().Text();
  EXPECT_TRUE(base::IsNotExist(unlock.error()));
  EXPECT_FALSE(base::Is(unlock.error(), ErrLockTimeout));
  EXPECT_EQ(elapsed, Duration::zero());
}

TEST(LockFileTest, TokenSourceFailureIsReported) {
  TempDir dir;
  internal::SetLockTokenSource(
      [](std::span<uint8_t>) { return base::Error::FromErrno(ENOSYS, "getrandom"); });
  auto unlock = LockFileWith(dir / "x.lock", {});
  internal::SetLockTokenSource(nullptr);
  ASSERT_FALSE(unlock);
  EXPECT_TRUE(unlock.error().Text().starts_with("fsutil: lock: generate token: getrandom: "))
      << unlock.error().Text();
  EXPECT_FALSE(fs::exists(dir / "x.lock"));
}

// Tries to take the lock file args[0] as an account that may not create it, driving a fake
// clock; prints the fake time that passed and the error.
KESTROVA_TEST_CHILD(lock_without_permission) {
  const auto& args = ChildArgs();
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 2;
  base::FakeClock clock(testing::RealNow());
  Duration elapsed{};
  auto unlock = testing::RunDriven(
      clock, milliseconds(100), [&] { return LockFileWith(args.at(0), {}, clock); }, &elapsed);
  if (unlock) return 1;
  std::printf("%lld\n%s\n", static_cast<long long>(elapsed.count()), unlock.error().Text().c_str());
  return 0;
}

TEST(LockFileTest, PermissionErrorsFailAtOnce) {
  TempDir dir;
  const fs::path locked = dir / "ro";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  fs::permissions(dir.path(), fs::perms::others_exec | fs::perms::group_exec,
                  fs::perm_options::add);
  auto child = ChildProcess::Start("lock_without_permission", {(locked / "x.lock").string()});
  const std::string elapsed = child.ReadLine();
  const std::string text = child.ReadLine();
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(elapsed, "0");
  EXPECT_TRUE(text.starts_with("fsutil: lock: create x.lock: open ")) << text;
  EXPECT_NE(text.find("ermission denied"), std::string::npos) << text;
  EXPECT_EQ(text.find("timed out"), std::string::npos) << text;
}

// ---- across processes ----

TEST(LockFileTest, WaiterGetsTheLockAfterTheHolderReleases) {
  TempDir dir;
  const fs::path path = dir / ".keys.lock";
  auto child = ChildProcess::Start("hold_lock", {path.string(), "10000", "150"});
  ASSERT_EQ(child.ReadLine(), "locked");
  const std::string child_token = Contents(path);

  // A real wait, bounded by the child's short hold.
  auto unlock = LockFileWith(path, {});
  ASSERT_TRUE(unlock) << unlock.error().Text();
  EXPECT_EQ(child.ReadLine(), "released");
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(Contents(path).size(), 16u);
  EXPECT_NE(Contents(path), child_token);
  EXPECT_FALSE((*unlock)());
}

TEST(LockFileTest, FileOfAKilledHolderIsBrokenAtOnce) {
  TempDir dir;
  const fs::path path = dir / ".keys.lock";
  auto child = ChildProcess::Start("hold_lock", {path.string(), "10000", "-1"});
  ASSERT_EQ(child.ReadLine(), "locked");
  const std::string child_token = Contents(path);
  const base::Time created = ModTime(path);
  EXPECT_EQ(child.Kill(), 128 + SIGKILL);
  ASSERT_EQ(Contents(path), child_token);  // left behind

  base::FakeClock clock(testing::RealNow());
  const Duration age_at_start = clock.Now() - created;
  Duration elapsed{};
  auto unlock = testing::RunDriven(
      clock, milliseconds(100), [&] { return LockFileWith(path, {}, clock); }, &elapsed);
  ASSERT_TRUE(unlock) << unlock.error().Text();
  // Broken at once: its free flock proves the holder gone, so its age does not matter.
  EXPECT_LT(age_at_start, seconds(10));
  EXPECT_EQ(elapsed, Duration::zero());
  EXPECT_NE(Contents(path), child_token);
  EXPECT_FALSE((*unlock)());
}

TEST(LockFileTest, LiveHolderWithALateHeartbeatIsNeverBroken) {
  TempDir dir;
  const fs::path path = dir / ".keys.lock";
  // The holder's heartbeat would come only every 15 minutes.
  auto child = ChildProcess::Start("hold_lock", {path.string(), "3600000", "-1"});
  ASSERT_EQ(child.ReadLine(), "locked");
  const std::string child_token = Contents(path);
  const ino_t inode = Inode(path);

  base::FakeClock clock(testing::RealNow());
  SetModTime(path, clock.Now() - base::hours(1));  // stale by any waiter's measure
  LockOptions options;
  options.wait = seconds(2);
  Duration elapsed{};
  auto waiter = testing::RunDriven(
      clock, milliseconds(100), [&] { return LockFileWith(path, options, clock); }, &elapsed);
  ASSERT_FALSE(waiter);
  EXPECT_EQ(waiter.error().Text(),
            "fsutil: lock: .keys.lock held by another process for 2s: "
            "fsutil: timed out waiting for the lock file");
  EXPECT_THAT(waiter, testing::IsError(ErrLockTimeout));
  EXPECT_EQ(Contents(path), child_token);
  EXPECT_EQ(Inode(path), inode);

  // Once the holder is dead, its stale file is broken at once (before a first pause).
  child.Kill();
  options.poll = seconds(1);
  waiter = testing::RunDriven(
      clock, milliseconds(100), [&] { return LockFileWith(path, options, clock); }, &elapsed);
  ASSERT_TRUE(waiter) << waiter.error().Text();
  EXPECT_LT(elapsed, seconds(1));
  EXPECT_NE(Contents(path), child_token);
  EXPECT_FALSE((*waiter)());
}

// Takes the lock file args[0] args[2] times. While holding it, makes its time stamp look an
// hour old (every waiter finds it stale) and claims the marker file args[1] exclusively:
// finding the marker taken means two holders at once (exit 3). Every other release leaves a
// stale file behind as a crashed holder would, for the waiters to race on.
KESTROVA_TEST_CHILD(contend_for_lock) {
  const auto& args = ChildArgs();
  const fs::path path = args.at(0), marker = args.at(1);
  const int rounds = std::stoi(args.at(2));
  LockOptions options;
  options.wait = seconds(10);
  options.poll = milliseconds(1);
  auto set_old = [&] {
    const base::Time old = testing::RealNow() - base::hours(1);
    const struct timespec ts = {static_cast<time_t>(base::UnixSeconds(old)), 0};
    const struct timespec times[2] = {ts, ts};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  };
  for (int i = 0; i < rounds; ++i) {
    auto unlock = LockFileWith(path, options);
    if (!unlock) {
      std::printf("%s\n", unlock.error().Text().c_str());
      return 1;
    }
    set_old();
    int fd = open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::printf("two holders at once\n");
      return 3;
    }
    close(fd);
    usleep(300);
    unlink(marker.c_str());
    if (base::Error err = (*unlock)()) {
      std::printf("%s\n", err.Text().c_str());
      return 1;
    }
    if (i % 2 == 1) {
      fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      if (fd >= 0) {
        close(fd);
        set_old();
      }
    }
  }
  std::printf("done\n");
  return 0;
}

TEST(LockFileTest, RacingWaitersOnStaleFilesNeverShareTheLock) {
  TempDir dir;
  const fs::path path = dir / "race.lock";
  std::vector<ChildProcess> children;
  for (int i = 0; i < 4; ++i) {
    children.push_back(
        ChildProcess::Start("contend_for_lock", {path.string(), (dir / "marker").string(), "12"}));
  }
  for (auto& child : children) {
    EXPECT_EQ(child.ReadLine(), "done");
    EXPECT_EQ(child.Wait(), 0);
  }
  EXPECT_FALSE(fs::exists(dir / "marker"));
}

}  // namespace
}  // namespace kestrova::fsutil
