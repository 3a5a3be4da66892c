#include "platform/procinfo/procinfo.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"

namespace kestrova::procinfo {
namespace {

const base::Error errMalformed = base::Error::New("procinfo: malformed stat line");

std::string procPath(pid_t pid, const char* what) {
  return "/proc/" + std::to_string(pid) + "/" + what;
}

base::Result<FileKey> keyOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, ""));
  return FileKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

base::Result<std::string> Exe(pid_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(procPath(pid, "exe"), ec);
  if (ec) return base::Fail(base::Error::System(ec, ec.message()));
  return target.string();
}

base::Result<std::string> SelfExe() { return Exe(getpid()); }

base::Result<FileKey> ExeKey(pid_t pid) { return keyOf(procPath(pid, "exe")); }

base::Result<FileKey> PathKey(const std::string& path) { return keyOf(path); }

base::Result<uint64_t> ParseStartTicks(std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return base::Fail(errMalformed);
  std::string_view rest = stat.substr(close + 1);
  // Fields after the name: state is the 3rd field of the line, start time the 22nd.
  auto space = [](char c) { return c == ' ' || c == '\n'; };
  int field = 2;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && space(rest[i])) ++i;
    if (i >= rest.size()) break;
    size_t end = i;
    while (end < rest.size() && !space(rest[end])) ++end;
    if (++field == 22) {
      std::string_view word = rest.substr(i, end - i);
      uint64_t ticks = 0;
      auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), ticks);
      if (ec != std::errc() || ptr != word.data() + word.size()) return base::Fail(errMalformed);
      return ticks;
    }
    i = end;
  }
  return base::Fail(errMalformed);
}

base::Result<base::Time> Started(pid_t pid) {
  std::ifstream in(procPath(pid, "stat"));
  if (!in) return base::Fail(base::Error::FromErrno(errno ? errno : ENOENT, ""));
  std::stringstream ss;
  ss << in.rdbuf();
  auto ticks = ParseStartTicks(ss.str());
  if (!ticks) {
    return base::Fail(base::Errorf("procinfo: stat of process %d: %w", pid, ticks.error()));
  }
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  const uint64_t secs = *ticks / static_cast<uint64_t>(hz);
  const uint64_t rest = *ticks % static_cast<uint64_t>(hz);
  return base::Time(
      base::seconds(static_cast<int64_t>(secs)) +
      base::nanoseconds(static_cast<int64_t>(rest * 1'000'000'000ULL / static_cast<uint64_t>(hz))));
}

base::Time BootNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return base::Time(base::seconds(ts.tv_sec) + base::nanoseconds(ts.tv_nsec));
}

}  // namespace kestrova::procinfo
