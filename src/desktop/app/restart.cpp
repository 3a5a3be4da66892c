#include "desktop/app/restart.h"

#include <limits>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "desktop/app/restart_internal.h"
#include "platform/process/process.h"

namespace kestrova::app {

namespace {

inline const base::Error ErrNotRecorded =
    base::Error::New("app: the program's path was not recorded at start");

struct startRecord {
  std::mutex mu;
  bool recorded = false;
  base::Result<std::string> executable = base::Fail(ErrNotRecorded);
  std::vector<std::string> args;
};

startRecord& record() {
  static startRecord r;
  return r;
}

}  // namespace

namespace internal {

std::optional<int64_t> parseRestartOf(std::string_view value) {
  bool negative = false;
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
    negative = value.front() == '-';
    value.remove_prefix(1);
  }
  if (value.empty()) return std::nullopt;
  // Accumulated as a negative number, whose range is one larger, so that the smallest
  // integer parses too.
  int64_t n = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (n < (kMin + d) / 10) return std::nullopt;
    n = n * 10 - d;
  }
  if (negative) return n;
  if (n == kMin) return std::nullopt;
  return -n;
}

}  // namespace internal

void RecordProcessStart(std::vector<std::string> args) {
  auto exe = process::Executable();
  startRecord& r = record();
  std::lock_guard lock(r.mu);
  r.recorded = true;
  r.args = std::move(args);
  r.executable = std::move(exe);
}

Relauncher osRelauncher(std::function<void()> quit) {
  Relauncher r;
  r.executable = []() -> base::Result<std::string> {
    startRecord& rec = record();
    std::lock_guard lock(rec.mu);
    return rec.executable;
  };
  r.args = [] {
    startRecord& rec = record();
    std::lock_guard lock(rec.mu);
    return rec.args;
  };
  r.start = startDetached;
  r.quit = std::move(quit);
  return r;
}

base::Error Restart(std::string_view edition, const Relauncher& relaunch) {
  if (edition != "full") return ErrRestartUnavailable;
  auto exe = relaunch.executable ? relaunch.executable() : base::Fail(ErrNotRecorded);
  if (!exe) return base::Errorf("app: restart: find the program: %w", exe.error());
  std::vector<std::string> env = process::Environment();
  env.push_back(std::string(kRestartOfEnv) + "=" + std::to_string(process::CurrentID()));
  std::vector<std::string> args = relaunch.args ? relaunch.args() : std::vector<std::string>{};
  base::Error err =
      relaunch.start ? relaunch.start(*exe, args, env) : startDetached(*exe, args, env);
  if (err) return base::Errorf("app: restart: start %s: %w", *exe, err);
  if (relaunch.quit) relaunch.quit();
  return {};
}

base::Error RetryConnection(Retrier* retrier) {
  if (retrier == nullptr) return ErrRetryUnavailable;
  retrier->RetryNow();
  return {};
}

std::pair<int64_t, bool> restartPredecessor() {
  std::optional<std::string> value = process::TakeEnv(std::string(kRestartOfEnv));
  if (!value) return {0, false};
  std::optional<int64_t> pid = internal::parseRestartOf(*value);
  if (!pid || *pid <= 0) return {0, false};
  return {*pid, true};
}

base::Error awaitProcessExit(const base::Context& ctx, int64_t pid,
                             const std::function<bool(int64_t)>& alive, base::Duration interval,
                             base::Clock& clock) {
  for (;;) {
    if (!alive(pid)) return {};
    if (clock.Sleep(ctx, interval)) {
      return base::Errorf("app: process %d still running: %w", pid, ctx.Err());
    }
  }
}

bool processAlive(int64_t pid) { return process::Alive(pid); }

base::Error startDetached(const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>& env) {
  return process::StartDetached(path, args, env);
}

std::pair<int64_t, bool> AwaitRestartPredecessor(base::Clock& clock) {
  auto [pid, handed] = restartPredecessor();
  if (!handed) return {pid, handed};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock, kRestartWait);
  base::IgnoreError(awaitProcessExit(ctx, pid, processAlive, kRestartPoll, clock),
                    "a predecessor still running only means the single-instance lock decides");
  cancel();
  return {pid, handed};
}

}  // namespace kestrova::app
