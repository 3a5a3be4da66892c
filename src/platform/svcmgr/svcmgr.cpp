#include "platform/svcmgr/svcmgr.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"

extern char** environ;

namespace kestrova::svcmgr {
namespace {

constexpr size_t kMaxOutput = 64 * 1024;

struct Outcome {
  int code = 0;
  std::string output;  // standard output and error together, at most kMaxOutput bytes
};

// Runs path with args (no shell), standard input /dev/null, and collects its output.
base::Result<Outcome> runCommand(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> store;
  store.push_back(path);
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return base::Fail(base::Error::FromErrno(rc, "start " + path));
  }
  Outcome out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t room = kMaxOutput - out.output.size();
    out.output.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(base::Error::FromErrno(errno, "wait for " + path));
  }
  out.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

std::string firstLine(const std::string& s) {
  auto end = s.find('\n');
  return end == std::string::npos ? s : s.substr(0, end);
}

std::string words(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

base::Error errOf(const base::Result<std::string>& r) { return r ? base::Error() : r.error(); }

}  // namespace

bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '-') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '@' || c == ':';
    if (!ok) return false;
  }
  return true;
}

base::Result<std::string> Systemctl::run(std::vector<std::string> args, const std::string* unit) {
  if (unit != nullptr) {
    if (!ValidName(*unit)) return base::Fail(base::Errorf("unit %q: %w", *unit, ErrBadName));
    args.push_back(*unit);
  }
  auto out = runCommand(path_, args);
  if (!out) return base::Fail(base::Errorf("systemctl %s: %w", words(args), out.error()));
  if (out->code != 0) {
    return base::Fail(base::Errorf("systemctl %s: exit code %d: %s", words(args), out->code,
                                   firstLine(out->output)));
  }
  return out->output;
}

base::Error Systemctl::DaemonReload() { return errOf(run({"daemon-reload"}, nullptr)); }
base::Error Systemctl::Enable(const std::string& unit) {
  return errOf(run({"enable", "--quiet"}, &unit));
}
base::Error Systemctl::Disable(const std::string& unit) {
  return errOf(run({"disable", "--quiet"}, &unit));
}
base::Error Systemctl::Stop(const std::string& unit) {
  return errOf(run({"stop", "--no-block"}, &unit));
}
base::Error Systemctl::Start(const std::string& unit) {
  return errOf(run({"start", "--no-block"}, &unit));
}
base::Result<std::string> Systemctl::ActiveState(const std::string& unit) {
  auto out = run({"show", "--property=ActiveState", "--value"}, &unit);
  if (!out) return out;
  return firstLine(*out);
}

base::Result<std::optional<Ids>> SystemAccounts::Lookup(const std::string& name) {
  if (!ValidName(name)) return base::Fail(base::Errorf("account %q: %w", name, ErrBadName));
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) {
    return base::Fail(base::Errorf("look up account %s: %w", name, base::Error::FromErrno(rc, "")));
  }
  if (found == nullptr) return std::optional<Ids>();
  return std::optional<Ids>(Ids{pw.pw_uid, pw.pw_gid});
}

base::Error SystemAccounts::CreateSystemAccount(const std::string& name) {
  if (!ValidName(name)) return base::Errorf("account %q: %w", name, ErrBadName);
  std::vector<std::string> args = {"--system",          "--user-group", "--no-create-home",
                                   "--home-dir",        "/nonexistent", "--shell",
                                   "/usr/sbin/nologin", "--",           name};
  auto out = runCommand(useradd_, args);
  if (!out) return base::Errorf("useradd %s: %w", name, out.error());
  if (out->code != 0) {
    return base::Errorf("useradd %s: exit code %d: %s", name, out->code, firstLine(out->output));
  }
  return {};
}

}  // namespace kestrova::svcmgr
