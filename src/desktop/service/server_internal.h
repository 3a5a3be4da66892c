// The state of one served connection and of its helper runs, shared by the connection server
// and the helper relay.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/task.h"
#include "base/time.h"
#include "desktop/service/protocol.h"
#include "desktop/service/server.h"

namespace kestrova::service::internal {

inline constexpr base::Duration kDefaultHelloTimeout = base::seconds(5);
inline constexpr base::Duration kDefaultStopGrace = base::seconds(2);
inline constexpr base::Duration kDefaultMinLaunchInterval = base::seconds(1);
inline constexpr base::Duration kDefaultAppWriteTimeout = base::seconds(2);
inline constexpr base::Duration kSASInterval = base::seconds(2);
inline constexpr base::Duration kEmergencyArmBlock = base::seconds(10);
inline constexpr size_t kAppQueue = 64;
inline constexpr size_t kHelperQueue = 256;
// A picture starts toward the app only while fewer messages than this wait for it.
inline constexpr size_t kPictureRoom = 32;

// A closed-once signal: Close may be called any number of times from any thread.
struct Signal {
  Signal() : Signal(base::Context::Background()) {}
  // Also closed when parent ends.
  explicit Signal(const base::Context& parent) {
    auto [c, cancel] = base::WithCancel(parent);
    ctx = c;
    close = cancel;
  }
  base::Context ctx;
  base::CancelFunc close;
  bool Closed() const { return ctx.Done(); }
};

// One launch of the helper.
struct HelperRun {
  explicit HelperRun(uint32_t reqID) : id(reqID), ready(quit.ctx) {}

  // Set once the launch succeeded; kept until the run goes away so that a task still inside a
  // read or write never sees it destroyed. Guarded by the connection lock.
  std::shared_ptr<HelperProcess> p;
  std::shared_ptr<Writer> w;
  // Guarded by the connection lock.
  bool active = false;    // reported the secure desktop while the connection was armed
  bool approved = false;  // the owner approved the viewer (withdrawn by "expire")
  bool refused = false;   // the owner denied, or the prompt timed out, during this run
  bool stopping = false;  // stopHelper has started on it
  uint32_t id;            // the request that answers about this run carry

  Signal done;   // the relay ended, or the launch was abandoned
  Signal quit;   // the run is being stopped
  Signal ready;  // the helper has its configuration; also closed by quit
  base::Queue<Message> out{kHelperQueue};
};

// A message waiting for the app. A tile's pixels are copied into pix, which the tile refers to;
// copies of the item share them.
struct AppItem {
  Message m;
  std::shared_ptr<const std::vector<uint8_t>> pix;
};

// One ServeConn call.
class ConnState {
 public:
  ConnState(const Server& s, const base::Context& parent, Pipe& pipe);
  ~ConnState();

  // Reads and handles the app's messages until the connection ends; the result is ServeConn's.
  base::Error readLoop(Reader& r);
  // Starts the app writer and the stall watch.
  void start();
  // Clears armed, stops the helper, ends the connection and waits for all its tasks.
  void shutdown();

  // Queues m for the app, waiting up to AppWriteTimeout for room; false when it was not queued
  // (the connection ended, or the app stalled).
  template <Outgoing M>
  bool toApp(const M& m) {
    return toAppItem(AppItem{Message(m), nullptr});
  }
  bool toApp(const Tile& t);
  // The helper of run reported the emergency hotkey.
  void emergency(const std::shared_ptr<HelperRun>& run);

  // The helper side (relay.cpp).
  void secureRequest(uint32_t id);
  void relay(std::shared_ptr<HelperRun> run, uint8_t monitor, Lang lang);
  void helperWriter(std::shared_ptr<HelperRun> run);
  void toHelper(const std::shared_ptr<HelperRun>& run, Message m);
  void stopHelper(const std::shared_ptr<HelperRun>& run);

  void emit(ServerEvent e) const;
  base::Duration now() const { return clock->Monotonic(); }

  const Server& s;
  base::Clock* const clock;
  const base::Duration helloTimeout, stopGrace, minLaunchInterval, appWriteTimeout;
  base::Context ctx;
  base::CancelFunc cancel;
  Writer app;
  base::Queue<AppItem> appQ{kAppQueue};

  std::mutex mu;
  bool armed = false;
  Lang lang = Lang::kEnglish;
  bool latched = false;  // the emergency hotkey was pressed on this connection; never cleared
  std::shared_ptr<HelperRun> helper;
  uint8_t monitor = 0;
  std::optional<base::Duration> lastSAS;
  std::optional<base::Duration> lastLaunch;

 private:
  friend class helperRelay;  // relay.cpp: one run of the relay

  bool toAppItem(AppItem item);
  void handle(const Message& m, base::Error& err);
  void arm(const Arm& a);
  void disarm();
  void sas();
  void appWriter();
  // Asks for the stall reaction; it runs on the stall watch task, at most once.
  void triggerStall() { stallSignal.close(); }
  void stallWatch();

  Signal stallSignal;  // closed by the first stall; also closed when the connection ends

  // Last: joined before anything its tasks use goes away.
  base::TaskGroup wg;
};

}  // namespace kestrova::service::internal
