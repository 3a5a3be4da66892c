#include "winsec/pipe.h"

#include <charconv>
#include <filesystem>
#include <utility>

#include "base/format.h"
#include "platform/filesec/filesec.h"
#include "platform/localsock/localsock.h"
#include "platform/net/conn.h"
#include "platform/procinfo/procinfo.h"
#include "platform/sessions/sessions.h"

namespace kestrova::winsec {
namespace {

constexpr uint32_t kFirstUserUID = 1000;
constexpr uint32_t kLastUserUID = 60000;
constexpr std::string_view kSDDLGroupAndAccess = "G:SYD:P(A;;GA;;;SY)(A;;GRGW;;;";

const base::Error errSyntax = base::Error::New("invalid syntax");
const base::Error errGreeter = base::Error::New("greeter session");

// A decimal uid in its one written form, or nothing.
std::optional<uint32_t> parseUID(std::string_view s) {
  uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The console user's uid from its SID text: "user SID %q: %w" when it is no number,
// "user SID %q is not a user account SID" when it is not a login-range uid written plainly.
base::Result<uint32_t> userAccount(std::string_view sid) {
  auto uid = parseUID(sid);
  if (!uid) return base::Fail(base::Errorf("user SID %q: %w", sid, errSyntax));
  if (std::to_string(*uid) != sid || *uid < kFirstUserUID || *uid > kLastUserUID) {
    return base::Fail(base::Errorf("user SID %q is not a user account SID", sid));
  }
  return *uid;
}

base::Result<std::string> pipeSDDL(std::string_view owner, std::string_view user_sid) {
  if (auto uid = userAccount(user_sid); !uid) return base::Fail(uid.error());
  return "O:" + std::string(owner) + std::string(kSDDLGroupAndAccess) + std::string(user_sid) + ")";
}

// The console user's uid from a rule pipeSDDL made.
base::Result<uint32_t> sddlUser(std::string_view sddl) {
  const auto bad = [&] { return base::Fail(base::Errorf("%q is not a service pipe rule", sddl)); };
  if (sddl.substr(0, 2) != "O:" || sddl.empty() || sddl.back() != ')') return bad();
  size_t at = sddl.find(kSDDLGroupAndAccess);
  if (at == std::string_view::npos) return bad();
  std::string_view owner = sddl.substr(2, at - 2);
  if (owner != "SY" && !parseUID(owner)) return bad();
  std::string_view user = sddl.substr(at + kSDDLGroupAndAccess.size());
  user.remove_suffix(1);
  return userAccount(user);
}

std::string fileKeyText(const procinfo::FileKey& k) {
  return base::Sprintf("%08x:%08x%08x", k.dev, k.ino >> 32, k.ino & 0xFFFFFFFFu);
}

}  // namespace

PipeConn::PipeConn(std::unique_ptr<localsock::Conn> conn, base::Time connected_at)
    : conn_(std::move(conn)), connected_at_(connected_at) {}

PipeConn::~PipeConn() { base::IgnoreError(Close(), "Close always succeeds"); }

base::Result<size_t> PipeConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  auto n = conn_->Read(buf);
  if (!n && base::Is(n.error(), net::ErrClosed)) return base::Fail(ErrPipeClosed);
  return n;
}

base::Error PipeConn::Write(std::span<const uint8_t> data) {
  base::Error err = conn_->Write(data);
  if (base::Is(err, net::ErrClosed)) return ErrPipeClosed;
  return err;
}

base::Error PipeConn::Close() {
  conn_->Close();
  return {};
}

PipeListener::PipeListener(std::unique_ptr<localsock::Listener> l) : listener_(std::move(l)) {}

PipeListener::~PipeListener() = default;

base::Result<std::unique_ptr<PipeConn>> PipeListener::Accept(const base::Context& ctx) {
  auto conn = listener_->Accept(ctx);
  if (!conn) {
    if (ctx.Err()) return base::Fail(ctx.Err());
    return base::Fail(base::Errorf("accept: %w", conn.error()));
  }
  return std::make_unique<PipeConn>(std::move(*conn), procinfo::BootNow());
}

base::Result<std::string> PipeSDDL(std::string_view user_sid) { return pipeSDDL("SY", user_sid); }

base::Result<std::unique_ptr<PipeListener>> Listen(std::string_view name, std::string_view sddl) {
  auto user = sddlUser(sddl);
  if (!user) return base::Fail(base::Errorf("pipe security descriptor: %w", user.error()));
  const std::string path(name);
  const auto dir = std::filesystem::path(path).parent_path();
  auto info = filesec::Stat(dir, false);
  if (!info) return base::Fail(base::Errorf("create pipe %s: %w", path, info.error()));
  if (!info->dir || !filesec::OnlyRootWrites(*info)) {
    return base::Fail(base::Errorf(
        "create pipe %s: %w", path,
        base::Errorf("%s must be a folder of root's that only root can write", dir.string())));
  }
  localsock::ListenOptions opts;
  opts.path = path;
  opts.lock_path = path + ".lock";
  opts.owner_uid = *user;
  opts.owner_gid = 0;
  auto l = localsock::Listener::Listen(opts);
  if (!l) return base::Fail(base::Errorf("create pipe %s: %w", path, l.error()));
  return std::make_unique<PipeListener>(std::move(*l));
}

base::Result<std::unique_ptr<PipeConn>> Dial(const base::Context& ctx, std::string_view name) {
  if (ctx.Err()) return base::Fail(ctx.Err());
  auto conn = localsock::Dial(std::string(name));
  if (!conn) return base::Fail(base::Errorf("dial %s: %w", name, conn.error()));
  return std::make_unique<PipeConn>(std::move(*conn), base::Time{});
}

base::Error CheckServer(PipeConn& conn) {
  auto peer = conn.conn_->Peer();
  if (!peer) {
    return base::Errorf("%w: %w", ErrNotService, base::Errorf("read pipe owner: %w", peer.error()));
  }
  if (peer->uid != 0) {
    return base::Errorf("%w: %w: %s", ErrNotService, ErrPipeOwnerNotSystem,
                        std::to_string(peer->uid));
  }
  return {};
}

base::Result<uint32_t> ClientPID(PipeConn& conn) {
  auto peer = conn.conn_->Peer();
  if (!peer) return base::Fail(base::Errorf("pipe client process: %w", peer.error()));
  return static_cast<uint32_t>(peer->pid);
}

base::Result<std::string> ClientUserSID(PipeConn& conn) {
  auto peer = conn.conn_->Peer();
  if (!peer) return base::Fail(base::Errorf("pipe client user: %w", peer.error()));
  return std::to_string(peer->uid);
}

namespace {

// The session a process counts as belonging to. Desktops that start programs through the
// user's own service manager leave them outside any login session; such a process counts as
// the console's only when the console's active session is a user session of the process's
// own user. A process with a session of its own keeps it, so another session of the same
// user (a remote login) never passes for the console.
base::Result<uint32_t> sessionOf(pid_t pid, sessions::Source& sessions) {
  auto own = sessions.SessionOf(pid);
  if (!own) return base::Fail(own.error());
  if (!own->empty()) return SessionNumber(*own);
  auto active = sessions.ActiveConsole();
  if (!active) return base::Fail(active.error());
  if (!active->has_value()) return kNoSession;
  auto console = sessions.Lookup(**active);
  if (!console) {
    // The session ended since it was named active.
    if (base::IsNotExist(console.error())) return kNoSession;
    return base::Fail(console.error());
  }
  if (console->cls != "user") return kNoSession;
  // The owner of the process's folder is its effective user (root for one that made itself
  // undumpable, which then does not count).
  auto dir = filesec::Stat("/proc/" + std::to_string(pid), false);
  if (!dir || dir->uid != console->uid) return kNoSession;
  return SessionNumber(**active);
}

}  // namespace

std::pair<ProcessInfo, base::Error> Process(uint32_t pid, sessions::Source& sessions) {
  ProcessInfo info;
  info.PID = pid;
  const auto p = static_cast<pid_t>(pid);
  auto session = sessionOf(p, sessions);
  if (!session) return {info, base::Errorf("session of process %d: %w", pid, session.error())};
  info.Session = *session;
  auto image = procinfo::Exe(p);
  if (!image) return {info, base::Errorf("image of process %d: %w", pid, image.error())};
  info.Image = *image;
  auto created = procinfo::Started(p);
  if (!created) return {info, base::Errorf("times of process %d: %w", pid, created.error())};
  info.Created = *created;
  auto key = procinfo::ExeKey(p);
  if (!key) {
    return {info,
            base::Errorf("open %q: %w", "/proc/" + std::to_string(pid) + "/exe", key.error())};
  }
  info.FileID = fileKeyText(*key);
  return {info, {}};
}

base::Result<std::string> FileID(const std::string& path) {
  auto key = procinfo::PathKey(path);
  if (!key) return base::Fail(base::Errorf("open %q: %w", path, key.error()));
  return fileKeyText(*key);
}

uint32_t SessionNumber(std::string_view id) {
  auto n = parseUID(id);
  if (!n || std::to_string(*n) != id || *n == kNoSession) return kNoSession;
  return *n;
}

uint32_t ConsoleSession(sessions::Source& sessions) {
  auto active = sessions.ActiveConsole();
  if (!active || !active->has_value()) return kNoSession;
  return SessionNumber(**active);
}

base::Result<std::string> SessionUserSID(sessions::Source& sessions, uint32_t session) {
  auto s = sessions.Lookup(std::to_string(session));
  if (!s) return base::Fail(base::Errorf("user token of session %d: %w", session, s.error()));
  if (s->cls == "greeter") {
    return base::Fail(base::Errorf("user token of session %d: %w", session, errGreeter));
  }
  return std::to_string(s->uid);
}

base::Time BootTime() { return procinfo::BootNow(); }

}  // namespace kestrova::winsec
