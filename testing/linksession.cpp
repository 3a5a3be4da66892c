#include "testing/linksession.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "agent/mediapath/host.h"
#include "agent/mediapath/mediapath.h"
#include "agent/mediapath/viewer.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/task.h"
#include "platform/x11/barcodeclient.h"

namespace kestrova::testing {
namespace {

namespace mp = kestrova::mediapath;
constexpr int kScreenW = 1920, kScreenH = 1080;
constexpr int kSessionStampX = 96, kSessionStampY = 80;
constexpr base::Duration kEstimateEvery = base::milliseconds(100);
constexpr base::Duration kFramePeriod = std::chrono::microseconds(33'333);
constexpr base::Duration kStopWait = base::seconds(30);

int64_t nsOf(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads from a socket in chunks and hands out what it asks for.
class sockReader {
 public:
  explicit sockReader(int fd) : fd_(fd) {}
  // The next line without its newline; nullopt at the end of the stream.
  std::optional<std::string> line() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      if (!fill()) return std::nullopt;
    }
  }
  std::optional<std::string> bytes(size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string b = buf_.substr(0, n);
    buf_.erase(0, n);
    return b;
  }

 private:
  bool fill() {
    char b[16384];
    for (;;) {
      const ssize_t n = recv(fd_, b, sizeof b, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(b, static_cast<size_t>(n));
      return true;
    }
  }
  int fd_;
  std::string buf_;
};

// The signalling between the two peers: "<kind> <length>\n<payload>".
class signalLine {
 public:
  explicit signalLine(int fd) : fd_(fd), in_(fd) {}
  void send(const std::string& kind, const std::string& payload) {
    std::lock_guard l(mu_);
    writeAll(fd_, kind + " " + std::to_string(payload.size()) + "\n" + payload);
  }
  // The next message; nullopt when the other side is gone or sent something malformed.
  std::optional<std::pair<std::string, std::string>> next() {
    auto head = in_.line();
    if (!head) return std::nullopt;
    const size_t sp = head->find(' ');
    if (sp == std::string::npos) return std::nullopt;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(head->c_str() + sp + 1, &end, 10);
    if (end == head->c_str() + sp + 1 || *end != '\0' || n > (1u << 20)) return std::nullopt;
    auto body = in_.bytes(static_cast<size_t>(n));
    if (!body) return std::nullopt;
    return std::make_pair(head->substr(0, sp), std::move(*body));
  }

 private:
  int fd_;
  std::mutex mu_;
  sockReader in_;
};

std::string encodeCandidate(const webrtc::Candidate& c) {
  return std::to_string(c.sdpMLineIndex) + "\n" + c.sdpMid + "\n" + c.usernameFragment + "\n" +
         c.candidate;
}

std::optional<webrtc::Candidate> decodeCandidate(const std::string& s) {
  std::istringstream in(s);
  std::string index;
  webrtc::Candidate c;
  if (!std::getline(in, index) || !std::getline(in, c.sdpMid) ||
      !std::getline(in, c.usernameFragment) || !std::getline(in, c.candidate)) {
    return std::nullopt;
  }
  c.sdpMLineIndex = std::atoll(index.c_str());
  return c;
}

// Lines to the starting process, from any thread.
class reporter {
 public:
  explicit reporter(int fd) : fd_(fd) {}
  void line(const std::string& l) {
    std::lock_guard lock(mu_);
    writeAll(fd_, l + "\n");
  }
  int fail(const std::string& what, const base::Error& err) {
    std::string text = what + ": " + err.Text();
    for (char& ch : text) {
      if (ch == '\n') ch = ' ';
    }
    line("X " + text);
    return 1;
  }

 private:
  int fd_;
  std::mutex mu_;
};

void drawDesktop(x11::BarcodeClient& c) {
  c.Fill(200, 200, 900, 600, 0xF0F0F0);
  c.Fill(200, 200, 900, 28, 0x2B2B2B);
  c.Fill(1200, 150, 600, 800, 0xFFFFFF);
  for (int y = 240; y < 780; y += 22) c.Fill(230, y, 300 + (y * 37) % 500, 12, 0x404040);
  c.DrawStamp(kSessionStampX, kSessionStampY, {0, 0});
}

// Moving bars over the whole screen, as a video or a scrolled page, and a new stamp.
void drawAnimationFrame(x11::BarcodeClient& c, uint32_t n) {
  for (int b = 0; b < 16; ++b) {
    const uint32_t col =
        ((n * 7 + b * 40) % 256) << 16 | ((n * 3 + b * 90) % 256) << 8 | ((b * 16 + n) % 256);
    c.Fill((b * 120 + static_cast<int>(n) * 8) % kScreenW, 0, 120, kScreenH, col & 0x7F7F7F);
  }
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(base::SystemClock().Monotonic())
          .count();
  c.DrawStamp(kSessionStampX, kSessionStampY, {n, static_cast<uint64_t>(micros)});
}

int hostMain(const ShapedLink& link, const LinkSessionOptions& o, int ctl, int sig) {
  reporter rep(ctl);
  if (base::Error err = link.EnterHost()) return rep.fail("host namespace", err);
  auto client = x11::BarcodeClient::Open(0, 0, kScreenW, kScreenH, 0x3A6EA5);
  if (!client) return rep.fail("drawing client", client.error());
  drawDesktop(**client);
  if (base::Error err = (*client)->Flush()) return rep.fail("draw", err);

  signalLine sl(sig);
  mp::HostOptions ho;
  ho.Loopback = false;
  ho.FollowEstimate = true;
  ho.Congestion = o.Congestion;
  ho.MaxBitrate = 0;
  ho.BitrateBps = 1'500'000;
  ho.OnCandidate = [&sl](const webrtc::Candidate& c) { sl.send("cand", encodeCandidate(c)); };
  auto host = mp::HostEnd::New(ho);
  if (!host) return rep.fail("host", host.error());
  const base::Context bg = base::Context::Background();
  auto offer = (*host)->Offer(bg);
  if (!offer) return rep.fail("offer", offer.error());
  sl.send("offer", *offer);
  (*host)->ReleaseCandidates();

  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  base::Error answerErr;
  std::atomic<bool> drawing{false}, stop{false};
  base::TaskGroup tasks;
  mp::HostEnd* h = host->get();
  tasks.Go([&](const base::Context&) -> base::Error {
    while (auto m = sl.next()) {
      if (m->first == "answer") {
        base::Error err = h->SetAnswer(m->second);
        std::lock_guard l(mu);
        answered = true;
        answerErr = err;
        cv.notify_all();
      } else if (m->first == "cand") {
        if (auto c = decodeCandidate(m->second)) {
          base::IgnoreError(h->AddCandidate(*c),
                            "a candidate the host refuses leaves the others to connect");
        }
      }
    }
    std::lock_guard l(mu);
    answered = true;
    cv.notify_all();
    return base::Error();
  });
  tasks.Go([&](const base::Context&) -> base::Error {
    sockReader in(ctl);
    while (auto l = in.line()) {
      if (*l == "draw") drawing = true;
      if (*l == "stop") break;
    }
    stop = true;
    return base::Error();
  });
  int code = 0;
  {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(60), [&] { return answered || stop.load(); });
    if (!answered) {
      code = rep.fail("answer", base::Error::New("no answer from the viewer"));
    } else if (answerErr) {
      code = rep.fail("answer", answerErr);
    }
  }
  if (code == 0) {
    if (base::Error err = h->Connect(bg)) code = rep.fail("connect", err);
  }
  if (code == 0) {
    tasks.Go([&rep, h](const base::Context& c) -> base::Error {
      base::Clock& clock = base::SystemClock();
      while (!clock.Sleep(c, kEstimateEvery)) {
        auto est = h->Estimator();
        if (!est) continue;
        const pipeline::Metrics m = h->Metrics();
        rep.line(base::Sprintf("E %d %d %d %d %d", nsOf(clock.Monotonic()), est->TargetBitrate(),
                               m.TargetBitrate, est->FeedbackReports(),
                               static_cast<int64_t>(m.ActualBitrate)));
      }
      return base::Error();
    });
    uint32_t n = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop.load()) {
      if (!drawing.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        next = std::chrono::steady_clock::now();
        continue;
      }
      std::this_thread::sleep_until(next);
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFramePeriod);
      drawAnimationFrame(**client, ++n);
      if (base::Error err = (*client)->Flush()) {
        code = rep.fail("draw", err);
        break;
      }
    }
  }
  // Whatever ended the run, the reader tasks end with the sockets.
  base::Error stopErr = h->Stop();
  if (stopErr && code == 0) code = rep.fail("host stop", stopErr);
  shutdown(sig, SHUT_RDWR);
  shutdown(ctl, SHUT_RD);
  tasks.Cancel();
  base::IgnoreError(tasks.Wait(), "the tasks report through the socket");
  return code;
}

int viewerMain(const ShapedLink& link, const LinkSessionOptions& o, int ctl, int sig) {
  reporter rep(ctl);
  if (base::Error err = link.EnterViewer()) return rep.fail("viewer namespace", err);
  signalLine sl(sig);
  uint32_t last = 0;
  mp::ViewerOptions vo;
  vo.Loopback = false;
  vo.ReceiveLatency = o.ReceiveLatency;
  vo.OnCandidate = [&sl](const webrtc::Candidate& c) { sl.send("cand", encodeCandidate(c)); };
  vo.OnPicture = [&](const webrtc::DecodedPicture& pic, base::Duration at) {
    int64_t latency = -1;
    if (auto s = mp::ReadStampOnScreen(pic, kSessionStampX, kSessionStampY, kScreenW, kScreenH);
        s && s->frame != last) {
      last = s->frame;
      if (s->frame != 0) latency = nsOf(at - mp::StampTime(*s, at));
    }
    rep.line(base::Sprintf("P %d %d", nsOf(at), latency));
  };
  auto viewer = mp::ViewerEnd::New(vo);
  if (!viewer) return rep.fail("viewer", viewer.error());
  mp::ViewerEnd* v = viewer->get();
  std::atomic<int> code{0};
  base::TaskGroup tasks;
  tasks.Go([&](const base::Context& c) -> base::Error {
    while (auto m = sl.next()) {
      if (m->first == "offer") {
        auto answer = v->Answer(c, m->second);
        if (!answer) {
          code = rep.fail("answer", answer.error());
          break;
        }
        sl.send("answer", *answer);
        v->ReleaseCandidates();
      } else if (m->first == "cand") {
        if (auto cand = decodeCandidate(m->second)) {
          base::IgnoreError(v->AddCandidate(*cand),
                            "a candidate the viewer cannot use leaves the others to connect");
        }
      }
    }
    return base::Error();
  });
  sockReader in(ctl);
  while (auto l = in.line()) {
    if (*l == "stop") break;
  }
  base::Error err = v->Stop();
  if (err && code == 0) code = rep.fail("viewer stop", err);
  shutdown(sig, SHUT_RDWR);
  tasks.Cancel();
  base::IgnoreError(tasks.Wait(), "the tasks report through the socket");
  return code;
}

// Starts fn in a child process; the child ends when this process does.
pid_t startChild(const std::vector<int>& keep, const std::vector<int>& close_,
                 const std::function<int()>& fn) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The starting process decides when the run ends, also on an interrupt.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_DFL);
  for (int fd : close_) close(fd);
  (void)keep;
  std::fflush(nullptr);
  _exit(fn());
}

}  // namespace

// Not through base::SystemClock: the starting process must not make it, since its timer thread
// would not follow the next fork into a child that then waits on it for ever. Its monotonic
// time is the steady clock's, which this reads.
int64_t MonotonicNs() { return nsOf(std::chrono::steady_clock::now().time_since_epoch()); }

base::Result<std::unique_ptr<LinkSession>> LinkSession::Start(const ShapedLink& link,
                                                              const LinkSessionOptions& opts) {
  int sig[2], hostCtl[2], viewerCtl[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sig) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hostCtl) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, viewerCtl) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "socketpair"));
  }
  std::unique_ptr<LinkSession> s(new LinkSession());
  std::fflush(nullptr);
  s->host_.pid = startChild({sig[0], hostCtl[1]}, {sig[1], hostCtl[0], viewerCtl[0], viewerCtl[1]},
                            [&] { return hostMain(link, opts, hostCtl[1], sig[0]); });
  s->viewer_.pid =
      startChild({sig[1], viewerCtl[1]}, {sig[0], hostCtl[0], hostCtl[1], viewerCtl[0]},
                 [&] { return viewerMain(link, opts, viewerCtl[1], sig[1]); });
  close(sig[0]);
  close(sig[1]);
  close(hostCtl[1]);
  close(viewerCtl[1]);
  s->host_.fd = hostCtl[0];
  s->viewer_.fd = viewerCtl[0];
  if (s->host_.pid < 0 || s->viewer_.pid < 0) {
    return base::Fail(base::Error::FromErrno(errno, "fork"));
  }
  const int64_t until = MonotonicNs() + nsOf(opts.ConnectWait);
  if (base::Error err = s->Pump(until, [](const LinkRecord& r) { return !r.Pictures.empty(); })) {
    return base::Fail(err);
  }
  if (s->rec_.Pictures.empty()) {
    return base::Fail(base::Errorf("linksession: no picture within %v", opts.ConnectWait));
  }
  return s;
}

LinkSession::~LinkSession() {
  base::IgnoreError(Stop(), "destroyed without Stop: no one asks for the cause");
}

base::Error LinkSession::Draw() {
  rec_.DrawStart = MonotonicNs();
  if (!writeAll(host_.fd, "draw\n")) return base::Error::New("linksession: the host is gone");
  return base::Error();
}

base::Error LinkSession::take(child& c, const char* who) {
  char b[65536];
  const ssize_t n = recv(c.fd, b, sizeof b, MSG_DONTWAIT);
  if (n < 0)
    return (errno == EAGAIN || errno == EINTR) ? base::Error() : base::Error::FromErrno(errno, who);
  if (n == 0) {
    c.eof = true;
    if (!stopped_ && !failed_) failed_ = base::Errorf("linksession: the %s ended", who);
    return failed_;
  }
  c.buf.append(b, static_cast<size_t>(n));
  size_t nl;
  while ((nl = c.buf.find('\n')) != std::string::npos) {
    const std::string l = c.buf.substr(0, nl);
    c.buf.erase(0, nl + 1);
    if (l.rfind("P ", 0) == 0) {
      LinkRecord::Picture p;
      if (std::sscanf(l.c_str(), "P %ld %ld", &p.At, &p.Latency) == 2) rec_.Pictures.push_back(p);
    } else if (l.rfind("E ", 0) == 0) {
      LinkRecord::Estimate e;
      if (std::sscanf(l.c_str(), "E %ld %ld %ld %ld %ld", &e.At, &e.Bps, &e.EncoderBps, &e.Reports,
                      &e.SentBps) == 5) {
        rec_.Estimates.push_back(e);
      }
    } else if (l.rfind("X ", 0) == 0) {
      if (!failed_) failed_ = base::Errorf("linksession: %s: %s", who, l.substr(2));
    }
  }
  return failed_;
}

base::Error LinkSession::Pump(int64_t untilNs, const std::function<bool(const LinkRecord&)>& done) {
  for (;;) {
    if (failed_) return failed_;
    if (done && done(rec_)) return base::Error();
    const int64_t now = MonotonicNs();
    if (now >= untilNs) return base::Error();
    pollfd p[2] = {{host_.eof ? -1 : host_.fd, POLLIN, 0},
                   {viewer_.eof ? -1 : viewer_.fd, POLLIN, 0}};
    const int wait = static_cast<int>(std::min<int64_t>((untilNs - now) / 1'000'000 + 1, 100));
    const int n = poll(p, 2, wait);
    if (n < 0) {
      if (errno == EINTR) return base::Error::New("linksession: interrupted");
      return base::Error::FromErrno(errno, "poll");
    }
    if (p[0].revents) {
      if (base::Error err = take(host_, "host")) return err;
    }
    if (p[1].revents) {
      if (base::Error err = take(viewer_, "viewer")) return err;
    }
  }
}

base::Error LinkSession::Stop() {
  if (stopped_) return failed_;
  stopped_ = true;
  for (child* c : {&host_, &viewer_}) {
    if (c->fd >= 0) writeAll(c->fd, "stop\n");
  }
  const int64_t until = MonotonicNs() + nsOf(kStopWait);
  for (child* c : {&host_, &viewer_}) {
    if (c->pid <= 0) continue;
    int status = 0;
    for (;;) {
      // Reports written while stopping (a failure to stop) are still read.
      if (c->fd >= 0 && !c->eof)
        base::IgnoreError(take(*c, c == &host_ ? "host" : "viewer"), "kept in failed_");
      const pid_t r = waitpid(c->pid, &status, WNOHANG);
      if (r == c->pid) break;
      if (r < 0 && errno != EINTR) break;
      if (MonotonicNs() >= until) {
        kill(c->pid, SIGKILL);
        while (waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!failed_)
          failed_ =
              base::Errorf("linksession: the %s did not stop", c == &host_ ? "host" : "viewer");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!failed_ && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      failed_ = base::Errorf("linksession: the %s ended with status %d",
                             c == &host_ ? "host" : "viewer", status);
    }
    c->pid = -1;
  }
  for (child* c : {&host_, &viewer_}) {
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
  }
  return failed_;
}

}  // namespace kestrova::testing
