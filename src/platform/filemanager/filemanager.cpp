#include "platform/filemanager/filemanager.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/format.h"
#include "platform/busclient/busclient.h"

extern char** environ;

namespace kestrova::filemanager {
namespace {

// A file manager that does not answer in this time is taken as absent, so the opener still
// gets its chance while the user waits for the click to do something.
constexpr int kCallTimeoutMs = 3000;

struct unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

class opener final : public Started {
 public:
  explicit opener(pid_t pid) : pid_(pid) {}
  ~opener() override {
    // Never leave a zombie behind when the opener has ended; one still running is left alone.
    if (pid_ > 0) {
      int status = 0;
      pid_t r;
      do {
        r = waitpid(pid_, &status, WNOHANG);
      } while (r < 0 && errno == EINTR);
    }
  }
  base::Error Wait(const base::Context& ctx) override {
    if (pid_ <= 0) return {};
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    base::OnDoneGuard onDone;
    if (wake >= 0) {
      onDone = base::OnDoneGuard(ctx, [wake] {
        const uint64_t one = 1;
        base::IgnoreError(write(wake, &one, sizeof one) == sizeof one ? base::Error{}
                                                                      : base::Error::New("eventfd"),
                          "a full counter already wakes the waiter");
      });
    }
    base::Error result;
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        result = base::Error::FromErrno(errno, "waitpid");
        pid_ = -1;
        break;
      }
      if (r == pid_) {
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
          result = base::Errorf("opener %d exited with %d", pid_, WEXITSTATUS(status));
        } else if (WIFSIGNALED(status)) {
          result = base::Errorf("opener %d ended by signal %d", pid_, WTERMSIG(status));
        }
        pid_ = -1;
        break;
      }
      if (ctx.Done()) {
        result = ctx.Err();
        break;
      }
      // Without process descriptors or an event counter, look again a little later.
      pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
      const int timeout = (pidfd >= 0 && wake >= 0) ? -1 : 100;
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
        result = base::Error::FromErrno(errno, "poll");
        break;
      }
    }
    onDone.Stop();
    if (pidfd >= 0) close(pidfd);
    if (wake >= 0) close(wake);
    return result;
  }

 private:
  pid_t pid_;
};

base::Result<std::unique_ptr<Started>> spawnOpener(const std::string& program,
                                                   const std::string& folder) {
  std::vector<std::string> storage = {program, folder};
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0)
    return base::Fail(base::Error::FromErrno(rc, "posix_spawn_file_actions_init"));
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return base::Fail(base::Error::FromErrno(rc, "posix_spawnattr_init"));
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The opener starts with no signal blocked and every handler at its default, its input from
  // /dev/null and none of our descriptors beyond the standard three.
  int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return base::Fail(
        base::Errorf("start %s: %w", program, base::Error::FromErrno(rc, "posix_spawn")));
  return std::unique_ptr<Started>(std::make_unique<opener>(pid));
}

class busFileManager final : public FileManager {
 public:
  explicit busFileManager(Options opt) : opt_(std::move(opt)) {
    if (opt_.Destination.empty()) opt_.Destination = std::string(kBusName);
    if (opt_.Opener.empty()) opt_.Opener = std::string(kOpener);
  }

  base::Result<std::unique_ptr<Started>> Show(const base::Context& ctx,
                                              const std::string& path) override {
    if (showOverBus(ctx, path)) return std::unique_ptr<Started>();
    return spawnOpener(opt_.Opener, Folder(path));
  }

 private:
  // True when the file manager accepted the request.
  bool showOverBus(const base::Context& ctx, const std::string& path) {
    std::string address = opt_.Address;
    if (address.empty()) {
      const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      if (env == nullptr || *env == '\0') return false;
      address = env;
    }
    if (ctx.Done()) return false;
    GError* err = nullptr;
    // A connection of our own for each call: nothing process-wide is shared or left behind.
    busclient::ConnPtr conn = busclient::ConnectAt(address, &err);
    if (!conn) {
      if (err) g_error_free(err);
      return false;
    }
    const std::string uri = FileURI(path);
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.c_str());
    std::unique_ptr<GCancellable, unref> cancel(g_cancellable_new());
    GCancellable* c = cancel.get();
    base::OnDoneGuard onDone(ctx, [c] { g_cancellable_cancel(c); });
    GVariant* ret = g_dbus_connection_call_sync(
        conn.get(), opt_.Destination.c_str(), std::string(kObjectPath).c_str(),
        std::string(kBusName).c_str(), "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, c, &err);
    onDone.Stop();
    if (err) g_error_free(err);
    GError* cerr = nullptr;
    if (!g_dbus_connection_close_sync(conn.get(), nullptr, &cerr) && cerr) g_error_free(cerr);
    if (ret == nullptr) return false;
    g_variant_unref(ret);
    return true;
  }

  Options opt_;
};

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::unique_ptr<FileManager> New(Options opt) {
  return std::make_unique<busFileManager>(std::move(opt));
}

std::string FileURI(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (unreserved(c) || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string Folder(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace kestrova::filemanager
