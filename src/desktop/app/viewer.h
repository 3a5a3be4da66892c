// The viewer side of outgoing sessions as the host wiring binds it to the pages. The viewer
// bridge stands on this package (it asks the runtime for signalling, pins, key trust and relay
// servers), so the wiring does not build it: the program hands the wiring a factory
// (HostOptions::NewViewer) that builds it from the parts the wiring owns.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "desktop/app/runtime.h"

namespace kestrova::app {

// The name under which the pages call the viewer.
inline constexpr std::string_view kViewerBoundName = "/internal/desktop/bridge.ViewerService";

// Threads: the shell calls Call from worker threads, several at once; the session windows call
// Cancel from theirs.
class Viewer {
 public:
  virtual ~Viewer() = default;
  // Runs one of the page's calls: args is the JSON array of its arguments in parameter order;
  // the answer is the result's JSON.
  virtual base::Result<std::string> Call(std::string_view method, std::string_view args) = 0;
  // The error object a page receives for err.
  virtual std::string MarshalError(const base::Error& err) const = 0;
  // Ends session sid as the user's cancel.
  virtual base::Error Cancel(std::string_view sid) = 0;
};

// What the wiring hands the viewer's factory.
struct ViewerParts {
  // Signalling, pins, key trust and relay servers; outlives the viewer.
  Runtime* Rt = nullptr;
  // The pages' events as (name, JSON payload), the session history's tap included.
  std::function<void(std::string_view name, const std::string& payload)> Emit;
  // Whether a session's media runs through a relay; absent: the reports go nowhere.
  std::function<void(std::string_view sid, bool relayed)> OnTransport;
  base::Logger Logger;
};

// Builds the viewer; ctx bounds its tasks.
using ViewerFactory = std::function<base::Result<std::shared_ptr<Viewer>>(const base::Context& ctx,
                                                                          ViewerParts parts)>;

}  // namespace kestrova::app
