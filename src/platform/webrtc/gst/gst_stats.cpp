// The send-side estimate and the statistics that feed it and report the selected pair.
#include <algorithm>
#include <map>

#include "platform/webrtc/gst/gst_internal.h"

namespace kestrova::webrtc::internal {

int64_t PacingRate(int64_t estimate) { return estimate * 5 / 2; }

ConnEstimator::ConnEstimator(Options::Congestion kind, BandwidthBounds b,
                             std::shared_ptr<base::Loop> loop, std::shared_ptr<PacerLink> link)
    : loop_(std::move(loop)),
      link_(std::move(link)),
      ctl_(cc::RateController::New(
          kind == Options::Congestion::kLossOnly ? cc::Kind::kLossOnly : cc::Kind::kDelayAndLoss,
          {.min = b.min, .initial = b.initial, .max = b.max})),
      target_(ctl_->Target()) {
  link_->rate.store(PacingRate(target_.load()));
}

void ConnEstimator::OnTargetBitrateChange(std::function<void(int64_t)> fn) {
  std::lock_guard lock(mu_);
  fn_ = std::move(fn);
}

void ConnEstimator::OnFeedback(base::Duration now, std::span<const PacerLink::Packet> packets) {
  reports_.fetch_add(1);
  std::lock_guard lock(mu_);
  results_.clear();
  for (const auto& p : packets) {
    results_.push_back({.sequence = unwrap_.Unwrap(p.sequence),
                        .sendTime = p.sendTime,
                        .arrivalTime = p.arrivalTime,
                        .size = p.size});
  }
  ctl_->OnFeedback(now, results_);
  PublishLocked();
}

// One receiver report's fraction lost (0..1).
void ConnEstimator::OnLoss(double fraction) {
  std::lock_guard lock(mu_);
  ctl_->OnReceiverReport(std::chrono::duration_cast<base::Duration>(
                             std::chrono::steady_clock::now().time_since_epoch()),
                         fraction);
  PublishLocked();
}

void ConnEstimator::PublishLocked() {
  const int64_t v = ctl_->Target();
  if (v == target_.load()) return;
  target_.store(v);
  link_->rate.store(PacingRate(v));
  // The contract runs the callback on the connection's loop, never on a streaming thread;
  // the loop refuses it only once the connection is closing, when nobody waits for it.
  (void)loop_->Post([self = weak_from_this()] {  // not an error: see above
    auto est = self.lock();
    if (!est) return;
    std::function<void(int64_t)> fn;
    {
      std::lock_guard lock(est->mu_);
      fn = est->fn_;
    }
    if (fn) fn(est->target_.load());
  });
}

// On the loop, once a second from the first "connected": the receiver reports' loss feeds
// the estimator, and a change of the selected candidate pair is reported.
void Conn::PollStats() {
  if (closed_.load()) return;
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(2));
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
  if (!WaitPromise(ctx, promise)) {
    if (const GstStructure* st = gst_promise_get_reply(promise)) ReadStats(st);
  }
  gst_promise_unref(promise);
  cancel();
  if (closed_.load()) return;
  statsTimer_ = loop_->PostAfter(base::seconds(1), [this] { PollStats(); });
}

void Conn::ReadStats(const GstStructure* all) {
  std::map<std::string, const GstStructure*> byID;
  std::vector<const GstStructure*> remoteInbound;
  const GstStructure* pair = nullptr;
  const int n = gst_structure_n_fields(all);
  for (int i = 0; i < n; ++i) {
    const GValue* v = gst_structure_get_value(all, gst_structure_nth_field_name(all, i));
    if (!v || !GST_VALUE_HOLDS_STRUCTURE(v)) continue;
    const GstStructure* st = gst_value_get_structure(v);
    GstWebRTCStatsType type{};
    if (!gst_structure_get(st, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) continue;
    if (const gchar* id = gst_structure_get_string(st, "id")) byID[id] = st;
    if (type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) remoteInbound.push_back(st);
    if (type == GST_WEBRTC_STATS_CANDIDATE_PAIR) pair = st;
  }
  if (estimator_) {
    double worst = -1;
    for (const GstStructure* st : remoteInbound) {
      double f = 0;
      if (gst_structure_get_double(st, "fraction-lost", &f)) worst = std::max(worst, f);
    }
    if (worst >= 0) estimator_->OnLoss(worst);
  }
  if (pair) {
    CandidatePair p;
    auto typeOf = [&](const char* key, std::string* protocol) {
      const gchar* id = gst_structure_get_string(pair, key);
      auto it = id ? byID.find(id) : byID.end();
      if (it == byID.end()) return std::string();
      std::string t;
      if (const gchar* ct = gst_structure_get_string(it->second, "candidate-type")) t = ct;
      if (protocol) {
        if (const gchar* pr = gst_structure_get_string(it->second, "protocol")) *protocol = pr;
      }
      return t;
    };
    p.localType = typeOf("local-candidate-id", &p.protocol);
    p.remoteType = typeOf("remote-candidate-id", nullptr);
    if (!p.localType.empty() && !p.remoteType.empty() &&
        (p.localType != lastPair_.localType || p.remoteType != lastPair_.remoteType ||
         p.protocol != lastPair_.protocol)) {
      lastPair_ = p;
      if (h_.onSelectedPair) h_.onSelectedPair(p);
    }
  }
}

}  // namespace kestrova::webrtc::internal
