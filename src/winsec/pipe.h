// The service socket: the one connection between the system service and the desktop program
// (or a helper's launcher), and what the service learns of the process at the other end.
//
// The socket lives in /run/kestrova (root's, writable by root alone, else refused). Only one
// listener of a name exists at a time, in any process (an exclusive lock file beside it),
// and it serves one connection: once a client is accepted the socket file is gone, so a
// second client's Dial fails at once until the service listens again. The socket file has
// mode 0600 and belongs to the console user, so only that user and root can connect.
//
// Identities are this system's: a user "SID" is the decimal uid, and a user account is a uid
// of the login range (1000 to 60000) written without sign or leading zeros.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kestrova::localsock {
class Conn;
class Listener;
}  // namespace kestrova::localsock
namespace kestrova::sessions {
class Source;
}

namespace kestrova::winsec {

inline const base::Error ErrPipeClosed = base::Error::New("winsec: pipe closed");
inline const base::Error ErrNotService =
    base::Error::New("winsec: pipe server is not the Kestrova service");
inline const base::Error ErrPipeOwnerNotSystem = base::Error::New("pipe owner is not SYSTEM");

// The service's socket.
inline constexpr std::string_view kServicePipe = "/run/kestrova/service.sock";
// The session number of "no console session".
inline constexpr uint32_t kNoSession = 0xFFFFFFFF;

// One end of a connection, usable from several tasks: one Read and one Write may run at the
// same time, and Close from any task makes both return ErrPipeClosed.
class PipeConn {
 public:
  PipeConn(std::unique_ptr<localsock::Conn> conn, base::Time connected_at);
  ~PipeConn();
  PipeConn(const PipeConn&) = delete;
  PipeConn& operator=(const PipeConn&) = delete;

  // Up to buf.size() bytes, at least one; an empty buf gives 0 at once, even when closed.
  // net::ErrEOF at the end of the stream (the other end closed); ErrPipeClosed after Close.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  // All of data, or an error; ErrPipeClosed after Close.
  base::Error Write(std::span<const uint8_t> data);
  // Ends the connection. Always succeeds; later calls do nothing.
  base::Error Close();
  // When the service accepted the connection (on the boot clock of ProcessInfo::Created);
  // the zero time on the client end.
  base::Time ConnectedAt() const { return connected_at_; }

 private:
  friend base::Result<uint32_t> ClientPID(PipeConn& conn);
  friend base::Result<std::string> ClientUserSID(PipeConn& conn);
  friend base::Error CheckServer(PipeConn& conn);
  std::unique_ptr<localsock::Conn> conn_;
  base::Time connected_at_;
};

// A listening socket that serves one Accept.
class PipeListener {
 public:
  explicit PipeListener(std::unique_ptr<localsock::Listener> l);
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Waits for one client; the listener is closed afterwards in any case. ctx ending returns
  // ctx's error; other failures "accept: %w".
  base::Result<std::unique_ptr<PipeConn>> Accept(const base::Context& ctx);

 private:
  std::unique_ptr<localsock::Listener> listener_;
};

// The access rule of the service socket for the console user user_sid: owner root, and the
// console user (who gets the socket file) may read and write. Failures: "user SID %q: %w"
// (not a number), "user SID %q is not a user account SID".
base::Result<std::string> PipeSDDL(std::string_view user_sid);

// Listens on name (a socket path whose folder is root's alone) with the rule sddl, which must
// be one PipeSDDL made. Failures: "pipe security descriptor: %w", "create pipe %s: %w" (the
// folder is not root's alone, another listener of the name exists, binding failed).
base::Result<std::unique_ptr<PipeListener>> Listen(std::string_view name, std::string_view sddl);

// Connects to name. No listener (no socket file, or nobody listening) fails at once:
// "dial %s: %w" around the system's error (base::IsNotExist for a missing socket); a ctx that
// has ended gives its error.
base::Result<std::unique_ptr<PipeConn>> Dial(const base::Context& ctx, std::string_view name);

// On the client end: the server process must run as root, else "%w: %w: %s" of ErrNotService,
// ErrPipeOwnerNotSystem and its uid; an unreadable peer: "%w: %w" of ErrNotService and
// "read pipe owner: %w".
base::Error CheckServer(PipeConn& conn);

// The client's process id ("pipe client process: %w").
base::Result<uint32_t> ClientPID(PipeConn& conn);
// The client's user as a SID text (its uid) ("pipe client user: %w").
base::Result<std::string> ClientUserSID(PipeConn& conn);

// What Process tells of a process.
struct ProcessInfo {
  uint32_t PID = 0;
  uint32_t Session = 0;  // its login session's number (kNoSession when it has none)
  std::string Image;     // the executable it runs (/proc/PID/exe)
  std::string FileID;    // FileID of that executable
  base::Time Created{};  // its start, on the boot clock
};

// The process pid: on failure the fields gathered so far and "session of process %d: %w",
// "image of process %d: %w", "times of process %d: %w", or FileID's error.
std::pair<ProcessInfo, base::Error> Process(uint32_t pid, sessions::Source& sessions);

// The identity of the file at path (a final link followed): "%08x:%08x%08x" of its device and
// the high and low halves of its inode number. Failure: "open %q: %w".
base::Result<std::string> FileID(const std::string& path);

// The number of a login session: its ID when that is a decimal number below 4294967295
// (the audit session number), else kNoSession.
uint32_t SessionNumber(std::string_view id);

// The number of the session active on the console, kNoSession when there is none or it cannot
// be read.
uint32_t ConsoleSession(sessions::Source& sessions);

// The user of session (its uid). Failures: "user token of session %d: %w", around the login
// manager's error or, for a greeter (login screen) session, "greeter session".
base::Result<std::string> SessionUserSID(sessions::Source& sessions, uint32_t session);

// Now on the boot clock (which goes on during suspend), the clock of ProcessInfo::Created.
base::Time BootTime();

}  // namespace kestrova::winsec
