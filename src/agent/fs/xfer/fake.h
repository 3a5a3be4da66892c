// Scriptable stand-ins for the file service's collaborators: a policy over a real consent
// engine (so grants are real and revocation invalidates them), a peer that keeps every
// message, and file channels that keep every chunk.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/fs/xfer/xfer.h"

namespace kestrova::xfer::fake {

// Decides permission requests from a script and keeps the grants in a real consent engine.
class Policy final : public xfer::Policy {
 public:
  explicit Policy(const consent::SessionID& sid, base::Clock& clock = base::SystemClock());
  ~Policy() override;

  base::Result<consent::Grant> Check(const consent::SessionID& sid,
                                     const consent::Action& action) override;
  base::Result<PermResult> Request(const base::Context& ctx, const consent::SessionID& sid,
                                   const PermRequest& req) override;

  // The decision for every later request of cap ("allow_once" when unset).
  void Decide(const consent::Cap& cap, consent::Decision d);
  // Requests fail with err.
  void FailRequests(base::Error err);
  // Allowed requests find Check refusing them.
  void RefuseChecks(bool refuse);
  // The destination folder of allowed uploads (empty: none chosen).
  void SetDest(std::string dest);
  // Runs inside Request before it answers (to hold it until the test lets go or ctx ends).
  void OnRequest(std::function<void(const base::Context&, const PermRequest&)> fn);
  // Session grants of fs.browse: the roots, and everything below "/".
  void GrantBrowse();
  base::Error Revoke(const consent::Cap& cap);

  int Checks(const consent::Cap& cap);
  int Requests();
  std::vector<PermRequest> RequestLog();

 private:
  class prompter;
  consent::SessionID sid_;
  std::unique_ptr<prompter> prompter_;
  std::unique_ptr<consent::Engine> engine_;
  std::mutex mu_;
  std::map<std::string, consent::Decision> decisions_;
  base::Error fail_;
  bool refuse_ = false;
  std::string dest_;
  std::function<void(const base::Context&, const PermRequest&)> hook_;
  std::map<std::string, int> checks_;
  std::vector<PermRequest> requests_;
};

// One message the peer was asked to send.
struct Sent {
  std::string type;
  std::shared_ptr<kep::ControlMessage> msg;
  template <class T>
  const T& as() const {
    return static_cast<const T&>(*msg);
  }
};

struct Reply {
  std::optional<int64_t> rid;
  kep::Code code;
  bool strike = false;
  std::string msgType;  // strikes only
};

class Peer final : public xfer::Peer {
 public:
  base::Error Send(const base::Context& ctx, const kep::ControlMessage& msg) override;
  void SendError(std::optional<int64_t> rid, const kep::Code& code) override;
  void Strike(std::string_view msgType, const kep::Code& code) override;

  std::vector<Sent> Messages();
  std::vector<Sent> OfType(std::string_view type);
  std::vector<Reply> Replies();
  // Waits (up to timeout) until pred holds over the messages and replies.
  bool WaitFor(const std::function<bool(const std::vector<Sent>&, const std::vector<Reply>&)>& pred,
               base::Duration timeout = base::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
  std::vector<Reply> replies_;
};

// A file channel that keeps what was sent; the test plays the viewer through Deliver and
// Remote close. Send can be held by SetBlocked until the context ends or it is released.
class Channel final : public xfer::Channel, public std::enable_shared_from_this<Channel> {
 public:
  Channel();
  base::Error Close() override;
  base::Context Done() override { return done_; }
  base::Error Drain(const base::Context& ctx) override;
  void OnClose(std::function<void()> fn) override;
  void OnMessage(std::function<void(std::span<const uint8_t>)> fn) override;
  base::Error Send(const base::Context& ctx, std::span<const uint8_t> data) override;

  // The viewer's side.
  void Deliver(std::span<const uint8_t> data);
  void RemoteClose();
  void SetBlocked(bool blocked);
  // Runs after every accepted Send (on the sending task).
  void OnSent(std::function<void(size_t total)> fn);
  void FailSends(base::Error err);

  bool Closed();
  size_t Bytes();
  size_t Chunks();
  std::vector<uint8_t> Data();
  // Only counts bytes instead of keeping them (for large transfers).
  void CountOnly();

 private:
  void ended();
  std::mutex mu_;
  std::condition_variable cv_;
  base::Context done_;
  base::CancelFunc end_;
  bool closed_ = false;
  bool blocked_ = false;
  bool countOnly_ = false;
  base::Error failSends_;
  std::function<void()> onClose_;
  std::function<void(std::span<const uint8_t>)> onMessage_;
  std::function<void(size_t)> onSent_;
  std::vector<uint8_t> data_;
  size_t bytes_ = 0;
  size_t chunks_ = 0;
};

class Channels final : public xfer::Channels {
 public:
  base::Result<ChannelPtr> CreateFileChannel(std::string_view xferID) override;
  // The channel made for xferID, or null.
  std::shared_ptr<Channel> Get(std::string_view xferID);
  void Fail(base::Error err);
  // Called on every new channel before it is handed out.
  void OnCreate(std::function<void(Channel&)> fn);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Channel>> made_;
  base::Error fail_;
  std::function<void(Channel&)> onCreate_;
};

}  // namespace kestrova::xfer::fake
