// A shaped network link made for one run: three network namespaces, host — middle — viewer,
// joined by two veth pairs. In the middle namespace a forwarder (a child process) moves every
// Ethernet frame between its two interfaces, holding each for the one-way delay and dropping
// IP frames with a seeded probability; a token bucket filter (tc tbf) on each of the middle's two
// egresses sets the rate, its queue holding Queue's worth of it. The forwarder is a bridge:
// host and viewer share one /24 (kHostAddress, kViewerAddress), and nothing else has an address.
//
// Delay and loss come from the forwarder rather than from the kernel's network emulator, which
// not every kernel has.
//
// Names carry the process id ("kvl<pid>h", "kvl<pid>m", "kvl<pid>v"), so that runs never
// collide; Make first removes what runs whose process is gone left behind. Needs root (or
// CAP_NET_ADMIN and CAP_SYS_ADMIN) and the ip and tc tools; nothing outside the three
// namespaces is touched.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kestrova::testing {

// Namespaces, veth pairs or tbf cannot be made here.
inline const base::Error ErrLinkUnavailable = base::Error::New(
    "shapedlink: cannot make network namespaces, veth pairs or tbf here (needs root)");

inline constexpr char kHostAddress[] = "10.77.0.1";
inline constexpr char kViewerAddress[] = "10.77.0.2";

struct LinkShape {
  int64_t RateBps = 0;    // each direction
  base::Duration RTT{0};  // each direction holds half
  double Loss = 0;        // the chance a frame is dropped, each direction
  uint64_t Seed = 1;      // of the drops
  // The token bucket's queue, as time at the rate (never below two full frames).
  base::Duration Queue = base::milliseconds(250);
};

class ShapedLink {
 public:
  // Sweeps leftovers of dead runs, then makes the namespaces, the pairs, the filters and the
  // forwarder. Failures to make a namespace, a veth pair or a filter wrap ErrLinkUnavailable;
  // whatever was made is removed again.
  static base::Result<std::unique_ptr<ShapedLink>> Make(const LinkShape& shape);
  ~ShapedLink();
  ShapedLink(const ShapedLink&) = delete;
  ShapedLink& operator=(const ShapedLink&) = delete;

  // Changes the rate of both directions (tc qdisc change); the queue keeps its length in time.
  base::Error SetRate(int64_t bps);
  int64_t Rate() const { return shape_.RateBps; }

  // Moves the calling thread into the host's or the viewer's namespace. A process that is to
  // live there does it first, before it starts any thread (its threads inherit it).
  base::Error EnterHost() const;
  base::Error EnterViewer() const;

  // Stops the forwarder and deletes the namespaces, and with them the interfaces; processes
  // still inside keep theirs until they exit. Idempotent.
  base::Error Remove();

  const std::string& HostNamespace() const { return host_; }
  const std::string& MiddleNamespace() const { return middle_; }
  const std::string& ViewerNamespace() const { return viewer_; }

 private:
  ShapedLink() = default;
  base::Error make();
  base::Error shape(const char* verb, int64_t bps);

  LinkShape shape_;
  std::string host_, middle_, viewer_;
  pid_t forwarder_ = -1;
  int made_ = 0;  // namespaces made, in order host, middle, viewer
  bool removed_ = false;
};

// Deletes the namespaces of earlier runs whose process is gone.
base::Error SweepStaleLinks();

// Runs a tool (found on PATH) with args, without a shell; fails with its exit status and what it
// wrote to its standard error.
base::Error RunTool(const std::string& tool, const std::vector<std::string>& args);

// The forwarder's drop decision: a seeded generator, one per direction.
class LossDice {
 public:
  LossDice(uint64_t seed, double loss) : state_(seed ^ 0x9E3779B97F4A7C15ULL), loss_(loss) {}
  bool Drop();

 private:
  uint64_t state_;
  double loss_;
};

}  // namespace kestrova::testing
