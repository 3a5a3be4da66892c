#include "testing/shapedlink.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "base/format.h"

extern char** environ;

namespace kestrova::testing {
namespace {

constexpr char kPrefix[] = "kvl";
constexpr char kNetnsDir[] = "/run/netns";
// Interfaces: the host's and the viewer's ends, and the middle's towards each of them.
constexpr char kHostIf[] = "kvh";
constexpr char kViewerIf[] = "kvv";
constexpr char kMiddleHostIf[] = "kvmh";
constexpr char kMiddleViewerIf[] = "kvmv";
constexpr int64_t kFrameBytes = 1514;
// The offload header (the kernel's virtio_net_hdr) before each frame on the packet sockets.
constexpr size_t kOffloadHeader = 10;

base::Error runCapturing(const std::string& tool, const std::vector<std::string>& args,
                         std::string* out);

// Texts of the tools' failures that mean the machine cannot do it, not that we asked wrongly.
bool cannotHere(const std::string& text) {
  for (const char* s : {"Operation not permitted", "Permission denied", "not supported",
                        "Specified qdisc kind is unknown", "Unknown device type",
                        "Cannot create namespace", "No such file or directory"}) {
    if (text.find(s) != std::string::npos) return true;
  }
  return false;
}

base::Error unavailableIf(base::Error err) {
  if (err && cannotHere(err.Text())) return base::Errorf("%w: %w", ErrLinkUnavailable, err);
  return err;
}

base::Error enterNamespace(const std::string& name) {
  const std::string path = std::string(kNetnsDir) + "/" + name;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::FromErrno(errno, "open " + path);
  const int rc = setns(fd, CLONE_NEWNET);
  const int saved = errno;
  close(fd);
  if (rc != 0) return base::Error::FromErrno(saved, "setns " + name);
  return base::Error();
}

int64_t monoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int packetSocket(const char* ifname) {
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return -1;
  const int one = 1;
  // What the forwarder itself sends out must not come back in. Frames carry their offload
  // header (a sender's checksum left to be filled in, a segmentation still to be done), so
  // that sending them on does what the first interface would have done.
  if (setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0 ||
      setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) != 0) {
    close(fd);
    return -1;
  }
  const int buf = 4 << 20;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  sockaddr_ll sa{};
  sa.sll_family = AF_PACKET;
  sa.sll_protocol = htons(ETH_P_ALL);
  sa.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
  if (sa.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct heldFrame {
  int64_t due;
  std::vector<uint8_t> bytes;
};

// The forwarder's loop, in the middle namespace; never returns.
[[noreturn]] void forward(const LinkShape& shape) {
  const int fds[2] = {packetSocket(kMiddleHostIf), packetSocket(kMiddleViewerIf)};
  if (fds[0] < 0 || fds[1] < 0) _exit(3);
  const int64_t delay = std::chrono::duration_cast<std::chrono::nanoseconds>(shape.RTT).count() / 2;
  LossDice dice[2] = {LossDice(shape.Seed, shape.Loss), LossDice(shape.Seed + 1, shape.Loss)};
  // One queue per direction: from fds[i] to fds[1 - i]. The delay is the same for every frame
  // of a direction, so each queue is in order of its due times.
  std::deque<heldFrame> queue[2];
  std::vector<uint8_t> buf(1 << 16);
  const pid_t parent = getppid();
  for (;;) {
    if (getppid() != parent) _exit(0);
    int64_t now = monoNs();
    for (int i = 0; i < 2; ++i) {
      while (!queue[i].empty() && queue[i].front().due <= now) {
        // A full queue of the filter drops the frame, as a link's buffer would.
        (void)send(fds[1 - i], queue[i].front().bytes.data(), queue[i].front().bytes.size(),
                   MSG_DONTWAIT);
        queue[i].pop_front();
      }
    }
    int timeoutMs = 200;
    for (int i = 0; i < 2; ++i) {
      if (queue[i].empty()) continue;
      const int64_t wait = (queue[i].front().due - now + 999'999) / 1'000'000;
      timeoutMs = std::min<int>(timeoutMs, static_cast<int>(std::max<int64_t>(wait, 0)));
    }
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (poll(p, 2, timeoutMs) < 0 && errno != EINTR) _exit(4);
    now = monoNs();
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      for (;;) {
        const ssize_t n = recv(fds[i], buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        // Only IP frames are lost: address resolution happens beside a real path, not across
        // it, and a lost request would stall the link for a second.
        constexpr size_t kType = kOffloadHeader + 12;
        const bool ip = static_cast<size_t>(n) >= kType + 2 &&
                        ((buf[kType] == 0x08 && buf[kType + 1] == 0x00) ||
                         (buf[kType] == 0x86 && buf[kType + 1] == 0xDD));
        if (ip && dice[i].Drop()) continue;
        queue[i].push_back({now + delay, std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
      }
    }
  }
}

// Waits (up to 10 s) until the interface's operational state is up.
base::Error awaitCarrier(const std::string& ns, const char* dev) {
  for (int i = 0; i < 500; ++i) {
    std::string out;
    if (base::Error err = runCapturing("ip", {"-n", ns, "-o", "link", "show", dev}, &out)) {
      return err;
    }
    if (out.find("state UP") != std::string::npos) return base::Error();
    usleep(20'000);
  }
  return base::Errorf("%s in %s: no carrier", dev, ns);
}

std::string shapeRate(int64_t bps) { return std::to_string(bps) + "bit"; }

}  // namespace

bool LossDice::Drop() {
  if (loss_ <= 0) return false;
  // xorshift64*: enough for a drop pattern that the seed repeats.
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
  const uint64_t r = state_ * 0x2545F4914F6CDD1DULL;
  return static_cast<double>(r >> 11) * 0x1.0p-53 < loss_;
}

base::Error RunTool(const std::string& tool, const std::vector<std::string>& args) {
  return runCapturing(tool, args, nullptr);
}

namespace {

base::Error runCapturing(const std::string& tool, const std::vector<std::string>& args,
                         std::string* out) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Standard error, and standard output when asked for, on one pipe.
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out) {
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(errPipe[1]);
  std::string what;
  if (rc == 0) {
    char b[512];
    ssize_t n;
    while ((n = read(errPipe[0], b, sizeof b)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0 && what.size() < 4096) what.append(b, static_cast<size_t>(n));
    }
  }
  close(errPipe[0]);
  std::string line = tool;
  for (const auto& a : args) line += " " + a;
  if (rc != 0) return base::Errorf("%s: %w", line, base::Error::FromErrno(rc, "spawn"));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Error::FromErrno(errno, "waitpid");
  }
  if (out) *out = what;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::Error();
  while (!what.empty() && (what.back() == '\n' || what.back() == '\r')) what.pop_back();
  return base::Errorf("%s: exit status %d: %s", line, WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                      what);
}

}  // namespace

base::Error SweepStaleLinks() {
  DIR* d = opendir(kNetnsDir);
  if (!d) return base::Error();  // no named namespace at all
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind(kPrefix, 0) != 0 || name.size() < sizeof kPrefix + 1) continue;
    const std::string digits = name.substr(sizeof kPrefix - 1, name.size() - sizeof kPrefix);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ::isdigit)) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;  // its run is still going
    stale.push_back(name);
  }
  closedir(d);
  base::Error first;
  for (const auto& name : stale) {
    base::Error err = RunTool("ip", {"netns", "del", name});
    if (err && !first) first = err;
  }
  return first;
}

base::Result<std::unique_ptr<ShapedLink>> ShapedLink::Make(const LinkShape& shape) {
  if (shape.RateBps <= 0 || shape.RTT < base::Duration{0} || shape.Loss < 0 || shape.Loss >= 1) {
    return base::Fail(base::Error::New("shapedlink: invalid shape"));
  }
  if (base::Error err = SweepStaleLinks()) {
    return base::Fail(base::Errorf("shapedlink: sweep: %w", unavailableIf(err)));
  }
  std::unique_ptr<ShapedLink> l(new ShapedLink());
  l->shape_ = shape;
  const std::string base = kPrefix + std::to_string(getpid());
  l->host_ = base + "h";
  l->middle_ = base + "m";
  l->viewer_ = base + "v";
  if (base::Error err = l->make()) {
    base::IgnoreError(l->Remove(), "the failure to make it is what the caller needs to see");
    return base::Fail(base::Errorf("shapedlink: %w", err));
  }
  return l;
}

base::Error ShapedLink::make() {
  for (const std::string* ns : {&host_, &middle_, &viewer_}) {
    if (base::Error err = unavailableIf(RunTool("ip", {"netns", "add", *ns}))) return err;
    ++made_;
  }
  if (base::Error err =
          unavailableIf(RunTool("ip", {"-n", host_, "link", "add", kHostIf, "type", "veth", "peer",
                                       "name", kMiddleHostIf, "netns", middle_}))) {
    return err;
  }
  if (base::Error err =
          unavailableIf(RunTool("ip", {"-n", viewer_, "link", "add", kViewerIf, "type", "veth",
                                       "peer", "name", kMiddleViewerIf, "netns", middle_}))) {
    return err;
  }
  const std::vector<std::vector<std::string>> steps = {
      // The middle has no address of its own: it only carries frames.
      {"-n", middle_, "link", "set", kMiddleHostIf, "addrgenmode", "none", "up"},
      {"-n", middle_, "link", "set", kMiddleViewerIf, "addrgenmode", "none", "up"},
      {"-n", host_, "addr", "add", std::string(kHostAddress) + "/24", "dev", kHostIf},
      {"-n", host_, "link", "set", kHostIf, "up"},
      {"-n", viewer_, "addr", "add", std::string(kViewerAddress) + "/24", "dev", kViewerIf},
      {"-n", viewer_, "link", "set", kViewerIf, "up"},
  };
  for (const auto& s : steps) {
    if (base::Error err = RunTool("ip", s)) return err;
  }
  if (base::Error err = unavailableIf(shape("add", shape_.RateBps))) return err;
  // A veth end reports its carrier a moment after both ends are up; until then a peer would
  // find no interface to gather candidates on.
  for (const auto& [ns, dev] : {std::pair{host_, kHostIf}, std::pair{viewer_, kViewerIf}}) {
    if (base::Error err = awaitCarrier(ns, dev)) return err;
  }

  const pid_t pid = fork();
  if (pid < 0) return base::Error::FromErrno(errno, "fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGINT, SIG_IGN);
    if (enterNamespace(middle_)) _exit(2);
    forward(shape_);
  }
  forwarder_ = pid;
  return base::Error();
}

base::Error ShapedLink::shape(const char* verb, int64_t bps) {
  const int64_t bytesPerSec = std::max<int64_t>(bps / 8, 1);
  const double queueSec = std::chrono::duration<double>(shape_.Queue).count();
  const int64_t limit =
      std::max<int64_t>(2 * kFrameBytes, static_cast<int64_t>(bytesPerSec * queueSec));
  // Ten milliseconds of the rate in one go, never less than two frames.
  const int64_t burst = std::max<int64_t>(2 * kFrameBytes, bytesPerSec / 100);
  for (const char* dev : {kMiddleViewerIf, kMiddleHostIf}) {
    if (base::Error err = RunTool(
            "tc", {"-n", middle_, "qdisc", verb, "dev", dev, "root", "tbf", "rate", shapeRate(bps),
                   "burst", std::to_string(burst), "limit", std::to_string(limit)})) {
      return err;
    }
  }
  return base::Error();
}

base::Error ShapedLink::SetRate(int64_t bps) {
  if (bps <= 0) return base::Error::New("shapedlink: invalid rate");
  if (base::Error err = shape("change", bps)) return err;
  shape_.RateBps = bps;
  return base::Error();
}

base::Error ShapedLink::EnterHost() const { return enterNamespace(host_); }
base::Error ShapedLink::EnterViewer() const { return enterNamespace(viewer_); }

base::Error ShapedLink::Remove() {
  if (removed_) return base::Error();
  removed_ = true;
  if (forwarder_ > 0) {
    kill(forwarder_, SIGKILL);
    while (waitpid(forwarder_, nullptr, 0) < 0 && errno == EINTR) {
    }
    forwarder_ = -1;
  }
  base::Error first;
  const std::string* names[] = {&host_, &middle_, &viewer_};
  for (int i = 0; i < made_; ++i) {
    base::Error err = RunTool("ip", {"netns", "del", *names[i]});
    if (err && !first) first = err;
  }
  made_ = 0;
  return first;
}

ShapedLink::~ShapedLink() {
  base::IgnoreError(Remove(), "a namespace left behind is swept by the next run");
}

}  // namespace kestrova::testing
