// Data channels: webrtcbin's signals handed to the connection's loop, held until the
// handlers are set.
#include <cstring>

#include "base/format.h"
#include "platform/webrtc/gst/gst_internal.h"

namespace kestrova::webrtc::internal {

GstDataChannel::GstDataChannel(std::shared_ptr<base::Loop> loop, GstWebRTCDataChannel* dc)
    : loop_(std::move(loop)), dc_(dc) {
  gchar* label = nullptr;
  gboolean ordered = TRUE;
  gint maxRetransmits = -1, maxLife = -1;
  g_object_get(dc_, "label", &label, "ordered", &ordered, "max-retransmits", &maxRetransmits,
               "max-packet-lifetime", &maxLife, nullptr);
  label_ = label ? label : "";
  g_free(label);
  options_ = {ordered != FALSE, maxRetransmits, maxLife};
}

GstDataChannel::~GstDataChannel() {
  Detach();
  g_object_unref(dc_);
}

// Connects the signals; the channel must stay alive until Detach.
void GstDataChannel::Attach() {
  g_signal_connect(dc_, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer self) {
                     static_cast<GstDataChannel*>(self)->Post(Ev::kOpen, {}, false);
                   }),
                   this);
  g_signal_connect(dc_, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer self) {
                     auto* ch = static_cast<GstDataChannel*>(self);
                     {
                       std::lock_guard lock(ch->closeMu_);
                       ch->closeSeen_ = true;
                     }
                     ch->closeCv_.notify_all();
                     ch->Post(Ev::kClose, {}, false);
                   }),
                   this);
  g_signal_connect(dc_, "on-message-string",
                   G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* s, gpointer self) {
                     std::vector<uint8_t> d;
                     if (s) d.assign(s, s + std::strlen(s));
                     static_cast<GstDataChannel*>(self)->Post(Ev::kMessage, std::move(d), true);
                   }),
                   this);
  g_signal_connect(dc_, "on-message-data",
                   G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* b, gpointer self) {
                     std::vector<uint8_t> d;
                     if (b) {
                       gsize n = 0;
                       auto* p = static_cast<const uint8_t*>(g_bytes_get_data(b, &n));
                       if (p) d.assign(p, p + n);
                     }
                     static_cast<GstDataChannel*>(self)->Post(Ev::kMessage, std::move(d), false);
                   }),
                   this);
  g_signal_connect(dc_, "on-buffered-amount-low",
                   G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer self) {
                     static_cast<GstDataChannel*>(self)->Post(Ev::kLow, {}, false);
                   }),
                   this);
  // The state may already be open (a channel the remote side made, or a late one).
  GstWebRTCDataChannelState st{};
  g_object_get(dc_, "ready-state", &st, nullptr);
  if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) Post(Ev::kOpen, {}, false);
}

void GstDataChannel::Detach() {
  std::lock_guard lock(attachMu_);
  if (detached_) return;
  detached_ = true;
  g_signal_handlers_disconnect_by_data(dc_, this);
}

void GstDataChannel::SetHandlers(DataChannelHandlers handlers) {
  {
    std::lock_guard lock(mu_);
    handlers_ = std::move(handlers);
    hasHandlers_ = true;
  }
  std::weak_ptr<GstDataChannel> weak = weak_from_this();
  (void)loop_->Post([weak] {  // not an error: a stopped loop means the connection is closed
    if (auto self = weak.lock()) self->Flush();
  });
}

base::Error GstDataChannel::Send(std::span<const uint8_t> data) {
  if (base::Error err = Sendable(data.size())) return err;
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GError* gerr = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_data_full(dc_, bytes, &gerr);
  g_bytes_unref(bytes);
  return Result(ok, gerr);
}

base::Error GstDataChannel::SendText(std::string_view text) {
  if (base::Error err = Sendable(text.size())) return err;
  std::string s(text);
  GError* gerr = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_string_full(dc_, s.c_str(), &gerr);
  return Result(ok, gerr);
}

uint64_t GstDataChannel::BufferedAmount() const {
  guint64 n = 0;
  g_object_get(dc_, "buffered-amount", &n, nullptr);
  return n;
}

void GstDataChannel::SetBufferedAmountLowThreshold(uint64_t n) {
  g_object_set(dc_, "buffered-amount-low-threshold", static_cast<guint64>(n), nullptr);
}

base::Error GstDataChannel::Close() {
  (void)CloseStarted();  // not an error: whether a close was sent matters only to Close
  return {};
}

// Starts closing; true when the channel was open and a close went out.
bool GstDataChannel::CloseStarted() {
  GstWebRTCDataChannelState st{};
  g_object_get(dc_, "ready-state", &st, nullptr);
  if (st != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return false;
  gst_webrtc_data_channel_close(dc_);
  return true;
}

// Waits until the stack reported the channel closed, or until deadline.
bool GstDataChannel::WaitClosed(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(closeMu_);
  return closeCv_.wait_until(lock, deadline, [&] { return closeSeen_; });
}

base::Error GstDataChannel::Sendable(size_t n) const {
  if (n > kMaxMessageSize) return ErrMessageTooLarge;
  GstWebRTCDataChannelState st{};
  g_object_get(dc_, "ready-state", &st, nullptr);
  // webrtcbin refuses (with a critical warning) to send before open; it never queues.
  if (st != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return ErrNotOpen;
  if (BufferedAmount() + n > kMaxBufferedAmount) return ErrBufferFull;
  return {};
}

base::Error GstDataChannel::Result(gboolean ok, GError* gerr) {
  if (ok) return {};
  std::string text = gerr ? gerr->message : "send failed";
  if (gerr) g_error_free(gerr);
  return base::Errorf("webrtc: %s", text);
}

// From webrtcbin's thread: hand the event to the connection's loop.
void GstDataChannel::Post(Ev ev, std::vector<uint8_t> data, bool text) {
  std::weak_ptr<GstDataChannel> weak = weak_from_this();
  auto p = std::make_shared<Pending>(Pending{ev, std::move(data), text});
  (void)loop_->Post([weak, p] {  // not an error: dropped once the connection closed
    if (auto self = weak.lock()) self->Dispatch(std::move(*p));
  });
}

// On the loop: deliver, after whatever was held for want of handlers.
void GstDataChannel::Dispatch(Pending p) {
  std::deque<Pending> todo;
  DataChannelHandlers h;
  {
    std::lock_guard lock(mu_);
    if (!hasHandlers_) {
      pending_.push_back(std::move(p));
      return;
    }
    todo.swap(pending_);
    h = handlers_;
  }
  todo.push_back(std::move(p));
  for (auto& e : todo) Deliver(h, std::move(e));
}

void GstDataChannel::Flush() {
  std::deque<Pending> todo;
  DataChannelHandlers h;
  {
    std::lock_guard lock(mu_);
    todo.swap(pending_);
    h = handlers_;
  }
  for (auto& e : todo) Deliver(h, std::move(e));
}

base::Result<std::shared_ptr<DataChannel>> Conn::CreateDataChannel(
    const std::string& label, const DataChannelOptions& options) {
  std::lock_guard lock(apiMu_);
  if (closed_.load()) return base::Fail(ErrClosed);
  GstStructure* init = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN,
                                         options.ordered ? TRUE : FALSE, nullptr);
  if (options.maxRetransmits >= 0) {
    gst_structure_set(init, "max-retransmits", G_TYPE_INT, options.maxRetransmits, nullptr);
  }
  if (options.maxPacketLifeTimeMs >= 0) {
    gst_structure_set(init, "max-packet-lifetime", G_TYPE_INT, options.maxPacketLifeTimeMs,
                      nullptr);
  }
  GstWebRTCDataChannel* dc = nullptr;
  g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), init, &dc);
  gst_structure_free(init);
  if (!dc) return base::Fail(base::Errorf("webrtc: create data channel %q failed", label));
  auto ch = std::make_shared<GstDataChannel>(loop_, dc);
  ch->Attach();
  std::lock_guard clock(chMu_);
  channels_.push_back(ch);
  return std::shared_ptr<DataChannel>(ch);
}

void Conn::OnDataChannel(GstElement*, GstWebRTCDataChannel* dc, gpointer data) {
  auto* self = static_cast<Conn*>(data);
  if (self->closed_.load()) return;
  g_object_ref(dc);
  auto ch = std::make_shared<GstDataChannel>(self->loop_, dc);
  {
    std::lock_guard l(self->chMu_);
    self->channels_.push_back(ch);
  }
  // Handlers are connected at once so nothing is missed; events wait for SetHandlers.
  ch->Attach();
  self->Post([self, ch] {
    if (self->h_.onDataChannel) {
      self->h_.onDataChannel(ch);
    } else {
      base::IgnoreError(ch->Close(), "nobody takes the channel: closing it is all there is to do");
    }
  });
}

}  // namespace kestrova::webrtc::internal
