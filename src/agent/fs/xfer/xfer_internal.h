// Internals of the file service that its tests reach.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/fs/xfer/xfer.h"
#include "fsutil/file.h"
#include "fsutil/node.h"
#include "platform/crypto/crypto.h"

namespace kestrova::xfer::internal {

enum class state : uint8_t { pending = 0, active = 1, finishing = 2, ended = 3 };

inline constexpr size_t kChunk = 16384;
inline constexpr size_t kHeaderBytes = 65536;
inline constexpr base::Duration kProgressEvery = base::milliseconds(250);
inline constexpr base::Duration kDefaultInactivity = base::seconds(60);
inline constexpr size_t kMaxHeld = 32;
inline constexpr size_t kAuditPathMax = 512;

// What callbacks that run outside the service's own tasks (timers, channel handlers) hold in
// place of the service. A timer's callback can already be on its way when the timer is stopped,
// and a channel can call its handlers after the session freed the service; the reference
// outlives the service, so such a late callback finds it gone instead of touching freed memory.
class serviceRef {
 public:
  explicit serviceRef(Service* s) : s_(s) {}
  // The service, entered until the matching leave; null once it is closing.
  Service* enter();
  void leave();
  // Lets no one enter any more.
  void shut();
  // Waits until every caller that entered has left.
  void waitLeft();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Service* s_;
  int entered_ = 0;
};

// The token bucket shared by every download. The rate is asked again after every wait.
class limiter {
 public:
  limiter(std::function<int64_t()> rate, base::Clock& clock)
      : rate_(std::move(rate)), clock_(&clock) {}
  base::Error wait(const base::Context& ctx, size_t n);

 private:
  std::function<int64_t()> rate_;
  base::Clock* clock_;
  std::mutex mu_;
  double tokens_ = 0;
  base::Duration last_{};  // monotonic; zero until the first use
  bool started_ = false;
};

// True when the volume keeps enough room after size bytes: at least 5 % of it, but never more
// than 1 GiB held back (1 GiB when the total is unknown).
bool enoughSpace(int64_t size, uint64_t free, uint64_t total);
// Whether err reports a full disk or an exhausted quota.
bool isDiskFull(const base::Error& err);
// The volume figures of the folder at path.
base::Result<FreeSpaceInfo> freeSpace(std::string_view path);
// The first n bytes of s, cut between UTF-8 characters.
std::string truncate(std::string_view s, size_t n);
std::string hexOf(const std::array<uint8_t, 32>& d);
// The 32 bytes of 64 hexadecimal digits (either case); none for anything else.
std::optional<audit::Digest> digestOf(std::string_view hex);
bool equalFold(std::string_view a, std::string_view b);
// The part file beside the final name: "<final>.<first 8 of id>.part".
std::string partName(std::string_view final, std::string_view id);
// "timeout", "allow_once" and "allow_session" stay; anything else is "deny".
std::string asAuditDecision(const consent::Decision& d);
// "marked", "no_motw", "mode_only".
std::string markName(quarantine::Result r);
// A decision other than the four known ones is "deny".
consent::Decision decisionOf(const consent::Decision& d);

struct upload : std::enable_shared_from_this<upload> {
  Service* s = nullptr;
  std::string id;
  std::string name;
  int64_t size = 0;
  std::string offered;
  consent::Grant grant;
  std::string dir;

  std::mutex mu;
  state st = state::pending;
  std::string final;
  std::string partPath;
  std::optional<fsutil::File> part;
  std::optional<crypto::Sha256Hasher> hasher;
  std::vector<uint8_t> header;
  int64_t got = 0;
  ChannelPtr ch;
  std::optional<kep::CtlFileDone> done;
  base::TimerPtr timer;
  bool slotTaken = false;
  bool byOwner = false;
  base::Duration lastProg{};
  base::Duration lastActive{};  // monotonic time of the last activity
  // Set with state finishing: the finalising task owns the files and the slot; a forced abort
  // then only marks the upload ended. Cleared when that task gives up.
  bool owned = false;

  std::pair<kep::Code, base::Error> prepare();
  void armTimerLocked();
  void onChunk(std::span<const uint8_t> data);
  void onChannelClosed();
  void onDone(const kep::CtlFileDone& m);
  bool cancelByOwner();
  void abort(const std::string& reason, const kep::Code& code = {}, const base::Error& err = {},
             bool notice = false) {
    abortAs(reason, code, err, notice, false);
  }
  void abortAs(const std::string& reason, const kep::Code& code, const base::Error& err,
               bool notice, bool force);
  void discard();
  // The owner's way out: ends the upload as a forced abort, or, when a forced abort has
  // already marked it ended, releases what that abort left and reports nothing.
  void giveUp(const std::string& reason, const kep::Code& code, const base::Error& err);
  void finalize();
  // Steps of finalize: syncs and closes the part file; ends the upload when the stored file
  // could not be marked; ends it as stored (false when it had ended meanwhile); reports it.
  base::Error closePart();
  void failUnmarked(const base::Error& err);
  bool endStored();
  void reportStored(int64_t n, const std::array<uint8_t, 32>& digest, const std::string& hex,
                    const quarantine::Result& mark, const danger::Assessment& as);
};

struct download : std::enable_shared_from_this<download> {
  Service* s = nullptr;
  std::string id;
  std::string path;
  fsutil::Node f;
  int64_t size = 0;
  base::Context ctx;
  base::CancelFunc cancel;

  std::mutex mu;
  state st = state::pending;
  ChannelPtr ch;
  base::TimerPtr timer;
  bool slotTaken = false;
  std::string sum;
  int64_t sent = 0;
  base::Duration lastActive{};  // monotonic time of the last activity
  bool byOwner = false;

  // Registers the download with the service and takes a sending slot; false when it ended
  // first (it is then aborted, or was).
  bool enlist();
  // Sends the file, which must still be as `was` describes it when the last byte is read.
  void send(const fsutil::NodeInfo& was, const consent::Grant& grant);
  // The file channel, set up and the download marked active; null when it ended first.
  ChannelPtr openChannel();
  void confirmed(const kep::CtlFileDone& m);
  bool cancelByOwner();
  void abort(const std::string& reason, const kep::Code& code = {}, const base::Error& err = {},
             bool notice = false);
  void touch();
  std::string baseName() const;
};

// Whether the open file is still the one `was` describes: the same object, size, and
// modification and change times to the nanosecond.
bool unchanged(fsutil::Node& f, const fsutil::NodeInfo& was);

struct ServiceAccess {
  static size_t Held(Service& s) {
    std::lock_guard l(s.mu_);
    return s.held_.size();
  }
  static bool HeldPath(Service& s, const std::string& p) {
    std::lock_guard l(s.mu_);
    return s.held_.count(p) > 0;
  }
  static limiter& Limiter(Service& s) { return *s.rate_; }
  // Operation tasks holding a token.
  static size_t Ops(Service& s) { return s.ops_.Len(); }
  // Set before any upload finalises.
  static void OnFinalizeStep(Service& s, std::function<void(std::string_view)> fn) {
    s.finalizeHook_ = std::move(fn);
  }
};

}  // namespace kestrova::xfer::internal
