// The per-session file service: carries out what the viewer asks of this computer's file
// system (drive roots, folder pages, receiving a file, sending a file), each step only under a
// consent grant and each step audited.
//
// The session builds one Service with New, hands it every file and folder control message
// (Handle), every file channel the viewer opens (Accept), the local user's cancel of one
// transfer (Cancel), and ends it at teardown (Close). Consent waits, listings and file data
// never block the caller of Handle: they run on operation tasks (at most 16 at once); an
// upload is finished on a task of its own.
//
// Locks: the service lock guards the service's sets and maps; every transfer has its own lock.
// The two are never held together, and no collaborator (Peer, Policy, a Channel, the file
// system, a sink) is called while either is held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/audit/events.h"
#include "agent/consent/engine.h"
#include "agent/consent/records.h"
#include "agent/consent/scope.h"
#include "agent/fs/canon/canon.h"
#include "agent/fs/danger/danger.h"
#include "agent/fs/quarantine/quarantine.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/task.h"
#include "kep/codes.h"
#include "kep/control.h"
#include "kep/control_msgs.h"

namespace kestrova::xfer {

inline const base::Error ErrRequired =
    base::Error::New("xfer: Policy, Peer, Channels and FS are required");
inline const base::Error ErrDataDirRequired =
    base::Error::New("xfer: Quarantine.DataDir is required");
// A download's channel ended while the file was being sent.
inline const base::Error ErrChannelClosed = base::Error::New("channel closed");

// ---- collaborators ----

// A permission request as the consent engine takes it; the service leaves Reason empty.
struct PermRequest {
  int64_t RID = 0;
  consent::Cap cap;
  consent::Scope scope;
  std::string Reason;
  consent::FileClass fileClass;  // "other", "archive", "macro", "executable"
  bool Network = false;
};

// The answer to a permission request. A refusal is a decision ("deny", "timeout"), no error.
struct PermResult {
  consent::Decision decision;
  consent::PermResultReason Reason;
};

// The consent engine. Request may prompt the local user and wait until ctx ends; Check
// answers at once from the grants held (a covering once-grant is consumed).
class Policy {
 public:
  virtual ~Policy() = default;
  virtual base::Result<consent::Grant> Check(const consent::SessionID& sid,
                                             const consent::Action& action) = 0;
  virtual base::Result<PermResult> Request(const base::Context& ctx, const consent::SessionID& sid,
                                           const PermRequest& req) = 0;
};

// The viewer's side of the control channel.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual base::Error Send(const base::Context& ctx, const kep::ControlMessage& msg) = 0;
  // An "error" message carrying rid (when given), the code, and the code again as its text.
  virtual void SendError(std::optional<int64_t> rid, const kep::Code& code) = 0;
  // One protocol strike against the viewer; the third ends the session.
  virtual void Strike(std::string_view msgType, const kep::Code& code) = 0;
};

// One file channel ("ke.file." plus the transfer id): binary messages of at most 16 KiB.
// Handlers run on the channel's delivery thread; a handler set later replaces the earlier one.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual base::Error Close() = 0;
  // Ends when the channel has ended.
  virtual base::Context Done() = 0;
  // Waits until nothing is buffered, or ctx ends.
  virtual base::Error Drain(const base::Context& ctx) = 0;
  virtual void OnClose(std::function<void()> fn) = 0;
  virtual void OnMessage(std::function<void(std::span<const uint8_t>)> fn) = 0;
  // Waits while more than 1 MiB is buffered, or until ctx ends.
  virtual base::Error Send(const base::Context& ctx, std::span<const uint8_t> data) = 0;
};
using ChannelPtr = std::shared_ptr<Channel>;

// Makes host-side file channels.
class Channels {
 public:
  virtual ~Channels() = default;
  virtual base::Result<ChannelPtr> CreateFileChannel(std::string_view xferID) = 0;
};

// ---- events and limits ----

enum class EventKind : uint8_t {
  EventReceived = 1,   // an upload was verified, stored and marked
  EventDelivered = 2,  // the viewer confirmed a download's digest
  EventFailed = 3,     // a transfer failed, or the host cancelled it with notice
  EventStarted = 4,    // data can flow
  EventProgress = 5,   // at most once per 250 ms while data flows
};
using enum EventKind;

struct Event {
  EventKind Kind{};
  std::string XferID;
  std::string Name;
  std::string Path;
  int64_t Size = 0;
  std::string SHA256;  // 64 lower-case hex digits
  danger::Class Class;
  bool Mismatch = false;
  bool Open = false;
  quarantine::Result Mark;
  kep::Code Code;
  base::Error Err;
  bool Upload = false;
  int64_t Done = 0;
  bool ByOwner = false;
};

struct Limits {
  int64_t MaxFileSize = 0;  // bytes
  int MaxFiles = 0;         // offers and requests admitted per session
};
inline constexpr int64_t kDefaultMaxFileSize = 4294967296;
inline constexpr int kDefaultMaxFiles = 500;

struct FreeSpaceInfo {
  uint64_t free = 0;   // bytes available to this user
  uint64_t total = 0;  // bytes of the volume
};

struct Config {
  consent::SessionID SID;
  std::string PeerID;             // written into the mark of received files
  Policy* policy = nullptr;       // required
  Peer* peer = nullptr;           // required
  Channels* channels = nullptr;   // required
  canon::FS* FS = nullptr;        // required
  quarantine::Config Quarantine;  // DataDir required
  // Destination when an upload grant names none; default quarantine::DefaultDir.
  std::function<base::Result<std::string>()> DefaultDir;
  // Asked at every offer and request; both fields must be positive, else the defaults apply.
  std::function<Limits()> limits;
  std::function<void(const audit::Event&)> Audit;
  std::function<void(const Event&)> OnEvent;
  // Bytes per second for download data; 0 or less is unlimited.
  std::function<int64_t()> Rate;
  // Default: the file system's own figures for the folder.
  std::function<base::Result<FreeSpaceInfo>(std::string_view path)> FreeSpace;
  base::Duration Inactivity{};  // 60 s when zero or negative
  base::Clock* clock = &base::SystemClock();
};

namespace internal {
struct upload;
struct download;
class limiter;
class serviceRef;
struct ServiceAccess;
}  // namespace internal

class Service {
 public:
  static base::Result<std::unique_ptr<Service>> New(Config cfg);
  // Closes.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Dispatches one file or folder control message; every answer goes out through the Peer.
  // Called from one task at a time; never waits for consent or file data.
  void Handle(const kep::ControlMessage& msg);
  // Binds a file channel the viewer opened to the upload waiting for it; false when there is
  // none (the caller then closes the channel).
  bool Accept(std::string_view xferID, ChannelPtr ch);
  // The local user's cancel; false when no such transfer exists or it can no longer be
  // cancelled.
  bool Cancel(std::string_view xferID);
  // Ends every transfer silently (each audited as "session_end") and waits for every task.
  // Later calls return at once.
  void Close();
  // The consent scope of an "fs.browse" request: roots for none, else the resolved folder.
  base::Result<std::pair<consent::Scope, bool>> BrowseScope(const base::Context& ctx,
                                                            const std::optional<kep::Scope>& s);

 private:
  friend struct internal::upload;
  friend struct internal::download;
  friend struct internal::ServiceAccess;
  explicit Service(Config cfg);

  // Shared steps.
  void send(const kep::ControlMessage& m);
  void emit(const Event& e);
  void record(const audit::Event& e);
  void fail(const std::string& id, const kep::Code& code, const base::Error& err);
  // The end of a transfer cancelled for `reason`. With `notice` the viewer is told, the cancel is
  // audited as the host's and the failure reported through `e` (carrying the transfer's name and
  // path), as the owner's doing when `owner`; without, the cancel is only audited under whoever
  // asked for it.
  void cancelled(const std::string& id, const std::string& reason, bool notice, bool owner,
                 Event e);
  Limits limits();
  struct decision {
    consent::Decision d;
    consent::Grant grant;
    base::Error checkErr;  // Check refused an allowed decision
  };
  base::Result<decision> decide(const PermRequest& req, const consent::Action& action);
  void requestFailed(int64_t rid, std::string_view msgType, const base::Error& err);

  // Admission.
  bool beginRID(int64_t rid);
  void endRID(int64_t rid);
  bool reserveXfer(const std::string& id);
  // Begins a file request's RID and reserves its transfer ID; a repeated RID or transfer ID is
  // a protocol fault: the peer is struck, nothing stays reserved, and false is returned.
  bool admitTransfer(int64_t rid, const std::string& xferID, std::string_view msgType);
  bool countFile(const Limits& l);
  bool spawn(std::function<void()> work);
  void spawnRID(int64_t rid, std::string_view msgType, std::function<void()> work);

  // Folders.
  void roots(int64_t rid);
  void list(const kep::CtlFSList& m);
  void hold(const std::string& path, const consent::Grant& g);
  std::optional<consent::Grant> heldGrant(const std::string& path);

  // Transfers.
  void onOffer(const kep::CtlFileOffer& m);
  void offer(const kep::CtlFileOffer& m);
  void onRequest(const kep::CtlFileRequest& m);
  void request(const kep::CtlFileRequest& m, Limits l);
  void onCancel(const std::string& id, const std::string& reason, const kep::Code& code);
  void onDone(const kep::CtlFileDone& m);
  void spawnFinalize(std::shared_ptr<internal::upload> u);
  void unregisterUpload(const internal::upload* u);
  void unregisterDownload(const internal::download* d);

  Config cfg_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Queue<int> ops_{16};
  base::Queue<int> upSlot_{2};
  base::Queue<int> dnSlot_{2};
  std::unique_ptr<internal::limiter> rate_;

  std::mutex mu_;
  bool closed_ = false;
  bool closeDone_ = false;
  // Held by timers and channel handlers in place of the service itself (see serviceRef).
  std::shared_ptr<internal::serviceRef> ref_;
  std::set<std::string> seen_;
  int files_ = 0;
  std::set<int64_t> rids_;
  std::map<std::string, std::shared_ptr<internal::upload>> ups_;
  std::map<std::string, std::shared_ptr<internal::download>> downs_;
  std::map<std::string, consent::Grant> held_;
  std::deque<std::string> heldOrd_;

  // Tests stop a finalising task at its steps ("renamed", "marked").
  std::function<void(std::string_view)> finalizeHook_;

  std::unique_ptr<base::TaskGroup> wg_;  // last: joined before the rest goes
};

}  // namespace kestrova::xfer
