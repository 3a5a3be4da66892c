// The state behind a Client, for the secure capturer and injector views of this package and
// for tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "base/task.h"
#include "base/time.h"
#include "desktop/service/client.h"
#include "desktop/service/protocol.h"
#include "winsec/winsec.h"

namespace kestrova::service::internal {

// How long the service has to answer the app's hello.
inline constexpr base::Duration kHandshakeLimit = base::seconds(5);
// Changed rectangles kept per take; beyond that the whole picture counts as changed.
inline constexpr size_t kMaxDirty = 64;

// A changed rectangle of the picture: columns X0..X1-1, rows Y0..Y1-1.
struct Rect {
  uint32_t X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

class ClientCore {
 public:
  ClientCore(std::unique_ptr<Pipe> conn, base::Logger log);
  ~ClientCore();

  // Sends one message. ErrClosed (nothing written) once the client has ended. A write failure
  // ends the client and returns "service pipe: %w"; a message the writer refuses for its
  // content returns the same but writes nothing and leaves the client open.
  template <Outgoing M>
  base::Error send(const M& m) {
    {
      std::lock_guard lock(mu);
      if (closed) return ErrClosed;
    }
    base::Error err = w.Write(m);
    if (!err) return {};
    if (!base::Is(err, ErrProtocol)) fail(err);
    return base::Errorf("service pipe: %w", err);
  }

  // Ends the episode: clears episode and sends Disarm, under armMu. A send failure is not
  // reported (the client has ended then, which ends every episode anyway).
  void endEpisode();

  // Ends the client with cause; only the first call has an effect. Wakes every waiter, then
  // closes the pipe and ends done.
  void fail(base::Error cause);

  // Applies one message other than Emergency and Approval to the request and picture state,
  // under mu. An error is a protocol violation that ends the client (the caller ends it).
  base::Error apply(const Message& m);

  // Waits until the change count differs from seen (true) or ctx ends (false).
  bool WaitChange(const base::Context& ctx, uint64_t seen);

  // Starts the read task, which applies every message until the pipe ends or breaks the
  // protocol, and then ends the client. Once.
  void startReading();

  std::unique_ptr<Pipe> conn;
  Reader r;
  Writer w;
  base::Logger log;

  // Orders the episode messages: the start group (Arm, Select, SecureRequest), Disarm and SAS
  // never interleave.
  std::mutex armMu;
  bool episode = false;  // guarded by armMu
  // Whether the service can send Ctrl+Alt+Del on this system; tests of the rule for a system
  // that can set it before the first SAS.
  bool sasSupported = winsec::SASSupported();
  std::atomic<uint8_t> lang{0};

  // Guards every field below it.
  mutable std::mutex mu;
  // The change count: every change of the fields below adds one and wakes changedCv, so any
  // number of waiters can wait for the next change (WaitChange) without the client
  // allocating anything per change.
  uint64_t changes = 0;
  std::condition_variable changedCv;
  bool closed = false;
  base::Error err;
  SecureStateValue state = SecureStateValue::kSecureInactive;
  uint64_t stateSeq = 0;  // accepted SecureState messages
  uint32_t reqID = 0;     // the current request (0 before the first)
  bool approved = false;
  bool skipFrame = false;  // the picture under way began before approval
  std::vector<Monitor> monitors;
  uint32_t fw = 0, fh = 0;
  std::vector<uint8_t> pix;  // fw x fh BGRA pixels, 4·fw bytes per row, top-down
  bool inFrame = false;
  uint64_t frameSeq = 0;    // completed pictures
  std::vector<Rect> dirty;  // changed since the capturer last took the picture (at most 64)
  bool full = false;        // the next picture taken counts as wholly changed

  // Ends when the client ends.
  base::Context done;

 private:
  void readLoop();
  void wakeLocked();
  void callEmergency();
  void callApproval(ApprovalState s);

  base::CancelFunc setDone_;
  std::mutex cbMu_;
  std::shared_ptr<const std::function<void()>> onEmergency_;              // guarded by cbMu_
  std::shared_ptr<const std::function<void(ApprovalState)>> onApproval_;  // guarded by cbMu_

  friend class service::Client;

  // Last, so that it is joined before anything the read task uses goes away.
  base::TaskGroup tasks_;
};

}  // namespace kestrova::service::internal
