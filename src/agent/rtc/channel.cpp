#include "agent/rtc/channel.h"

#include "agent/rtc/peer.h"
#include "base/format.h"

namespace kestrova::rtc {

// ---- message channels

Channel::Channel(Peer* peer, std::shared_ptr<webrtc::DataChannel> dc)
    : label_(dc->Label()),
      peer_(peer),
      dc_(std::move(dc)),
      box_(
          kInboundMaxMessages, kInboundMaxBytes,
          [](const inbound& in) { return in.msg.Data.size(); },
          [this](inbound in) { deliver(std::move(in)); }, /*paused=*/true) {}

Channel::~Channel() { box_.stop(); }

std::shared_ptr<Channel> Channel::newChannel(Peer* peer, std::shared_ptr<webrtc::DataChannel> dc) {
  std::shared_ptr<Channel> ch(new Channel(peer, std::move(dc)));
  ch->box_.start();
  // The peer closes the connection, and with it every channel's callbacks, before it lets go
  // of its channels, so the handlers may hold the channel by address.
  Channel* self = ch.get();
  ch->dc_->SetHandlers({
      .onOpen =
          [self] {
            std::lock_guard lock(self->mu_);
            if (!self->open_) {
              self->open_ = true;
              self->opened_.release();
            }
          },
      .onClose =
          [self] {
            std::function<void()> fn;
            bool queued = false;
            {
              std::lock_guard lock(self->mu_);
              self->open_ = false;
              fn = self->onClose_;
              // Behind what is still being delivered; a held queue would hold the close too.
              // When we are closing the peer ourselves nothing more is wanted from the
              // queue, and the close is reported at once as the peer's teardown expects.
              if (fn && self->gate_ && self->handler_ && !self->peer_->closing()) {
                queued = self->box_.pushForce(inbound{.close = true});
              }
            }
            if (!queued) safeCall(fn);
          },
      .onMessage = [self](std::vector<uint8_t> data,
                          bool text) { self->onInbound(std::move(data), text); },
      .onBufferedAmountLow = nullptr,
  });
  return ch;
}

void Channel::onInbound(std::vector<uint8_t> data, bool text) {
  if (box_.push(inbound{.msg = Message{.Data = std::move(data), .Text = text}})) return;
  base::Error err = base::Errorf("channel %s: %w", label_, ErrInboundOverflow);
  peer_->closeAsync(err,
                    Event{.Kind = EventKind::failed, .Reason = "protocol_violation", .Err = err});
}

void Channel::refreshLocked() { box_.setPaused(!(gate_ && handler_)); }

void Channel::openGate() {
  std::lock_guard lock(mu_);
  gate_ = true;
  refreshLocked();
}

void Channel::OnMessage(std::function<void(Message)> handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
  refreshLocked();
}

void Channel::OnClose(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  onClose_ = std::move(fn);
}

void Channel::deliver(inbound in) {
  if (in.close) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      fn = onClose_;
    }
    safeCall(fn);
    return;
  }
  std::function<void(Message)> handler;
  {
    std::lock_guard lock(mu_);
    if (!gate_ || !handler_) return;
    handler = handler_;
  }
  safeCall([&] { handler(std::move(in.msg)); });
}

void Channel::discard() { box_.stop(); }

base::Error Channel::sendable() {
  if (peer_->closing()) return ErrPeerClosed;
  std::lock_guard lock(mu_);
  if (!gate_) return ErrNotVerified;
  if (!open_) return ErrChannelNotOpen;
  return {};
}

base::Error Channel::Send(std::span<const uint8_t> data) {
  if (base::Error err = sendable()) return err;
  if (base::Error err = dc_->Send(data)) return base::Errorf("rtc: send on %s: %w", label_, err);
  return {};
}

base::Error Channel::SendText(std::string_view text) {
  if (base::Error err = sendable()) return err;
  if (base::Error err = dc_->SendText(text)) {
    return base::Errorf("rtc: send on %s: %w", label_, err);
  }
  return {};
}

// ---- file channel ids

bool ValidXferID(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> xferIDOfLabel(std::string_view label) {
  if (!label.starts_with(kFileLabelPrefix)) return std::nullopt;
  std::string_view id = label.substr(kFileLabelPrefix.size());
  if (!ValidXferID(id)) return std::nullopt;
  return std::string(id);
}

// ---- file channels

FileChannel::FileChannel(Peer* peer, std::string id, std::shared_ptr<webrtc::DataChannel> dc)
    : id_(std::move(id)),
      label_(std::string(kFileLabelPrefix) + id_),
      peer_(peer),
      dc_(std::move(dc)) {}

std::shared_ptr<FileChannel> FileChannel::newFileChannel(Peer* peer, std::string id,
                                                         std::shared_ptr<webrtc::DataChannel> dc) {
  std::shared_ptr<FileChannel> ch(new FileChannel(peer, std::move(id), std::move(dc)));
  ch->dc_->SetBufferedAmountLowThreshold(kLowWater);
  // The handlers must not keep the channel alive: the peer's map and the file service own it.
  std::weak_ptr<FileChannel> weak = ch;
  ch->dc_->SetHandlers({
      .onOpen =
          [weak] {
            if (auto c = weak.lock()) {
              c->opened_.release();
              std::lock_guard lock(c->wakeMu_);
              ++c->wakeSeq_;
              c->wakeCv_.notify_all();
            }
          },
      .onClose =
          [weak] {
            if (auto c = weak.lock()) c->onClosed();
          },
      .onMessage =
          [weak](std::vector<uint8_t> data, bool text) {
            if (auto c = weak.lock()) c->receive(std::move(data), text);
          },
      .onBufferedAmountLow =
          [weak] {
            if (auto c = weak.lock()) c->onLow();
          },
  });
  return ch;
}

void FileChannel::onLow() {
  std::lock_guard lock(wakeMu_);
  low_ = true;  // one pending signal at most
  ++wakeSeq_;
  wakeCv_.notify_all();
}

void FileChannel::onClosed() {
  bool first = false;
  std::call_once(once_, [&] { first = true; });
  if (!first) return;
  closed_.release();
  {
    std::lock_guard lock(wakeMu_);
    ++wakeSeq_;
    wakeCv_.notify_all();
  }
  peer_->dropFile(id_, this);
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    fn = onClose_;
  }
  safeCall(fn);
}

void FileChannel::closeDC() {
  base::IgnoreError(dc_->Close(), "the viewer's chunks are refused; a failed close ends later");
}

void FileChannel::receive(std::vector<uint8_t> data, bool text) {
  if (!peer_->Verified()) {
    closeDC();
    return;
  }
  if (text || data.size() > kMaxFileChunk) {
    {
      std::lock_guard lock(mu_);
      violated_ = true;
    }
    closeDC();
    return;
  }
  std::function<void(std::vector<uint8_t>)> fn;
  {
    std::lock_guard lock(mu_);
    fn = onMsg_;
  }
  if (!fn) {
    closeDC();
    return;
  }
  guardedReceive(
      fn, [this] { closeDC(); }, std::move(data));
}

void FileChannel::OnMessage(std::function<void(std::vector<uint8_t>)> fn) {
  std::lock_guard lock(mu_);
  onMsg_ = std::move(fn);
}

void FileChannel::OnClose(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  onClose_ = std::move(fn);
}

bool FileChannel::Violated() {
  std::lock_guard lock(mu_);
  return violated_;
}

base::Error FileChannel::ctxError(const base::Context& ctx) const {
  return base::Errorf("rtc: file channel %s: %w", id_, ctx.Err());
}

std::optional<base::Error> FileChannel::waitWake(const base::Context& ctx, base::Duration period,
                                                 bool withLow) {
  uint64_t seq = 0;
  {
    std::lock_guard lock(wakeMu_);
    seq = wakeSeq_;
  }
  // The tick may fire after this wait is over, even after the channel is gone.
  auto ticked = std::make_shared<std::atomic<bool>>(false);
  auto wake = [this] {
    std::lock_guard lock(wakeMu_);
    ++wakeSeq_;
    wakeCv_.notify_all();
  };
  base::TimerPtr timer = peer_->clock().AfterFunc(period, [weak = weak_from_this(), ticked] {
    ticked->store(true);
    if (auto c = weak.lock()) {
      std::lock_guard lock(c->wakeMu_);
      ++c->wakeSeq_;
      c->wakeCv_.notify_all();
    }
  });
  std::optional<base::Error> out;
  {
    base::OnDoneGuard g1(ctx, wake);
    base::OnDoneGuard g2(peer_->closingSignal().context(), wake);
    std::unique_lock lock(wakeMu_);
    for (;;) {
      if (ctx.Done()) {
        out = ctxError(ctx);
        break;
      }
      if (peer_->closingSignal().released()) {
        out = ErrPeerClosed;
        break;
      }
      if (closed_.released()) {
        out = ErrChannelNotOpen;
        break;
      }
      if (withLow && low_) {
        low_ = false;
        break;
      }
      if (ticked->load()) break;
      wakeCv_.wait(lock, [&] { return wakeSeq_ != seq; });
      seq = wakeSeq_;
    }
  }
  timer->Stop();
  return out;
}

base::Error FileChannel::Send(const base::Context& ctx, std::span<const uint8_t> chunk) {
  if (chunk.size() > kMaxFileChunk) return ErrChunkTooLarge;
  switch (waitFirst(
      {&ctx, &peer_->closingSignal().context(), &closed_.context(), &opened_.context()})) {
    case 0:
      return ctxError(ctx);
    case 1:
      return ErrPeerClosed;
    case 2:
      return ErrChannelNotOpen;
    default:
      break;
  }
  for (;;) {
    if (!peer_->Verified()) return ErrNotVerified;
    if (chunk.size() + dc_->BufferedAmount() <= kSendBufferCap) {
      if (base::Error err = dc_->Send(chunk)) {
        return base::Errorf("rtc: send on %s: %w", label_, err);
      }
      return {};
    }
    if (auto err = waitWake(ctx, kSendTick, /*withLow=*/true)) return *err;
  }
}

base::Error FileChannel::Drain(const base::Context& ctx) {
  while (dc_->BufferedAmount() != 0) {
    if (auto err = waitWake(ctx, kDrainTick, /*withLow=*/false)) return *err;
  }
  return {};
}

base::Error FileChannel::Close() {
  if (base::Error err = dc_->Close()) return base::Errorf("rtc: close %s: %w", label_, err);
  return {};
}

}  // namespace kestrova::rtc
