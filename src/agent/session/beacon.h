// Session beacons: while a session runs, the host tells the signalling service that it is
// alive: "start" when the session is accepted, "alive" at the interval the service announced,
// and "end" when it ends. Each beacon names the session, this side's role, the session mode,
// the media route and the program's version and platform. Beacons are best effort: a failed
// send is not retried and never touches the session.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session/config.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "base/time.h"
#include "kep/beacon.h"
#include "kep/sas.h"

namespace kestrova::session {

inline const base::Error ErrBeaconSinkNil = base::Error::New("session: beacon sink is nil");
// The bound of the "end" beacon's send, which runs after the session's own context ended.
inline constexpr base::Duration kBeaconEndTimeout = base::seconds(3);

// Where beacons go: the current signalling connection.
class BeaconSink {
 public:
  virtual ~BeaconSink() = default;
  virtual base::Error SendBeacon(const base::Context& ctx, const kep::SessionBeacon& beacon) = 0;
};

struct BeaconInfo {
  kep::SessionID SID{};
  kep::BeaconRole Role;
  kep::BeaconMode Mode;
  kep::BeaconRoute Route;
  kep::BeaconClient Client;
};

// The beacons of one session, sent by one task: made → running (Start) → ending (End, which
// sends "end") → finished. Never restarted. The destructor stops and joins the task.
class BeaconReporter {
 public:
  BeaconReporter(BeaconSink* sink, base::Duration interval, BeaconInfo info, base::Clock& clock);
  ~BeaconReporter();
  BeaconReporter(const BeaconReporter&) = delete;
  BeaconReporter& operator=(const BeaconReporter&) = delete;

  // Later beacons carry route; anything but "p2p" and "relay" is ignored.
  void SetRoute(const kep::BeaconRoute& route);
  // Starts the task with a child of ctx: "start" at once, then "alive" every interval until
  // the task's context ends, then "end" with a fresh context of kBeaconEndTimeout. Does
  // nothing when the interval is not positive, when it was started before or after End.
  void Start(const base::Context& ctx);
  // Ends the task, which then sends "end" by itself. Repeatable; never waits.
  void End();
  // End, then waits until the task (and its "end" attempt) has finished.
  void Stop();
  // Whether a started task has finished.
  bool Finished() const { return finished_.load(); }

 private:
  friend base::Result<std::unique_ptr<BeaconReporter>> NewBeaconReporter(BeaconSink*,
                                                                         base::Duration, BeaconInfo,
                                                                         base::Clock&);
  kep::SessionBeacon beacon(const kep::BeaconPhase& phase);
  void send(const base::Context& ctx, const kep::BeaconPhase& phase);
  void loop(const base::Context& ctx);

  BeaconSink* sink_;
  BeaconInfo info_;
  base::Duration interval_;
  base::Clock* clock_;
  std::mutex mu_;
  std::shared_ptr<base::TaskGroup> task_;  // the running task, once started
  bool ended_ = false;                     // End was called: Start does nothing
  kep::BeaconRoute route_;
  std::atomic<bool> finished_{false};
};

// A reporter for info, after encoding its "start" beacon once to check it. sink must outlive
// the reporter. Fails with ErrBeaconSinkNil or "session: beacon info: %w".
base::Result<std::unique_ptr<BeaconReporter>> NewBeaconReporter(
    BeaconSink* sink, base::Duration interval, BeaconInfo info,
    base::Clock& clock = base::SystemClock());

// One reporter per accepted session of a host, driven by the host's events. Reporters ended by
// "ended" are still joined, by Close or the destructor; after Close no reporter starts.
class BeaconFleet {
 public:
  // interval: what the signalling service announces now (0 or less: no beacons). client: this
  // program's version and platform. sink must outlive the fleet.
  BeaconFleet(BeaconSink* sink, std::function<base::Duration()> interval, kep::BeaconClient client,
              base::Clock& clock = base::SystemClock());
  ~BeaconFleet();
  BeaconFleet(const BeaconFleet&) = delete;
  BeaconFleet& operator=(const BeaconFleet&) = delete;

  // The event handler: "accepted" starts a reporter (ending one the session already has, and
  // waiting for its "end" attempt, first), "transport" sets the route, "ended" ends it.
  void Observe(const Event& ev);
  // Stops every reporter, waiting for each "end" attempt.
  void Close();

 private:
  void start(const Event& ev);
  // Joins the ended reporters whose tasks have finished; under mu_.
  std::vector<std::shared_ptr<BeaconReporter>> takeFinishedLocked();

  BeaconSink* sink_;
  std::function<base::Duration()> interval_;
  kep::BeaconClient client_;
  base::Clock* clock_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<BeaconReporter>, std::less<>> active_;
  std::vector<std::shared_ptr<BeaconReporter>> ending_;
};

// The beacon client of a program: version = the first version-like part of appVersion (a run
// of digits and dots starting with a digit) when it is major.minor.patch as beacons accept it,
// else "0.0.0"; platform = platform lower-cased when it is "windows", "linux", "macos",
// "android" or "web", else "other".
kep::BeaconClient BeaconClientOf(std::string_view appVersion, std::string_view platform);

// A handler that gives each event to first and then to second, each its own copy, with
// whatever either throws dropped; when one is missing, the other unchanged.
std::function<void(const Event&)> ChainEvents(std::function<void(const Event&)> first,
                                              std::function<void(const Event&)> second);

}  // namespace kestrova::session
