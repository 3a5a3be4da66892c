// Keeps the clipboard text of the host and the viewer in step for one session over the data
// channel "ke.clipboard". Each way has its own consent capability: the viewer's text is written
// here only under "clipboard.write", the host's text is sent only under "clipboard.read". The
// host clipboard is polled every 500 ms and its text sent when its change counter moved; a text
// written on the viewer's behalf is never echoed back.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/audit/events.h"
#include "agent/clipboard/clipboard.h"
#include "agent/consent/engine.h"
#include "agent/session/config.h"
#include "agent/session/control/control.h"
#include "agent/session/ctlport_internal.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "kep/clipboard.h"

namespace kestrova::session::internal {

inline const kep::Feature kFeatureClipboard{"clipboard.text"};
inline constexpr base::Duration kClipboardPoll = base::milliseconds(500);

// A consent grant as the clipboard executor checks it.
class clipGrant final : public clipboard::Grant {
 public:
  explicit clipGrant(const consent::Grant& g) : g_(&g) {}
  bool Valid() const override { return g_->Valid(); }
  bool Allows(std::string_view cap) const override { return g_->cap() == cap; }

 private:
  const consent::Grant* g_;
};

// What a clipboard session is wired to. Every pointer must outlive the session.
struct clipDeps {
  consent::SessionID sid;
  clipboard::Executor* ex = nullptr;  // shared by all sessions of the host
  control::Policy* policy = nullptr;  // Check gives the current grant of a capability
  controlPort* peer = nullptr;        // the control handler
  // Sends one text message on "ke.clipboard".
  std::function<base::Error(std::string_view)> out;
  // The session's event emitter (it fills in session and peer).
  std::function<void(Event)> emit;
  // Writes an audit record under the session's subject.
  std::function<void(const audit::Event&)> record;
  base::Clock* clock = &base::SystemClock();
};

// handle runs on the channel's delivery task (one message at a time); run and its polls on one
// session task. mu makes a clipboard write and the update of the last counter acted upon one
// step, so a poll never takes the viewer's own text for a new copy.
class clipSession {
 public:
  explicit clipSession(clipDeps d) : d_(std::move(d)) {}

  // One message from the viewer (text or binary).
  void handle(std::string_view data);
  // Takes the counter as it stands (a text already copied is never sent), then polls every
  // 500 ms until ctx ends.
  void run(const base::Context& ctx);
  // One poll: sends the host's text when the counter moved and the viewer may read it.
  void pollOnce();
  // The counter as taken at the start of run.
  void start();

 private:
  bool valid(const consent::Grant& g, const kep::Cap& cap) const;
  std::optional<consent::Grant> grant(const kep::Cap& cap) const;
  void apply(const std::string& text, const consent::Grant& g);
  void send(const std::string& text, const consent::Grant& g);
  void warn(std::string_view detail, base::Error err = {});
  void transfer(std::string_view direction, size_t size);

  clipDeps d_;
  kep::ClipboardAssembler asm_;  // handle's task only
  std::mutex mu_;
  uint32_t seen_ = 0;  // guarded by mu_
  int64_t seq_ = 0;    // guarded by mu_; the first text sent is 1
};

}  // namespace kestrova::session::internal
