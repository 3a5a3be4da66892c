// The session's gate to the host's file system for everything a viewer names: folders to list,
// files to download, folders of browse grants.
//
// A requested path is first judged by text alone (a strict absolute form, or "~" for the host
// user's home), then opened, and the system is asked what the open object really is (its final
// path, with every link resolved); only that final path meets the session's policy (sensitive
// locations, network file systems, the caller's Gate). A refusal that looks like an attempt to
// slip past the rules is reported to the session's Auditor as a "violation" Event carrying the
// path as the viewer sent it.
//
// Files and folders handed to the viewer are opened again and verified: the object opened must
// still have the checked final path and the wanted type, so a link planted between the check
// and the open is caught ("toctou_changed"). Listings are paged with an opaque cursor signed
// under the session's key and bound to the folder.
//
// Every failure is a canon error (MakeError) carrying a machine reason (ReasonOf) and one of
// five kinds; ErrorCode maps the kind to the wire code of the reply.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "fsutil/node.h"
#include "kep/codes.h"
#include "kep/control_msgs.h"
#include "platform/crypto/crypto.h"

namespace kestrova::canon {

namespace internal {
class Calls;
struct Hooks;
struct FSAccess;
}  // namespace internal

// ---- errors ----

// A malformed request: the protocol's bad-message error itself, not a copy.
inline const base::Error& ErrBadRequest = kep::ErrBadMessage;
inline const base::Error ErrPermissionDenied = base::Error::New("canon: permission denied");
inline const base::Error ErrPathChanged =
    base::Error::New("canon: path changed between check and open");
inline const base::Error ErrNotFound = base::Error::New("canon: not found");
inline const base::Error ErrOS = base::Error::New("canon: os error");

using Reason = std::string;

// The payload of every canon error: base::Is finds Kind and everything under Err.
struct Error {
  Reason reason;     // "path_dotdot"...; empty for a plain operating-system failure
  base::Error kind;  // one of the five kinds above
  base::Error err;   // the cause; may be null
};

// "<kind text>: <reason>: <cause text>", or "<kind text>: <reason>" without a cause.
base::Error MakeError(Reason reason, const base::Error& kind, base::Error err = {});
// The first canon error in err's cause tree, or null.
const Error* AsError(const base::Error& err);
// The wire code: "" for no error, "bad_request", "permission_denied" (denied or changed),
// "not_found", else "os_error".
std::string ErrorCode(const base::Error& err);
// The reason of the first canon error in err's cause tree; empty when there is none.
Reason ReasonOf(const base::Error& err);

// ---- collaborators ----

inline constexpr std::string_view kEventViolation = "violation";
inline constexpr std::string_view kEventListSkipped = "list_skipped";

struct Event {
  std::string kind;  // kEventViolation or kEventListSkipped
  Reason reason;
  std::string path;  // as the viewer sent it, at most 512 bytes (cut between characters)
  int count = 0;     // entries left out, for list_skipped
};

// The sensitive-location test (the consent engine).
class Sensitive {
 public:
  virtual ~Sensitive() = default;
  virtual bool SensitivePath(std::string_view path) const = 0;
};

// Receives violation and listing events. Called from several tasks at once; a fault raised
// inside is caught and ignored.
class Auditor {
 public:
  virtual ~Auditor() = default;
  virtual void Record(const Event& e) = 0;
};

// ---- resolved paths ----

// A path that passed the lexical rules and was opened and canonicalised by Resolve (the only
// way to obtain one).
class Resolved {
 public:
  std::string Path;  // canonical native path of the final object
  bool Sensitive = false;
  bool Network = false;  // on a network or user-space file system

  // Whether the final path differs from the requested path (reached through a link).
  bool Linked() const { return linked_; }
  // The form that goes on the wire: the host's POSIX path as it is.
  std::string Wire() const { return Path; }

 private:
  friend class FS;
  friend struct internal::FSAccess;
  Resolved() = default;
  bool linked_ = false;
};

// A caller's scope test: null allows the path, any error refuses it. Runs on the caller's
// task; an exception thrown inside becomes the refusal "gate panicked: <what>".
using Gate = std::function<base::Error(const Resolved&)>;

// ---- listing and roots ----

struct ListResult {
  std::string Path;  // the listed folder in wire form
  std::vector<kep::FSEntry> Entries;
  std::string NextCursor;  // empty on the last page
  int Skipped = 0;         // entries of this page that cannot go on the wire
};

struct Root {
  std::string Path;  // a mount point ("/", "/media/usb") or "~" for the home folder
  std::string Label;
  kep::RootKind Kind;
  std::optional<int64_t> Total;
  std::optional<int64_t> Free;   // bytes the current user may still use
  bool SeparateConsent = false;  // network roots need a consent of their own

  kep::FSRoot KEP() const;
};

inline constexpr size_t kMinKeyBytes = 16;
inline constexpr int kMaxListLimit = 200;
inline constexpr size_t kMaxDirEntries = 100000;

// One per session; immutable after New and safe for any number of tasks at once. Blocking
// system calls run on tasks of their own; a call whose context ends returns at once with
// reason "canceled", and the abandoned system call's late result is released when it ends.
// Destruction waits for such late calls.
class FS {
 public:
  // home: base of "~" paths (empty: "~" paths fail with "home_unavailable"). sensitive is
  // required and must outlive the FS; auditor may be null. key: the session's cursor key, at
  // least 16 bytes, copied. clock times the per-root limit of Roots.
  static base::Result<std::unique_ptr<FS>> New(std::string home, const Sensitive* sensitive,
                                               Auditor* auditor, crypto::ByteView key,
                                               base::Clock& clock = base::SystemClock());
  ~FS();
  FS(const FS&) = delete;
  FS& operator=(const FS&) = delete;

  // Judges, opens and canonicalises path, then applies the gate (or, without one, refuses
  // sensitive and network paths).
  base::Result<Resolved> Resolve(const base::Context& ctx, std::string_view path,
                                 const Gate& gate = nullptr);

  // Opens a regular file (Open) or a folder (OpenDir) for reading and verifies that it is
  // still the resolved object. The caller owns the result.
  base::Result<fsutil::Node> Open(const base::Context& ctx, const Resolved& r);
  base::Result<fsutil::Node> OpenDir(const base::Context& ctx, const Resolved& r);

  // One page of at most limit (1..200) entries of a resolved folder: folders first, then by
  // name in byte order; cursor empty for the first page, else a NextCursor of this folder.
  base::Result<ListResult> ListResolved(const base::Context& ctx, const Resolved& dir,
                                        std::string_view cursor, int limit);
  // The limit check, Resolve with gate, then ListResolved.
  base::Result<ListResult> List(const base::Context& ctx, std::string_view path,
                                std::string_view cursor, int limit, const Gate& gate);

  // "/", the readable mounted file systems, then "~" when there is a home folder. A root whose
  // details do not come within 3 s is listed with path and kind only.
  base::Result<std::vector<Root>> Roots(const base::Context& ctx);

  const std::string& Home() const { return home_; }

 private:
  friend struct internal::FSAccess;
  FS(std::string home, const Sensitive* sensitive, Auditor* auditor, crypto::ByteView key,
     base::Clock& clock);

  base::Result<fsutil::Node> openVerified(const base::Context& ctx, const Resolved& r,
                                          bool wantDir);
  void report(std::string_view kind, std::string_view reason, std::string_view path, int count = 0);

  std::string home_;
  const Sensitive* sensitive_;
  Auditor* audit_;
  crypto::Bytes key_;
  base::Clock* clock_;
  std::unique_ptr<internal::Hooks> hooks_;
  std::unique_ptr<internal::Calls> calls_;  // last: joins late calls first on destruction
};

}  // namespace kestrova::canon
