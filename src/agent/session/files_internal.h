// The session's side of file transfer: builds the path gate and the per-session file service
// when the session is activated, adapts the control handler, the WebRTC peer and the audit
// writer to the interfaces the file service expects, turns the service's events into "file"
// session events, lets the desktop cancel a transfer, and paces the service's sending.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/audit/events.h"
#include "agent/consent/engine.h"
#include "agent/fs/canon/canon.h"
#include "agent/fs/xfer/xfer.h"
#include "agent/rtc/channel.h"
#include "agent/session/config.h"
#include "agent/session/control/control.h"
#include "agent/session/ctlport_internal.h"
#include "agent/session/pacer_internal.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kestrova::session {

// The desktop asked to cancel a transfer the session does not run.
inline const base::Error ErrNoSuchTransfer = base::Error::New("session: no such transfer");

namespace internal {

// The control handler's Files collaborator. Until the session's file service runs, messages
// are dropped and browse scopes fail with "internal".
class filesAdapter final : public control::Files {
 public:
  base::Result<Browse> BrowseScope(const base::Context& ctx,
                                   const std::optional<kep::Scope>& scope) override;
  void Handle(const kep::ControlMessage& m) override;

  // Stored once the service runs (the peer's callbacks may already read it); the service must
  // stay alive until the handler is closed.
  void set(xfer::Service* svc) { svc_.store(svc, std::memory_order_release); }
  xfer::Service* service() const { return svc_.load(std::memory_order_acquire); }

 private:
  std::atomic<xfer::Service*> svc_{nullptr};
};

// The file service's Peer: the control handler.
class filesPeer final : public xfer::Peer {
 public:
  explicit filesPeer(controlPort& h) : h_(&h) {}
  // Sent only after the viewer's hello; failures come back as "ke.control: %w".
  base::Error Send(const base::Context& ctx, const kep::ControlMessage& msg) override;
  void SendError(std::optional<int64_t> rid, const kep::Code& code) override;
  // A bad_request strike, posted to the handler's task.
  void Strike(std::string_view msgType, const kep::Code& code) override;

 private:
  controlPort* h_;
};

// Makes a host-side file channel "ke.file." + transfer ID on the WebRTC peer.
using channelMaker = std::function<base::Result<xfer::ChannelPtr>(std::string_view xferID)>;

// The file service's Channels: the WebRTC peer. Failures come back as "file channel: %w".
class filesChans final : public xfer::Channels {
 public:
  explicit filesChans(channelMaker make) : make_(std::move(make)) {}
  base::Result<xfer::ChannelPtr> CreateFileChannel(std::string_view xferID) override;

 private:
  channelMaker make_;
};

// A WebRTC file channel as the file service uses it. The peer must outlive the channel.
xfer::ChannelPtr wrapFileChannel(std::shared_ptr<rtc::FileChannel> ch);
// Host-side file channels of peer, wrapped; the peer must outlive what it makes.
channelMaker peerChannels(rtc::Peer& peer);

// The path gate's Auditor: violations become "protocol.violation" {code: the reason, path: the
// path as the viewer sent it} under the session's subject; other kinds are not recorded.
class canonAudit final : public canon::Auditor {
 public:
  explicit canonAudit(std::function<void(const audit::Event&)> record)
      : record_(std::move(record)) {}
  void Record(const canon::Event& e) override;

 private:
  std::function<void(const audit::Event&)> record_;
};

// The "file" session event of one file service event.
Event fileEvent(const xfer::Event& e);

// What the session's file side is wired to. Pointers must outlive the sessionFiles.
struct filesDeps {
  consent::SessionID sid;
  std::string peerID;                               // the viewer's device ID
  consent::Engine* engine = nullptr;                // permissions and sensitive locations
  FilesConfig cfg;                                  // DataDir required
  std::function<int64_t()> bitrate;                 // the peer's current estimate; none: no pacing
  channelMaker channels;                            // host-side file channels
  std::function<void(Event)> emit;                  // the session's emitter
  std::function<void(const audit::Event&)> record;  // under the session's subject
  base::Clock* clock = &base::SystemClock();
};

// The session's file transfer from activation to teardown.
class sessionFiles {
 public:
  explicit sessionFiles(filesDeps d);
  // Closes the service.
  ~sessionFiles();
  sessionFiles(const sessionFiles&) = delete;
  sessionFiles& operator=(const sessionFiles&) = delete;

  // Builds the path gate and the file service and stores the service here and in adapter.
  // Once only. peer must outlive this object.
  base::Error startFiles(controlPort& peer, filesAdapter& adapter);
  // Hands a file channel the viewer opened to the service; false (refuse) while none runs.
  bool acceptFile(const std::string& xferID, xfer::ChannelPtr ch);
  // The same for the WebRTC peer's hook.
  bool acceptRTC(const std::string& xferID, std::shared_ptr<rtc::FileChannel> ch);
  // The pacer's rate in bytes per second; 0 (no pacing) without one.
  int64_t fileRate();
  // The desktop's cancel: ErrNoSuchTransfer without a service or such a transfer.
  base::Error cancelTransfer(std::string_view xferID);
  // Ends every transfer and waits for the service's tasks; a second call does nothing.
  void close();
  xfer::Service* service() const { return svcPtr_.load(std::memory_order_acquire); }

 private:
  class policy;
  class sensitive;
  void onEvent(const xfer::Event& e);

  filesDeps d_;
  std::unique_ptr<filePacer> pacer_;
  std::unique_ptr<policy> policy_;
  std::unique_ptr<sensitive> sensitive_;
  std::unique_ptr<filesPeer> peer_;
  std::unique_ptr<filesChans> chans_;
  std::unique_ptr<canonAudit> audit_;
  std::unique_ptr<canon::FS> fs_;
  std::unique_ptr<xfer::Service> svc_;  // after everything it uses
  std::atomic<xfer::Service*> svcPtr_{nullptr};
};

// Host.CancelTransfer for one session: "consent: unknown session" when found is false, else
// the session's cancel (files null: the session has no file transfer).
base::Error cancelTransfer(bool found, sessionFiles* files, std::string_view xferID);

}  // namespace internal
}  // namespace kestrova::session
