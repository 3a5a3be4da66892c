// The self-update engine of the full edition and the main page's view of it.
//
// A Service checks the release channel's signed manifest, keeps the one offer a check found,
// downloads and stages that release on request, hands the staged directory to an Applier
// (which replaces the executable and starts the new copy) and then asks the program to quit.
// Its small State record is returned from every call and pushed to the pages as the event
// "update:state" after every change.
//
// Lock order: opMu_ (whole operations: a check, a channel change with its check, an update
// with its download and apply), then mu_ (the state and the kept offer; held only for copies
// and assignments). Nothing is emitted, fetched or written under mu_, so GetState answers at
// once even during a fifteen-minute download. Because every change of the state happens
// inside an operation, events leave in the order of the changes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "platform/webview/webview.h"
#include "update/decide.h"
#include "update/download.h"
#include "update/signature.h"
#include "update/version.h"

namespace kestrova::update {

// The page event carrying the State after every change.
inline constexpr std::string_view kStateEvent = "update:state";
// The name pages call the service's methods under, after webview::kModulePath.
inline constexpr std::string_view kServiceName = "/internal/update.Service";
// The staging root inside the data directory.
inline constexpr std::string_view kStageDirName = "updates";

inline constexpr base::Duration kCheckTimeout = base::seconds(60);
inline constexpr base::Duration kStageTimeout = base::minutes(15);
inline constexpr base::Duration kApplyTimeout = base::minutes(5);
inline constexpr base::Duration kFirstCheckDelay = base::seconds(30);
inline constexpr base::Duration kCheckInterval = base::hours(12);

inline const base::Error ErrNoOffer = base::Error::New("update: no update is offered");
inline const base::Error ErrSessionActive = base::Error::New("update: a session is active");
inline const base::Error ErrNoApplier = base::Error::New("update: no update helper");
inline const base::Error ErrNoDataDir =
    base::Error::New("update: no absolute data directory to stage updates in");

// Installs a staged update (the install package's applier: replaces the executable, elevating
// when needed, and starts the new copy).
class Applier {
 public:
  virtual ~Applier() = default;
  // Bound to ctx. A refused administrator prompt is (or wraps) ErrElevationRefused.
  virtual base::Error Apply(const base::Context& ctx, const std::string& dir) = 0;
};

struct Config {
  // The running version.
  std::string Current;
  // The release base, an https origin (DownloadBase).
  std::string Base;
  std::shared_ptr<update::Getter> Getter;
  std::vector<PublicKey> Keys;
  // Holds "update-state.json" and the staging root "updates". Empty or relative: the state
  // file is neither read nor written and nothing can be staged.
  std::filesystem::path DataDir;
  std::shared_ptr<update::Applier> Applier;  // may be null: Update then fails "failed"
  // True while an update must not restart the program. Absent counts as always busy: an
  // update is then staged but never applied.
  std::function<bool()> Busy;
  std::function<void()> Quit;  // may be absent
  // Pushes a page event (name, payload JSON) to every window; may be absent. Anything it
  // throws is caught and dropped.
  std::function<void(std::string_view event, std::string_view payload_json)> Emit;
  base::Logger Logger;  // default: discards everything
  base::Clock* Now = &base::SystemClock();
  // The platform of the release file to pick; when OS is empty both take this build's.
  std::string OS;
  std::string Arch;
};

class Service {
 public:
  // The page's record and the payload of "update:state"; JSON members in declaration order,
  // all always present.
  struct State {
    std::string current;
    std::string channel;  // "stable" or "alpha"
    // "idle", "disabled", "checking", "up_to_date", "available", "downloading", "ready",
    // "applying" or "error"
    std::string status;
    std::string available;  // the offered version; empty when none
    std::string notes_url;
    bool required = false;
    // Empty, or "network", "signature", "invalid", "busy", "cancelled" or "failed".
    std::string error;
    std::string last_check;  // RFC 3339 UTC with whole seconds and "Z"; empty before the first

    std::string JSON() const;
    friend bool operator==(const State&, const State&) = default;
  };

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The state as it is now; takes only the state lock.
  State GetState() const;
  // One check with its own 60-second deadline; never an error (failures become status
  // "error" with a kind). A disabled service answers its state unchanged and emits nothing.
  State Check();
  // A channel that is not ValidChannel: the state unchanged and "update: channel %q", nothing
  // emitted. Otherwise the channel is stored (a failure is returned and nothing changes), the
  // kept offer is forgotten, and a check runs on the new channel (not when disabled).
  std::pair<State, base::Error> SetChannel(std::string_view channel);
  // Stages the kept offer when it is not staged yet (15 minutes), verifies it, then applies
  // it (5 minutes) unless Busy says a session is active, and calls Quit after success. The
  // state already shows the outcome of a failure.
  std::pair<State, base::Error> Update();

  bool enabled() const { return enabled_; }

 private:
  friend std::shared_ptr<Service> NewService(Config config);
  friend void RunChecks(const base::Context& ctx, Service& svc,
                        const std::function<bool()>& predicate);
  explicit Service(Config config);

  struct Kept {
    std::optional<Offer> offer;
    std::string manifest;
    std::string sig;
    std::filesystem::path staged;
  };

  // One check bound to ctx; opMu_ must be held.
  State check(const base::Context& ctx);
  // Applies change to st_ under mu_, then emits the copy outside it and returns it.
  State setState(const std::function<void(State&)>& change);
  void emit(const State& s);
  std::filesystem::path stageRoot() const;

  Config cfg_;
  Version current_;
  bool enabled_ = false;
  stateFile state_;

  std::mutex opMu_;
  mutable std::mutex mu_;
  State st_;
  Kept kept_;
};

// Builds the service; never fails. It is enabled when Current parses and is not a development
// version, at least one key is given, Base is an https origin and a Getter is given; a
// disabled service says so once in the log ("updates disabled") and stays "disabled".
std::shared_ptr<Service> NewService(Config config);

// The background checks: nothing when the service is disabled; otherwise a first check 30
// seconds after the start, then one every 12 hours after the end of the previous round, each
// with a 60-second deadline inside ctx. A round is skipped when predicate is given and answers
// false. Returns when ctx ends, also in the middle of a wait.
void RunChecks(const base::Context& ctx, Service& svc,
               const std::function<bool()>& predicate = nullptr);

// Deletes the staging root "updates" inside dataDir with everything in it (none is success).
// A data directory that is not absolute fails ErrNoDataDir: nothing relative to the working
// directory is ever deleted.
base::Error RemoveStaged(const std::filesystem::path& dataDir);

// The service's page methods GetState, Check, SetChannel and Update under kServiceName. A
// method that fails answers the page with the error's text (the page then reads GetState).
webview::Service PageService(std::shared_ptr<Service> svc);

}  // namespace kestrova::update
