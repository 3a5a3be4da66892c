// The pieces of the delay-based estimate, exposed for the package's tests.
#pragma once

#include <array>
#include <deque>
#include <optional>
#include <utility>

#include "base/time.h"

namespace kestrova::cc::internal {

// Estimates the queuing-delay gradient (ms of extra delay per packet group) from the
// inter-group delay variations with a scalar Kalman filter whose measurement noise is itself
// estimated from the innovations.
class DelayGradientFilter {
 public:
  // d: the delay variation between two groups, ms; sendDeltaMs: the time between their sends.
  void Update(double d, double sendDeltaMs);
  double Gradient() const { return gradient_; }
  // How many variations it has taken (the detector trusts the gradient more as they grow).
  int Samples() const { return samples_; }
  double Noise() const { return noise_; }

 private:
  static constexpr int kRateWindow = 30;

  double gradient_ = 0;
  double error_ = 0.1;  // variance of the gradient's estimate
  double noise_ = 10;   // variance of the measurement noise, ms^2
  int samples_ = 0;
  std::array<double, kRateWindow> sendDeltas_{};
  int next_ = 0;
};

enum class Usage { kNormal, kOver, kUnder };

// Compares the delay trend with a threshold that adapts to it: quickly upwards, so that a
// competing flow's standing queue does not keep it signalling, slowly downwards.
class OveruseDetector {
 public:
  static constexpr double kInitialThresholdMs = 12.5;
  static constexpr double kMinThresholdMs = 6;
  static constexpr double kMaxThresholdMs = 600;

  // trendMs: the gradient scaled by the groups it spans; sendDeltaMs: the time between the two
  // groups' sends; at: when the group arrived (receiver's clock).
  Usage Detect(double trendMs, double sendDeltaMs, base::Duration at);
  double ThresholdMs() const { return threshold_; }
  Usage State() const { return state_; }

 private:
  void UpdateThreshold(double trendMs, base::Duration at);

  double threshold_ = kInitialThresholdMs;
  static constexpr base::Duration kTrendLookback = base::milliseconds(30);

  double TrendBefore(base::Duration at) const;

  double overMs_ = -1;  // how long the trend has been above the threshold; -1: it is not
  int overGroups_ = 0;  // for how many groups in a row
  double lastTrend_ = 0;
  std::deque<std::pair<base::Duration, double>> history_;  // recent trends by arrival
  std::optional<base::Duration> lastUpdate_;
  Usage state_ = Usage::kNormal;
};

}  // namespace kestrova::cc::internal
