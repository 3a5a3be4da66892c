// The host's media path and a viewer on the two ends of a shaped link (testing/shapedlink.h),
// each a process of its own in its own network namespace: GLib's thread pools do not follow a
// thread into another namespace, so the two peers cannot share a process. They signal each
// other (offer, answer, candidates) over a socket pair made before they are started, and
// report to the starting process over one socket each: the host its send-side estimate every
// 100 ms, the viewer every picture it decoded with the latency its stamp tells. The monotonic
// clock is the machine's, so the times of all three agree.
//
// The host draws on the display server named by DISPLAY: a desktop with a stamp, and once
// asked, the full-screen animation (moving bars at 30 frames per second) with a new stamp on
// every frame. Its encoder follows the estimate through the session's quality controller.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "platform/webrtc/stack.h"
#include "testing/shapedlink.h"

namespace kestrova::testing {

struct LinkSessionOptions {
  webrtc::Options::Congestion Congestion = webrtc::Options::Congestion::kDelayAndLoss;
  // The viewer's jitter buffer.
  base::Duration ReceiveLatency = base::milliseconds(50);
  // How long the first picture may take.
  base::Duration ConnectWait = base::seconds(60);
};

// Times are monotonic nanoseconds.
struct LinkRecord {
  struct Picture {
    int64_t At = 0;
    int64_t Latency = -1;  // draw to decoded; -1 when it shows no new stamp
  };
  struct Estimate {
    int64_t At = 0;
    int64_t Bps = 0;         // the estimator's target
    int64_t EncoderBps = 0;  // what the encoder was last told
    int64_t SentBps = 0;     // what the encoder handed to the peer over the last second
    int64_t Reports = 0;     // transport-wide feedback reports so far
  };
  std::vector<Picture> Pictures;
  std::vector<Estimate> Estimates;
  int64_t DrawStart = 0;  // 0 until Draw
};

class LinkSession {
 public:
  // Starts both processes (the link must outlive the session) and waits until the viewer has
  // decoded a first picture.
  static base::Result<std::unique_ptr<LinkSession>> Start(const ShapedLink& link,
                                                          const LinkSessionOptions& opts);
  ~LinkSession();
  LinkSession(const LinkSession&) = delete;
  LinkSession& operator=(const LinkSession&) = delete;

  // The host starts the animation; DrawStart is set.
  base::Error Draw();
  // Takes in the reports until the monotonic time untilNs, or until done (called after each
  // batch) says so. Fails when a process ended or reported a failure.
  base::Error Pump(int64_t untilNs, const std::function<bool(const LinkRecord&)>& done = {});
  const LinkRecord& Record() const { return rec_; }
  // Ends both processes and waits for them; the first failure either reported. Idempotent.
  base::Error Stop();

 private:
  LinkSession() = default;
  struct child {
    pid_t pid = -1;
    int fd = -1;
    std::string buf;
    bool eof = false;
  };
  base::Error take(child& c, const char* who);

  child host_, viewer_;
  LinkRecord rec_;
  base::Error failed_;
  bool stopped_ = false;
};

// The monotonic clock's reading, in nanoseconds (base::SystemClock's monotonic time). The
// starting process reads time only through this, never through base::SystemClock, whose timer
// thread would not follow a fork into the children.
int64_t MonotonicNs();

}  // namespace kestrova::testing
