#include "platform/webrtc/gst/pacer.h"

#include <gst/rtp/gstrtpbuffer.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>

namespace kestrova::webrtc::internal {
namespace {

// The bucket's clock, and the feedback's: the RTP session stamps sent packets with the
// monotonic system clock too.
base::Duration MonotonicNow() {
  return std::chrono::duration_cast<base::Duration>(
      std::chrono::steady_clock::now().time_since_epoch());
}

// What waits in the element: a packet or a serialized event, which keeps its place among the
// packets (caps before the first packet, the end of the stream after the last).
struct Item {
  GstBuffer* buffer = nullptr;
  GstEvent* event = nullptr;
  bool unpaced = false;
};

void Release(Item& i) {
  if (i.buffer) gst_buffer_unref(i.buffer);
  if (i.event) gst_event_unref(i.event);
}

struct Core {
  explicit Core(std::shared_ptr<PacerLink> l) : link(std::move(l)) {}
  const std::shared_ptr<PacerLink> link;
  std::mutex mu;
  std::condition_variable cv;
  // In sending order. An unpaced packet goes ahead of the paced packets queued after the last
  // event, never ahead of an event.
  std::deque<Item> queue;
  bool flushing = true;
  GstFlowReturn lastFlow = GST_FLOW_OK;
  cc::Pacer bucket{0};

  void Push(Item item) {
    auto at = queue.end();
    if (item.unpaced) {
      while (at != queue.begin()) {
        const Item& before = *std::prev(at);
        if (before.event || before.unpaced) break;
        --at;
      }
    }
    queue.insert(at, item);
    cv.notify_all();
  }

  void Clear() {
    for (Item& i : queue) Release(i);
    queue.clear();
  }
};

struct KvPacer {
  GstElement parent;
  GstPad* sink;
  GstPad* src;
  Core* core;
};

struct KvPacerClass {
  GstElementClass parent_class;
};

#define KV_TYPE_PACER (kv_pacer_get_type())
GType kv_pacer_get_type();
G_DEFINE_TYPE(KvPacer, kv_pacer, GST_TYPE_ELEMENT)

GstStaticPadTemplate kSinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate kSrcTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

KvPacer* PacerOf(GstObject* parent) { return reinterpret_cast<KvPacer*>(parent); }

bool IsUnpaced(const Core& c, GstBuffer* buf) {
  if (c.link->unpaced.empty()) return false;
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) return false;
  const uint8_t pt = gst_rtp_buffer_get_payload_type(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  return c.link->unpaced.contains(pt);
}

GstFlowReturn Enqueue(KvPacer* self, GstBuffer* buf) {
  Core& c = *self->core;
  const bool unpaced = IsUnpaced(c, buf);
  std::lock_guard lock(c.mu);
  if (c.flushing) {
    gst_buffer_unref(buf);
    return GST_FLOW_FLUSHING;
  }
  // A session that refused a packet for good (not merely while unlinked) refuses the rest.
  if (c.lastFlow != GST_FLOW_OK && c.lastFlow != GST_FLOW_NOT_LINKED) {
    gst_buffer_unref(buf);
    return c.lastFlow;
  }
  c.Push(Item{.buffer = buf, .unpaced = unpaced});
  return GST_FLOW_OK;
}

GstFlowReturn SinkChain(GstPad*, GstObject* parent, GstBuffer* buf) {
  return Enqueue(PacerOf(parent), buf);
}

GstFlowReturn SinkChainList(GstPad*, GstObject* parent, GstBufferList* list) {
  KvPacer* self = PacerOf(parent);
  GstFlowReturn ret = GST_FLOW_OK;
  const guint n = gst_buffer_list_length(list);
  for (guint i = 0; i < n && ret == GST_FLOW_OK; ++i) {
    ret = Enqueue(self, gst_buffer_ref(gst_buffer_list_get(list, i)));
  }
  gst_buffer_list_unref(list);
  return ret;
}

// One item per call: GstTask calls it again until the pad's task pauses or stops.
void Loop(gpointer data) {
  auto* self = static_cast<KvPacer*>(data);
  Core& c = *self->core;
  Item item;
  {
    std::unique_lock lock(c.mu);
    for (;;) {
      if (c.flushing) {
        lock.unlock();
        gst_pad_pause_task(self->src);
        return;
      }
      if (c.queue.empty()) {
        c.cv.wait(lock);
        continue;
      }
      const int64_t rate = c.link->rate.load();
      if (c.queue.front().event || c.queue.front().unpaced || rate <= 0) {
        item = c.queue.front();
        c.queue.pop_front();
        break;
      }
      if (rate != c.bucket.Rate()) c.bucket.SetRate(rate);
      const base::Duration now = MonotonicNow();
      const base::Duration ready = c.bucket.ReadyAt(now);
      if (ready <= now) {
        item = c.queue.front();
        c.queue.pop_front();
        break;
      }
      c.cv.wait_until(lock,
                      std::chrono::steady_clock::time_point(
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(ready)));
    }
    if (item.buffer) {
      c.bucket.Sent(MonotonicNow(), static_cast<int64_t>(gst_buffer_get_size(item.buffer)));
    }
  }
  if (item.event) {
    const bool eos = GST_EVENT_TYPE(item.event) == GST_EVENT_EOS;
    gst_pad_push_event(self->src, item.event);
    if (eos) gst_pad_pause_task(self->src);
    return;
  }
  const GstFlowReturn ret = gst_pad_push(self->src, item.buffer);
  std::lock_guard lock(c.mu);
  c.lastFlow = ret;
  if (ret != GST_FLOW_OK && ret != GST_FLOW_NOT_LINKED) {
    c.flushing = ret == GST_FLOW_FLUSHING || c.flushing;
    gst_pad_pause_task(self->src);
  }
}

// The NACK responder links right before this element: its history is what NACKs can recover,
// and webrtcbin gives it no say over the size.
GstPadLinkReturn SinkLink(GstPad*, GstObject* parent, GstPad* peer) {
  KvPacer* self = PacerOf(parent);
  if (GstElement* up = gst_pad_get_parent_element(peer)) {
    GstElementFactory* f = gst_element_get_factory(up);
    if (f && g_strcmp0(GST_OBJECT_NAME(f), "rtprtxsend") == 0) {
      g_object_set(up, "max-size-packets", static_cast<guint>(self->core->link->nackHistory),
                   nullptr);
    }
    gst_object_unref(up);
  }
  return GST_PAD_LINK_OK;
}

gboolean StartTask(KvPacer* self) {
  {
    std::lock_guard lock(self->core->mu);
    self->core->flushing = false;
    self->core->lastFlow = GST_FLOW_OK;
  }
  return gst_pad_start_task(self->src, &Loop, self, nullptr);
}

void StopFlow(KvPacer* self) {
  std::lock_guard lock(self->core->mu);
  self->core->flushing = true;
  self->core->Clear();
  self->core->cv.notify_all();
}

gboolean SinkEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
  KvPacer* self = PacerOf(parent);
  Core& c = *self->core;
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_START: {
      StopFlow(self);
      const gboolean ok = gst_pad_push_event(self->src, event);
      gst_pad_pause_task(self->src);
      return ok;
    }
    case GST_EVENT_FLUSH_STOP: {
      const gboolean ok = gst_pad_push_event(self->src, event);
      return StartTask(self) && ok;
    }
    default:
      break;
  }
  if (!GST_EVENT_IS_SERIALIZED(event)) return gst_pad_event_default(pad, parent, event);
  std::lock_guard lock(c.mu);
  if (c.flushing) {
    gst_event_unref(event);
    return FALSE;
  }
  c.Push(Item{.event = event});
  return TRUE;
}

gboolean SrcEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
  KvPacer* self = PacerOf(parent);
  const PacerLink& link = *self->core->link;
  if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM && link.onFeedback) {
    const GstStructure* s = gst_event_get_structure(event);
    if (s && gst_structure_has_name(s, "RTPTWCCPackets")) {
      const auto packets = ParseFeedbackPackets(s);
      if (!packets.empty()) link.onFeedback(MonotonicNow(), packets);
    }
  }
  return gst_pad_event_default(pad, parent, event);
}

gboolean SrcActivateMode(GstPad* pad, GstObject* parent, GstPadMode mode, gboolean active) {
  if (mode != GST_PAD_MODE_PUSH) return FALSE;
  KvPacer* self = PacerOf(parent);
  if (active) return StartTask(self);
  StopFlow(self);
  return gst_pad_stop_task(pad);
}

void kv_pacer_finalize(GObject* obj) {
  auto* self = reinterpret_cast<KvPacer*>(obj);
  if (self->core) {
    self->core->Clear();
    delete self->core;
    self->core = nullptr;
  }
  G_OBJECT_CLASS(kv_pacer_parent_class)->finalize(obj);
}

void kv_pacer_class_init(KvPacerClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = &kv_pacer_finalize;
  GstElementClass* ec = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(ec, &kSinkTemplate);
  gst_element_class_add_static_pad_template(ec, &kSrcTemplate);
  gst_element_class_set_static_metadata(ec, "Pacer", "Filter/Network/RTP",
                                        "Paces RTP packets and reads transport-wide feedback",
                                        "Kestrova");
}

void kv_pacer_init(KvPacer* self) {
  self->core = nullptr;
  self->sink = gst_pad_new_from_static_template(&kSinkTemplate, "sink");
  gst_pad_set_chain_function(self->sink, &SinkChain);
  gst_pad_set_chain_list_function(self->sink, &SinkChainList);
  gst_pad_set_event_function(self->sink, &SinkEvent);
  gst_pad_set_link_function(self->sink, &SinkLink);
  GST_PAD_SET_PROXY_CAPS(self->sink);
  GST_PAD_SET_PROXY_ALLOCATION(self->sink);
  gst_element_add_pad(GST_ELEMENT(self), self->sink);
  self->src = gst_pad_new_from_static_template(&kSrcTemplate, "src");
  gst_pad_set_event_function(self->src, &SrcEvent);
  gst_pad_set_activatemode_function(self->src, &SrcActivateMode);
  GST_PAD_SET_PROXY_CAPS(self->src);
  gst_element_add_pad(GST_ELEMENT(self), self->src);
}

// A time of a feedback structure's field, absent when missing or "none".
std::optional<base::Duration> TimeField(const GstStructure* p, const char* name) {
  guint64 t = GST_CLOCK_TIME_NONE;
  if (!gst_structure_get_uint64(p, name, &t) || t == GST_CLOCK_TIME_NONE) return std::nullopt;
  return base::Duration(static_cast<int64_t>(t));
}

}  // namespace

GstElement* NewPacerElement(std::shared_ptr<PacerLink> link) {
  auto* self = static_cast<KvPacer*>(g_object_new(KV_TYPE_PACER, nullptr));
  self->core = new Core(std::move(link));
  return GST_ELEMENT(self);
}

std::vector<PacerLink::Packet> ParseFeedbackPackets(const GstStructure* s) {
  std::vector<PacerLink::Packet> out;
  const GValue* list = gst_structure_get_value(s, "packets");
  if (!list) return out;
  // The RTP session hands the packets over as a GValueArray, a type GLib deprecated but
  // still ships; GStreamer's own list types are taken too.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const GValueArray* arr = G_VALUE_HOLDS(list, g_value_array_get_type())
                               ? static_cast<const GValueArray*>(g_value_get_boxed(list))
                               : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  const bool isList = GST_VALUE_HOLDS_LIST(list);
  if (!arr && !isList && !GST_VALUE_HOLDS_ARRAY(list)) return out;
  const guint n = arr      ? arr->n_values
                  : isList ? gst_value_list_get_size(list)
                           : gst_value_array_get_size(list);
  out.reserve(n);
  for (guint i = 0; i < n; ++i) {
    const GValue* v = arr      ? &arr->values[i]
                      : isList ? gst_value_list_get_value(list, i)
                               : gst_value_array_get_value(list, i);
    if (!v || !GST_VALUE_HOLDS_STRUCTURE(v)) continue;
    const GstStructure* p = gst_value_get_structure(v);
    guint seq = 0, size = 0;
    gboolean lost = FALSE;
    const auto sent = TimeField(p, "local-ts");
    if (!gst_structure_get_uint(p, "seqnum", &seq) || seq > 0xFFFF || !sent) continue;
    gst_structure_get_uint(p, "size", &size);
    gst_structure_get_boolean(p, "lost", &lost);
    PacerLink::Packet pk{.sequence = static_cast<uint16_t>(seq),
                         .sendTime = *sent,
                         .arrivalTime = lost ? std::nullopt : TimeField(p, "remote-ts"),
                         .size = size};
    out.push_back(pk);
  }
  return out;
}

}  // namespace kestrova::webrtc::internal
