#include "platform/threadprio/threadprio.h"

#include <linux/sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestrova::threadprio {

namespace {

// The kernel's scheduling attributes (linux/sched/types.h), spelt out: the C library offers no
// wrapper for the calls that read and write them.
struct schedAttr {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;
  uint64_t deadline;
  uint64_t period;
  uint32_t utilMin;
  uint32_t utilMax;
};

bool readAttr(schedAttr& a) {
  std::memset(&a, 0, sizeof a);
  return syscall(SYS_sched_getattr, 0, &a, static_cast<unsigned>(sizeof a), 0U) == 0;
}

int threadNice() {
  errno = 0;
  const int n = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  return errno == 0 ? n : 0;
}

bool setNice(int n) { return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), n) == 0; }

// The lowest nice the process's limit allows without privileges.
int niceFloor() {
  rlimit r{};
  if (getrlimit(RLIMIT_NICE, &r) != 0) return 20;
  if (r.rlim_cur == RLIM_INFINITY) return -20;
  return 20 - static_cast<int>(std::min<rlim_t>(r.rlim_cur, 40));
}

// Sets the slice of a normal thread (0: back to the default); false when the scheduler has no
// per-thread slices or the thread is not a normal one.
bool setSlice(uint64_t ns) {
  schedAttr a{};
  if (!readAttr(a) || a.policy != SCHED_NORMAL) return false;
  a.size = sizeof a;
  a.flags = 0;
  a.nice = threadNice();
  a.runtime = ns;
  return syscall(SYS_sched_setattr, 0, &a, 0U) == 0;
}

}  // namespace

Standing Current() {
  Standing s;
  s.nice = threadNice();
  schedAttr a{};
  if (readAttr(a) && a.policy == SCHED_NORMAL) s.sliceNs = a.runtime;
  return s;
}

InteractiveScope::InteractiveScope() : before_(Current()) {
  if (before_.nice > kInteractiveNice) {
    // Privileged processes may always lower it; others as far as their limit says.
    if (!setNice(kInteractiveNice)) {
      const int floor = std::max(niceFloor(), kInteractiveNice);
      if (floor < before_.nice) setNice(floor);
    }
  }
  setSlice(kInteractiveSliceNs);
  got_ = Current();
}

InteractiveScope::~InteractiveScope() {
  // Raising a nice value back needs no privilege.
  if (got_.nice != before_.nice) setNice(before_.nice);
  if (got_.sliceNs != before_.sliceNs) setSlice(before_.sliceNs);
}

}  // namespace kestrova::threadprio
