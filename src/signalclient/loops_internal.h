// The running client: connection table, request routing, the run, dispatch and revocation-list
// loops. Lock order: mu_ before a session's locks; the limiters and the revocation cache hold
// leaf locks of their own; nothing is written to the network or waited for under mu_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/task.h"
#include "kep/devicecert.h"
#include "signalclient/client.h"
#include "signalclient/client_internal.h"
#include "signalclient/crl_internal.h"
#include "signalclient/limits_internal.h"
#include "signalclient/transparency_internal.h"

namespace kestrova::signalclient::internal {

inline constexpr base::Duration kPingInterval = base::seconds(25);
inline constexpr int kMissedPings = 2;
inline constexpr base::Duration kBackoffReset = base::seconds(60);
inline constexpr base::Duration kMaxBackoff = base::seconds(60);
inline constexpr size_t kRelayQueue = 128;
inline constexpr size_t kAccountQueue = 64;

// The wait before reconnect attempt n (0-based): 1 s << n up to 32 s, then 60 s, times a
// random factor in [0.8, 1.2), capped at 60 s. x is the random fraction in [0, 1).
base::Duration backoffDelay(int n, double x);
base::Duration backoffDelay(int n);

// What the session layer built on the client plugs in; each is optional.
struct sessionHooks {
  std::function<void(const base::Context&, const kep::RelayDeliver&)> processRelay;
  std::function<void(const kep::RelayFail&)> relayFailed;
  std::function<void()> revalidatePrompts;
  std::function<void(const base::Error&)> closeSessions;
};

using replyQueue = base::Queue<std::shared_ptr<const kep::Message>>;

class clientImpl final : public client {
 public:
  clientImpl(config cfg, crypto::Certificate ownCA);
  ~clientImpl() override;

  // Starts the three loops on the first connection.
  void start(std::shared_ptr<wsConn> first);
  void close();

  void publish(std::shared_ptr<wsConn> conn);
  void setConn(std::shared_ptr<wsConn> conn);
  std::shared_ptr<wsConn> current();

  base::Result<std::shared_ptr<wsConn>> currentConn(const base::Context& ctx);
  base::Error send(const base::Context& ctx, const kep::Message& msg);
  base::Error sendOn(const base::Context& ctx, wsConn& conn, const kep::Message& msg);
  // Sends on the current connection without waiting for one: ErrNotSent when there is none.
  base::Error reply(const base::Context& ctx, const kep::Message& msg);
  base::Result<std::shared_ptr<const kep::Message>> request(
      const base::Context& ctx, std::string_view type,
      const std::function<std::unique_ptr<kep::Message>(int64_t rid)>& build);
  void deliver(int64_t rid, std::shared_ptr<const kep::Message> msg);
  int64_t nextRID();

  base::Result<std::pair<kep::DeviceCert, bool>> verifyDevice(
      const std::vector<crypto::Bytes>& chain, std::string_view id,
      std::optional<crypto::Bytes> key);

  base::Error serve(const std::shared_ptr<wsConn>& conn);
  base::Error handleMessage(const base::Context& ctx, std::string_view data);
  void accountMessage(std::shared_ptr<const kep::Message> msg);

  const base::Context& ctx() const { return ctx_; }
  bool closed();

  // Builds the transparency checker when the configuration asks for checks; a configuration
  // present without a pinned key is logged and runs without them.
  base::Error startTransparency();
  // Starts a background check of a partner's chain when checks are on; returns at once.
  void observeTransparency(const std::string& partner, const std::vector<crypto::Bytes>& chain);

  std::unique_ptr<crlCache> crl;
  limitSizes sizes;
  requestThrottle throttle;
  sidQuota sids;
  answeredSet answered;
  chainFailLimiter chainFail;
  base::Queue<std::shared_ptr<const kep::RelayDeliver>> relays{kRelayQueue};
  base::Queue<std::shared_ptr<const kep::Message>> accountMsgs{kAccountQueue};
  // Installs the session layer's hooks; may be called while the loops run.
  void setHooks(sessionHooks h);
  sessionHooks hooks();

  // For tests: armed ping timers, frames read from the service, back-off waits begun, and the
  // last back-off chosen. A frame is counted together with the time it marks as heard.
  std::atomic<int> pingTimersArmed{0};
  std::atomic<int64_t> framesRead{0};
  std::atomic<int> backoffWaits{0};
  std::atomic<int64_t> lastBackoffNanos{-1};

 private:
  void runLoop(std::shared_ptr<wsConn> conn);
  void crlLoop();
  void dispatchLoop();

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<base::TaskGroup> tasks_;

  std::mutex mu_;
  std::condition_variable connCv_;
  std::shared_ptr<wsConn> conn_;
  int64_t nextRID_ = 0;
  std::map<int64_t, std::shared_ptr<replyQueue>> pending_;
  bool closed_ = false;
  std::mutex hooksMu_;
  sessionHooks hooks_;
  // Last: its checks report through the members above, and it joins them when it goes.
  std::unique_ptr<tlogChecker> tlog_;
};

}  // namespace kestrova::signalclient::internal
