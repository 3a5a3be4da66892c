#include "agent/fs/xfer/fake.h"

#include "agent/consent/engine_test_util.h"

namespace kestrova::xfer::fake {

class Policy::prompter final : public consent::Prompter {
 public:
  base::Error Open(const consent::Prompt&) override { return {}; }
  void Close(const consent::PromptID&) override {}
};

Policy::Policy(const consent::SessionID& sid, base::Clock& clock)
    : sid_(sid), prompter_(std::make_unique<prompter>()) {
  consent::Config cfg;
  cfg.prompter = prompter_.get();
  cfg.clock = &clock;
  auto e = consent::Engine::New(std::move(cfg));
  if (e) engine_ = std::move(*e);
  consent::PeerInfo peer;
  peer.PeerID = "123456789";
  peer.PeerKey = "SHA256:fake";
  peer.Status = consent::PeerKnown;
  if (engine_) consent::internal::EngineTest::Admit(*engine_, sid_, peer, {kep::CapScreenView});
}

Policy::~Policy() {
  // The engine's own shutdown result tells a test nothing.
  if (engine_) base::IgnoreError(engine_->Close(), "tells a test nothing");
}

base::Result<consent::Grant> Policy::Check(const consent::SessionID& sid,
                                           const consent::Action& action) {
  {
    std::lock_guard l(mu_);
    ++checks_[action.cap.String()];
    if (refuse_) return std::unexpected(consent::ErrPermissionDenied);
  }
  return engine_->Check(sid, action);
}

base::Result<PermResult> Policy::Request(const base::Context& ctx, const consent::SessionID& sid,
                                         const PermRequest& req) {
  std::function<void(const base::Context&, const PermRequest&)> hook;
  {
    std::lock_guard l(mu_);
    requests_.push_back(req);
    hook = hook_;
  }
  if (hook) hook(ctx, req);
  if (ctx.Done()) return std::unexpected(base::Errorf("perm.request %d: %w", req.RID, ctx.Err()));
  consent::Decision d = kep::DecisionAllowOnce;
  std::string dest;
  {
    std::lock_guard l(mu_);
    if (fail_) return std::unexpected(fail_);
    if (auto it = decisions_.find(req.cap.String()); it != decisions_.end()) d = it->second;
    dest = dest_;
  }
  if (d.Allowed()) {
    consent::GrantInfo info{req.cap, req.scope, kep::PermModeOnce};
    consent::internal::EngineTest::AddGrant(*engine_, sid, info, req.Network,
                                            req.cap == kep::CapFileUpload ? dest : "");
  }
  return PermResult{d, kep::PermReasonUser};
}

void Policy::Decide(const consent::Cap& cap, consent::Decision d) {
  std::lock_guard l(mu_);
  decisions_[cap.String()] = std::move(d);
}

void Policy::FailRequests(base::Error err) {
  std::lock_guard l(mu_);
  fail_ = std::move(err);
}

void Policy::RefuseChecks(bool refuse) {
  std::lock_guard l(mu_);
  refuse_ = refuse;
}

void Policy::SetDest(std::string dest) {
  std::lock_guard l(mu_);
  dest_ = std::move(dest);
}

void Policy::OnRequest(std::function<void(const base::Context&, const PermRequest&)> fn) {
  std::lock_guard l(mu_);
  hook_ = std::move(fn);
}

void Policy::GrantBrowse() {
  consent::internal::EngineTest::AddGrant(
      *engine_, sid_, {kep::CapFsBrowse, consent::Scope{.Roots = true}, kep::PermModeSession},
      false, "");
  consent::internal::EngineTest::AddGrant(
      *engine_, sid_,
      {kep::CapFsBrowse, consent::Scope{.Path = "/", .Recursive = true}, kep::PermModeSession},
      false, "");
}

base::Error Policy::Revoke(const consent::Cap& cap) { return engine_->Revoke(sid_, cap); }

int Policy::Checks(const consent::Cap& cap) {
  std::lock_guard l(mu_);
  return checks_[cap.String()];
}

int Policy::Requests() {
  std::lock_guard l(mu_);
  return static_cast<int>(requests_.size());
}

std::vector<PermRequest> Policy::RequestLog() {
  std::lock_guard l(mu_);
  return requests_;
}

// ---- peer ----

namespace {

template <class T>
bool copyAs(const kep::ControlMessage& m, std::shared_ptr<kep::ControlMessage>& out) {
  if (auto p = dynamic_cast<const T*>(&m)) {
    out = std::make_shared<T>(*p);
    return true;
  }
  return false;
}

}  // namespace

base::Error Peer::Send(const base::Context&, const kep::ControlMessage& msg) {
  std::shared_ptr<kep::ControlMessage> copy;
  // not an error: the chain stops at the first match
  (void)(copyAs<kep::CtlFSRootsResult>(msg, copy) || copyAs<kep::CtlFSListResult>(msg, copy) ||
         copyAs<kep::CtlFileDecision>(msg, copy) || copyAs<kep::CtlFileDone>(msg, copy) ||
         copyAs<kep::CtlFileCancel>(msg, copy) || copyAs<kep::CtlFileError>(msg, copy));
  std::lock_guard l(mu_);
  sent_.push_back({std::string(msg.ControlType()), copy});
  cv_.notify_all();
  return {};
}

void Peer::SendError(std::optional<int64_t> rid, const kep::Code& code) {
  std::lock_guard l(mu_);
  replies_.push_back({rid, code, false, ""});
  cv_.notify_all();
}

void Peer::Strike(std::string_view msgType, const kep::Code& code) {
  std::lock_guard l(mu_);
  replies_.push_back({std::nullopt, code, true, std::string(msgType)});
  cv_.notify_all();
}

std::vector<Sent> Peer::Messages() {
  std::lock_guard l(mu_);
  return sent_;
}

std::vector<Sent> Peer::OfType(std::string_view type) {
  std::lock_guard l(mu_);
  std::vector<Sent> out;
  for (const auto& s : sent_) {
    if (s.type == type) out.push_back(s);
  }
  return out;
}

std::vector<Reply> Peer::Replies() {
  std::lock_guard l(mu_);
  return replies_;
}

bool Peer::WaitFor(
    const std::function<bool(const std::vector<Sent>&, const std::vector<Reply>&)>& pred,
    base::Duration timeout) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return pred(sent_, replies_); });
}

// ---- channels ----

Channel::Channel() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  done_ = ctx;
  end_ = cancel;
}

void Channel::ended() {
  std::function<void()> fn;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    fn = onClose_;
    cv_.notify_all();
  }
  end_();
  if (fn) fn();
}

base::Error Channel::Close() {
  ended();
  return {};
}

void Channel::RemoteClose() { ended(); }

base::Error Channel::Drain(const base::Context& ctx) { return ctx.Err(); }

void Channel::OnClose(std::function<void()> fn) {
  std::lock_guard l(mu_);
  onClose_ = std::move(fn);
}

void Channel::OnMessage(std::function<void(std::span<const uint8_t>)> fn) {
  std::lock_guard l(mu_);
  onMessage_ = std::move(fn);
}

base::Error Channel::Send(const base::Context& ctx, std::span<const uint8_t> data) {
  std::function<void(size_t)> after;
  size_t total = 0;
  {
    std::optional<base::Context::Registration> reg;
    std::unique_lock l(mu_);
    while (blocked_ && !closed_ && !ctx.Done()) {
      if (!reg) {
        l.unlock();
        reg.emplace(ctx.OnDone([this] {
          std::lock_guard g(mu_);
          cv_.notify_all();
        }));
        l.lock();
        continue;
      }
      cv_.wait(l);
    }
    if (base::Error err = ctx.Err()) return err;
    if (closed_) return base::Error::New("fake channel: closed");
    if (failSends_) return failSends_;
    if (!countOnly_) data_.insert(data_.end(), data.begin(), data.end());
    bytes_ += data.size();
    ++chunks_;
    total = bytes_;
    after = onSent_;
  }
  if (after) after(total);
  return {};
}

void Channel::Deliver(std::span<const uint8_t> data) {
  std::function<void(std::span<const uint8_t>)> fn;
  {
    std::lock_guard l(mu_);
    fn = onMessage_;
  }
  if (fn) fn(data);
}

void Channel::SetBlocked(bool blocked) {
  std::lock_guard l(mu_);
  blocked_ = blocked;
  cv_.notify_all();
}

void Channel::OnSent(std::function<void(size_t)> fn) {
  std::lock_guard l(mu_);
  onSent_ = std::move(fn);
}

void Channel::FailSends(base::Error err) {
  std::lock_guard l(mu_);
  failSends_ = std::move(err);
}

bool Channel::Closed() {
  std::lock_guard l(mu_);
  return closed_;
}

size_t Channel::Bytes() {
  std::lock_guard l(mu_);
  return bytes_;
}

size_t Channel::Chunks() {
  std::lock_guard l(mu_);
  return chunks_;
}

std::vector<uint8_t> Channel::Data() {
  std::lock_guard l(mu_);
  return data_;
}

void Channel::CountOnly() {
  std::lock_guard l(mu_);
  countOnly_ = true;
}

base::Result<ChannelPtr> Channels::CreateFileChannel(std::string_view xferID) {
  std::function<void(Channel&)> fn;
  auto ch = std::make_shared<Channel>();
  {
    std::lock_guard l(mu_);
    if (fail_) return std::unexpected(fail_);
    made_[std::string(xferID)] = ch;
    fn = onCreate_;
  }
  if (fn) fn(*ch);
  return ch;
}

std::shared_ptr<Channel> Channels::Get(std::string_view xferID) {
  std::lock_guard l(mu_);
  auto it = made_.find(std::string(xferID));
  return it == made_.end() ? nullptr : it->second;
}

void Channels::Fail(base::Error err) {
  std::lock_guard l(mu_);
  fail_ = std::move(err);
}

void Channels::OnCreate(std::function<void(Channel&)> fn) {
  std::lock_guard l(mu_);
  onCreate_ = std::move(fn);
}

}  // namespace kestrova::xfer::fake
