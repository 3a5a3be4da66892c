#include "platform/webview/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/fd.h"
#include "base/format.h"
#include "base/json.h"
#include "platform/paths/paths.h"

namespace kestrova::webview {
namespace {

bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return id != "." && id != "..";
}

base::Error Sys(std::string_view op) { return base::Error::FromErrno(errno, op); }

bool PrivateDir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

base::Error FillAddr(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) {
    return base::Errorf("instance: socket path %q too long", s);
  }
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return {};
}

bool ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void SetTimeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

base::Error HandOver(const std::filesystem::path& sock, const std::vector<std::string>& args) {
  base::JSONWriter w;
  w.BeginArray();
  for (const auto& a : args) w.String(a);
  w.EndArray();
  std::string body = w.Take();
  if (body.size() > kMaxHandoverBytes) return base::Errorf("instance: arguments too long");
  sockaddr_un addr;
  if (base::Error err = FillAddr(sock, addr)) return err;
  // The primary takes the lock before it listens: give a primary that is just starting a
  // moment to open its socket.
  for (int attempt = 0; attempt < 40; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Sys("socket");
    base::FdCloser closer(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno != ENOENT && errno != ECONNREFUSED) return Sys("connect");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    SetTimeout(fd, 5);
    uint32_t n = static_cast<uint32_t>(body.size());
    unsigned char len[4] = {static_cast<unsigned char>(n >> 24),
                            static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 8),
                            static_cast<unsigned char>(n)};
    char ack = 0;
    if (!WriteFull(fd, len, 4) || !WriteFull(fd, body.data(), body.size()) ||
        !ReadFull(fd, &ack, 1) || ack != 'k') {
      return ErrNoPrimary;
    }
    return {};
  }
  return ErrNoPrimary;
}

}  // namespace

base::Result<std::filesystem::path> RuntimeDir() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && x[0] == '/') {
    if (PrivateDir(x)) return std::filesystem::path(x);
  }
  // Not the shared temporary folder: any local user can create a predictable name there first
  // and so keep the program from starting. The data folder is this user's alone.
  auto data = paths::LocalAppData();
  if (!data) return base::Fail(base::Errorf("instance: locate the data folder: %w", data.error()));
  const std::filesystem::path dir = *data / "Kestrova" / "runtime";
  if (base::Error err = paths::MakePrivateDirs(dir)) {
    return base::Fail(base::Errorf("instance: create %s: %w", dir.string(), err));
  }
  if (!PrivateDir(dir)) {
    return base::Fail(
        base::Errorf("instance: %s is not a private folder of this user", dir.string()));
  }
  return dir;
}

base::Result<std::unique_ptr<Instance>> Instance::Acquire(const std::filesystem::path& dir,
                                                          std::string_view id,
                                                          std::vector<std::string> args,
                                                          HandoverFn on_handover,
                                                          const base::Context& ctx) {
  if (!ValidID(id)) return base::Fail(base::Errorf("%q: %w", id, ErrBadInstanceID));
  std::unique_ptr<Instance> inst(new Instance());
  inst->lock_path_ = dir / (std::string(id) + ".lock");
  inst->sock_path_ = dir / (std::string(id) + ".sock");
  inst->on_handover_ = std::move(on_handover);
  inst->lock_fd_ =
      ::open(inst->lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (inst->lock_fd_ < 0) {
    return base::Fail(
        base::Errorf("instance: open %s: %w", inst->lock_path_.string(), Sys("open")));
  }
  struct stat st {};
  if (::fstat(inst->lock_fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::Fail(
        base::Errorf("instance: %s is not this user's lock file", inst->lock_path_.string()));
  }
  if (::flock(inst->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return base::Fail(base::Errorf("instance: lock: %w", Sys("flock")));
    if (base::Error err = HandOver(inst->sock_path_, args)) return base::Fail(err);
    return std::unique_ptr<Instance>();
  }
  // The PID is for people looking at the folder; the lock is what counts.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(inst->lock_fd_, 0) == 0) {
    // not an error: the pid only informs
    (void)!::pwrite(inst->lock_fd_, pid.data(), pid.size(), 0);
  }

  sockaddr_un addr;
  if (base::Error err = FillAddr(inst->sock_path_, addr)) return base::Fail(err);
  // Holding the lock proves any socket file left here is from an instance that has ended.
  ::unlink(inst->sock_path_.c_str());
  inst->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (inst->listen_fd_ < 0) return base::Fail(Sys("socket"));
  mode_t old = ::umask(077);
  int rc = ::bind(inst->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(inst->listen_fd_, 8) != 0) {
    return base::Fail(
        base::Errorf("instance: listen on %s: %w", inst->sock_path_.string(), Sys("bind")));
  }
  inst->tasks_ = std::make_unique<base::TaskGroup>(ctx);
  Instance* self = inst.get();
  inst->tasks_->Go([self](const base::Context& c) {
    self->Serve(c);
    return base::Error();
  });
  return inst;
}

void Instance::Serve(const base::Context& ctx) {
  while (!ctx.Done()) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down by the destructor
    }
    base::FdCloser closer(fd);
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      continue;
    }
    SetTimeout(fd, 2);
    unsigned char hdr[4];
    if (!ReadFull(fd, hdr, 4)) continue;
    uint32_t n =
        (uint32_t{hdr[0]} << 24) | (uint32_t{hdr[1]} << 16) | (uint32_t{hdr[2]} << 8) | hdr[3];
    if (n > kMaxHandoverBytes) continue;
    std::string body(n, '\0');
    if (!ReadFull(fd, body.data(), n)) continue;
    auto parsed = base::ParseJSON(body);
    if (!parsed || parsed->kind != base::JSONKind::kArray) continue;
    std::vector<std::string> args;
    bool ok = true;
    for (const auto& item : parsed->items) {
      if (item.kind != base::JSONKind::kString) ok = false;
      args.push_back(item.text);
    }
    if (!ok) continue;
    char ack = 'k';
    WriteFull(fd, &ack, 1);
    if (on_handover_) {
      try {
        on_handover_(std::move(args));
      } catch (...) {
        // The second start has already been told to exit; a failing handler changes nothing.
      }
    }
  }
}

Instance::~Instance() {
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (tasks_) {
    tasks_->Cancel();
    base::IgnoreError(tasks_->Wait(), "the accept task never fails");
  }
  if (listen_fd_ >= 0) {
    ::unlink(sock_path_.c_str());
    ::close(listen_fd_);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace kestrova::webview
