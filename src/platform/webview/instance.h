// One running program per identifier.
//
// The first start holds an exclusive flock on "<dir>/<id>.lock" (mode 0600; the kernel drops
// the lock when the process ends, even on kill -9, so a stale file never blocks a start) and
// listens on the Unix socket "<dir>/<id>.sock". A later start finds the lock taken, connects to
// the socket, hands over its arguments and, once the first start has acknowledged them, is
// told to exit with status 0. The socket only accepts peers of the same user.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"

namespace kestrova::webview {

inline const base::Error ErrBadInstanceID = base::Error::New("instance: bad identifier");
inline const base::Error ErrNoPrimary =
    base::Error::New("instance: another instance holds the lock but does not answer");

// Arguments larger than this are refused by the primary.
inline constexpr size_t kMaxHandoverBytes = 64 << 10;

// The folder for the lock and the socket: $XDG_RUNTIME_DIR when set and owned by this user
// with mode 0700, else "Kestrova/runtime" in the local data folder (created 0700 with its
// parents; refused when it is a link, owned by another user or open to others).
base::Result<std::filesystem::path> RuntimeDir();

class Instance {
 public:
  using HandoverFn = std::function<void(std::vector<std::string> args)>;

  // Tries to become the primary for id (letters, digits, '.', '_' and '-', 1 to 64 bytes).
  // Returns the primary, or null after handing args to the running primary (the caller then
  // exits 0). on_handover runs on a thread of the instance for each later start.
  static base::Result<std::unique_ptr<Instance>> Acquire(
      const std::filesystem::path& dir, std::string_view id, std::vector<std::string> args,
      HandoverFn on_handover, const base::Context& ctx = base::Context::Background());
  // Stops listening; the lock goes with the object.
  ~Instance();

  const std::filesystem::path& lock_path() const { return lock_path_; }

 private:
  Instance() = default;
  void Serve(const base::Context& ctx);

  std::filesystem::path lock_path_;
  std::filesystem::path sock_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  HandoverFn on_handover_;
  std::unique_ptr<base::TaskGroup> tasks_;
};

}  // namespace kestrova::webview
