#include "platform/threadprio/threadprio.h"

#include <gio/gio.h>
#include <linux/sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/busclient/busclient.h"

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

// The broker's one method and how long a thread starting up may wait for its answer (the
// broker may first have to be started by the bus).
constexpr const char* kBrokerPath = "/org/freedesktop/RealtimeKit1";
constexpr const char* kBrokerInterface = "org.freedesktop.RealtimeKit1";
constexpr int kBrokerTimeoutMs = 500;

struct brokerState {
  std::mutex mu;
  std::string address;  // empty: the system bus
  std::string name = kBrokerName;
  busclient::ConnPtr conn;  // guarded by mu
  bool gaveUp = false;
};

// Never destroyed: a thread may still ask while the process exits.
brokerState& broker() {
  static brokerState* b = new brokerState;
  return *b;
}

// SetBroker drops the connection before it changes the address, so an empty address means the
// held connection is the process's shared one, which stays open for its other holders.
void dropConnLocked(brokerState& b) {
  if (b.conn == nullptr) return;
  if (!b.address.empty()) g_dbus_connection_close_sync(b.conn.get(), nullptr, nullptr);
  b.conn.reset();
}

// Asks the broker to give thread tid the nice value n; true when it did. One request at a time:
// they come only as interactive threads start.
bool askBroker(pid_t tid, int n) {
  brokerState& b = broker();
  std::lock_guard lock(b.mu);
  if (b.gaveUp) return false;
  GError* err = nullptr;
  if (b.conn == nullptr) {
    b.conn = busclient::Connect(b.address, &err);
    if (b.conn == nullptr) {
      g_clear_error(&err);
      b.gaveUp = true;
      return false;
    }
  }
  GVariant* r = g_dbus_connection_call_sync(
      b.conn.get(), b.name.c_str(), kBrokerPath, kBrokerInterface, "MakeThreadHighPriority",
      g_variant_new("(ti)", static_cast<guint64>(tid), static_cast<gint32>(n)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kBrokerTimeoutMs, nullptr, &err);
  if (r == nullptr) {
    // Refused, absent or slow: it will not be otherwise for the next thread.
    g_clear_error(&err);
    b.gaveUp = true;
    dropConnLocked(b);
    return false;
  }
  g_variant_unref(r);
  return true;
}

}  // namespace

void SetBroker(std::string address, std::string name) {
  brokerState& b = broker();
  std::lock_guard lock(b.mu);
  dropConnLocked(b);
  b.address = std::move(address);
  b.name = std::move(name);
  b.gaveUp = false;
}

Standing Current() {
  Standing s;
  s.nice = threadNice();
  schedAttr a{};
  if (readAttr(a) && a.policy == SCHED_NORMAL) s.sliceNs = a.runtime;
  return s;
}

InteractiveScope::InteractiveScope() : before_(Current()) {
  if (before_.nice > kInteractiveNice) {
    // Privileged processes may always lower it; others as far as their limit says, or as the
    // desktop's broker grants.
    if (!setNice(kInteractiveNice)) {
      const int floor = std::max(niceFloor(), kInteractiveNice);
      if (!askBroker(gettid(), kInteractiveNice) && floor < before_.nice) setNice(floor);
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
