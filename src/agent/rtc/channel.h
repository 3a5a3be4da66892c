// The peer's two kinds of data channel: the three fixed message channels, whose inbound
// messages wait in a bounded queue until the remote DTLS fingerprint is proven and a handler is
// installed, and the per-transfer file channels, which enforce the chunk size and apply
// back-pressure on sending.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/rtc/delivery.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/webrtc/stack.h"

namespace kestrova::rtc {

class Peer;

inline const base::Error ErrPeerClosed = base::Error::New("rtc: peer closed");
inline const base::Error ErrNotVerified =
    base::Error::New("rtc: remote DTLS fingerprint not verified");
inline const base::Error ErrChannelNotOpen = base::Error::New("rtc: channel not open");
inline const base::Error ErrInboundOverflow = base::Error::New("rtc: inbound queue overflow");
inline const base::Error ErrBadXferID = base::Error::New("rtc: bad xfer_id");
inline const base::Error ErrFileChannelExists =
    base::Error::New("rtc: file channel already exists");
inline const base::Error ErrTooManyFileChannels = base::Error::New("rtc: too many file channels");
inline const base::Error ErrChunkTooLarge = base::Error::New("rtc: file chunk above 16 KiB");

// Limits of a message channel's inbound queue: a viewer cannot make the host hold more.
inline constexpr size_t kInboundMaxMessages = 256;
inline constexpr size_t kInboundMaxBytes = 2 << 20;
// File channels.
inline constexpr std::string_view kFileLabelPrefix = "ke.file.";
inline constexpr size_t kMaxFileChannels = 8;
inline constexpr size_t kMaxFileChunk = 16384;
// Send waits while the send buffer would pass kSendBufferCap; the stack signals when it drains
// below kLowWater, and a tick looks again in case that signal was missed.
inline constexpr uint64_t kSendBufferCap = 1 << 20;
inline constexpr uint64_t kLowWater = 256 << 10;
inline constexpr base::Duration kSendTick = base::milliseconds(100);
inline constexpr base::Duration kDrainTick = base::milliseconds(10);

// One message the viewer sent on a message channel.
struct Message {
  std::vector<uint8_t> Data;
  // The viewer sent a text message rather than binary.
  bool Text = false;
};

// One of the three fixed message channels ("ke.control", "ke.input", "ke.clipboard").
//
// Messages are queued as they arrive (at most kInboundMaxMessages and kInboundMaxBytes of
// data); more closes the whole peer with "protocol_violation". Delivery, one message at a time
// in arrival order on the channel's own task, waits until the peer opened the gate (the remote
// fingerprint is proven) and a handler is set; removing the handler holds delivery again.
class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const std::string& Label() const { return label_; }
  // Released when the data channel first opens.
  const onceSignal& Opened() const { return opened_; }
  // Installs (or with an empty function removes) the receiver of messages. It runs on the
  // channel's task, never under a lock; a fault raised inside loses that message only.
  void OnMessage(std::function<void(Message)> handler);
  // Called (through the fault catcher) when the data channel closes. While messages are being
  // delivered, the call comes on the channel's task after every message that arrived before
  // the close, so that a peer's last message (an end of session sent just before closing) is
  // never overtaken by the close; otherwise at once.
  void OnClose(std::function<void()> fn);
  // Refused while the peer closes, before the fingerprint is proven and when the data channel
  // is not open; nothing is queued beyond the stack's own send buffer.
  [[nodiscard]] base::Error Send(std::span<const uint8_t> data);
  [[nodiscard]] base::Error SendText(std::string_view text);

  // ---- internal: used by the peer
  static std::shared_ptr<Channel> newChannel(Peer* peer, std::shared_ptr<webrtc::DataChannel> dc);
  void openGate();
  // Stops the inbound queue: what was not delivered is dropped.
  void discard();
  const onceSignal& queueDone() const { return box_.done(); }
  size_t queued() const { return box_.size(); }

 private:
  // A message, or the close queued behind the messages before it.
  struct inbound {
    Message msg;
    bool close = false;
  };

  Channel(Peer* peer, std::shared_ptr<webrtc::DataChannel> dc);
  [[nodiscard]] base::Error sendable();
  void deliver(inbound in);
  void refreshLocked();
  void onInbound(std::vector<uint8_t> data, bool text);

  const std::string label_;
  Peer* const peer_;
  const std::shared_ptr<webrtc::DataChannel> dc_;
  mailbox<inbound> box_;
  std::mutex mu_;
  std::function<void(Message)> handler_;
  std::function<void()> onClose_;
  bool gate_ = false;
  bool open_ = false;
  onceSignal opened_;
};

// The data channel of one file transfer, labelled "ke.file." + transfer id.
//
// Chunks are received on the stack's thread: before verification, without a receiver, or when
// the receiver raises a fault the data channel is closed; a text message or a chunk above
// kMaxFileChunk bytes also sets Violated. Send keeps the stack's send buffer at most about
// kSendBufferCap bytes.
//
// A file channel may outlive its peer's use of it: once the peer closes, every wait ends with
// "rtc: peer closed". It must not outlive the Peer object itself.
class FileChannel : public std::enable_shared_from_this<FileChannel> {
 public:
  FileChannel(const FileChannel&) = delete;
  FileChannel& operator=(const FileChannel&) = delete;

  const std::string& XferID() const { return id_; }
  // Receiver of chunks, called on the stack's receive thread (none: chunks close the channel).
  void OnMessage(std::function<void(std::vector<uint8_t>)> fn);
  // Called (through the fault catcher) on the stack's thread that reports the close.
  void OnClose(std::function<void()> fn);
  // Sends one chunk as binary, first waiting until the data channel is open and while the
  // chunk would take the send buffer past kSendBufferCap. Concurrent callers are not
  // serialised.
  [[nodiscard]] base::Error Send(const base::Context& ctx, std::span<const uint8_t> chunk);
  // Waits until the send buffer is empty.
  [[nodiscard]] base::Error Drain(const base::Context& ctx);
  // Starts closing the data channel; Done follows when the stack reports it closed.
  [[nodiscard]] base::Error Close();
  const onceSignal& Done() const { return closed_; }
  bool Violated();
  uint64_t BufferedAmount() const { return dc_->BufferedAmount(); }

  // ---- internal: used by the peer
  static std::shared_ptr<FileChannel> newFileChannel(Peer* peer, std::string id,
                                                     std::shared_ptr<webrtc::DataChannel> dc);
  const onceSignal& opened() const { return opened_; }

 private:
  FileChannel(Peer* peer, std::string id, std::shared_ptr<webrtc::DataChannel> dc);
  void receive(std::vector<uint8_t> data, bool text);
  void onLow();
  void onClosed();
  void closeDC();
  // Waits for the first of ctx, the peer's closing, the channel's close, a low-water signal
  // (consumed) or a tick of period; nullopt when a tick or the low signal woke it.
  std::optional<base::Error> waitWake(const base::Context& ctx, base::Duration period,
                                      bool withLow);
  base::Error ctxError(const base::Context& ctx) const;

  const std::string id_;
  const std::string label_;
  Peer* const peer_;
  const std::shared_ptr<webrtc::DataChannel> dc_;
  onceSignal opened_;
  onceSignal closed_;
  std::mutex mu_;
  std::function<void(std::vector<uint8_t>)> onMsg_;
  std::function<void()> onClose_;
  bool violated_ = false;
  std::once_flag once_;
  // The one-slot low-water signal and the waiters' wake-up.
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool low_ = false;
  uint64_t wakeSeq_ = 0;
};

// Exactly 16 characters, each a digit or one of "abcdef".
bool ValidXferID(std::string_view id);
// The transfer id of a file channel's label, nullopt when the label is no file label.
std::optional<std::string> xferIDOfLabel(std::string_view label);

}  // namespace kestrova::rtc
