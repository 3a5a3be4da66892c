#include "platform/threadprio/threadprio.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/task.h"
#include "platform/testbus/busobject.h"

namespace kestrova::threadprio {
namespace {

bool setThreadNice(int n) { return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), n) == 0; }

// Runs fn on a thread of its own, so nice values set there never leak into other tests.
template <typename F>
void OnOwnThread(F fn) {
  base::TaskGroup g;
  g.Go([&](const base::Context&) {
    fn();
    return base::Error{};
  });
  ASSERT_FALSE(g.Wait());
}

// From a background nice value (which needs no privilege to reach) the scope lowers it as far
// as the process may, never below the interactive value, and hands the thread its standing back.
TEST(InteractiveScope, LowersWhatItMayAndRestoresIt) {
  OnOwnThread([] {
    ASSERT_TRUE(setThreadNice(10));
    const Standing before = Current();
    ASSERT_EQ(before.nice, 10);
    // Whether this process may go below its own nice at all, and how far.
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NICE, &lim), 0);
    const bool privileged = setThreadNice(kInteractiveNice);
    ASSERT_TRUE(setThreadNice(10) || privileged);
    {
      InteractiveScope scope;
      const Standing got = scope.Got();
      EXPECT_EQ(Current().nice, got.nice);
      EXPECT_GE(got.nice, kInteractiveNice);
      if (privileged || lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= 20 - kInteractiveNice) {
        EXPECT_EQ(got.nice, kInteractiveNice);
      }
      // Where the scheduler reports slices it must have taken the short one.
      if (before.sliceNs != 0) {
        EXPECT_EQ(got.sliceNs, kInteractiveSliceNs);
      }
    }
    const Standing after = Current();
    EXPECT_EQ(after.nice, 10);
    EXPECT_EQ(after.sliceNs, before.sliceNs);
  });
}

// A thread that already runs ahead of interactive work is never pushed back.
TEST(InteractiveScope, NeverRaisesANiceBelowTheInteractiveOne) {
  OnOwnThread([] {
    if (!setThreadNice(kInteractiveNice - 5)) GTEST_SKIP() << "no right to lower the nice value";
    {
      InteractiveScope scope;
      EXPECT_EQ(scope.Got().nice, kInteractiveNice - 5);
    }
    EXPECT_EQ(Current().nice, kInteractiveNice - 5);
  });
}

}  // namespace
}  // namespace kestrova::threadprio

namespace kestrova::threadprio {
namespace {

// A real-time broker on a test bus: it lowers the nice value of the threads it is asked for
// (the test runs with the privilege to do so) or refuses as told, and records every request.
class FakeBroker {
 public:
  struct Request {
    uint64_t thread;
    int32_t nice;
  };

  explicit FakeBroker(const std::string& address)
      : obj_(address, R"xml(<node>
  <interface name="org.freedesktop.RealtimeKit1">
    <method name="MakeThreadHighPriority">
      <arg type="t" name="thread" direction="in"/>
      <arg type="i" name="priority" direction="in"/>
    </method>
  </interface>
</node>)xml",
             "/org/freedesktop/RealtimeKit1",
             [this](const std::string&, GVariant* params, GDBusMethodInvocation* inv) {
               call(params, inv);
             }) {}

  std::string Name() const { return obj_.Name(); }
  bool Ready() const { return obj_.Ready(); }
  const std::string& Failure() const { return obj_.Failure(); }
  void Refuse() {
    std::lock_guard l(mu_);
    refuse_ = true;
  }
  std::vector<Request> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void call(GVariant* params, GDBusMethodInvocation* inv) {
    guint64 thread = 0;
    gint32 nice = 0;
    g_variant_get(params, "(ti)", &thread, &nice);
    bool refuse = false;
    {
      std::lock_guard l(mu_);
      requests_.push_back({thread, nice});
      refuse = refuse_;
    }
    if (refuse || setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice) != 0) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "not granted");
      return;
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  std::mutex mu_;
  bool refuse_ = false;
  std::vector<Request> requests_;
  testbus::BusObject obj_;  // last: it calls into the members above until it is gone
};

// Takes the right to lower nice values from the calling thread only (capabilities are per
// thread), as a desktop program runs without it.
bool dropNiceRight() {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2]{};
  if (syscall(SYS_capget, &h, d) != 0) return false;
  d[CAP_SYS_NICE / 32].effective &= ~(1U << (CAP_SYS_NICE % 32));
  return syscall(SYS_capset, &h, d) == 0 && !setThreadNice(kInteractiveNice);
}

// A thread that may not lower its nice value gets the interactive one from the desktop's
// broker, and gives it back when its scope ends; once the broker refuses, or when there is
// none, threads take what the nice limit allows and no longer ask.
TEST(InteractiveScope, AThreadWithoutTheRightAsksTheBrokerUntilItRefuses) {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(addr, nullptr) << "the dbus fixture sets DBUS_SESSION_BUS_ADDRESS";
  if (!setThreadNice(0) || geteuid() != 0) GTEST_SKIP() << "the fake broker needs privileges";
  FakeBroker broker(addr);
  ASSERT_TRUE(broker.Ready()) << broker.Failure();
  SetBroker(addr, broker.Name());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NICE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 0;  // no nice limit: only the broker can lower it
  ASSERT_EQ(setrlimit(RLIMIT_NICE, &none), 0);

  struct Case {
    const char* what;
    bool refuse;
    int want;         // the nice value inside the scope
    size_t requests;  // the broker's requests so far
  };
  for (const Case& c : {Case{"granted", false, kInteractiveNice, 1},
                        Case{"granted again", false, kInteractiveNice, 2},
                        Case{"refused", true, 0, 3}, Case{"no longer asked", false, 0, 3}}) {
    SCOPED_TRACE(c.what);
    if (c.refuse) broker.Refuse();
    OnOwnThread([&] {
      ASSERT_TRUE(dropNiceRight());
      const pid_t tid = gettid();
      {
        InteractiveScope scope;
        EXPECT_EQ(scope.Got().nice, c.want);
        EXPECT_EQ(Current().nice, c.want);
      }
      EXPECT_EQ(Current().nice, 0);
      auto got = broker.Requests();
      ASSERT_EQ(got.size(), c.requests);
      if (c.requests > 0 && c.what != std::string("no longer asked")) {
        EXPECT_EQ(got.back().thread, static_cast<uint64_t>(tid));
        EXPECT_EQ(got.back().nice, kInteractiveNice);
      }
    });
  }

  // No broker on the bus, or no bus: nothing waits and the scope stands as the limit allows.
  for (const char* where : {"", "unix:path=/nonexistent/kestrova-bus"}) {
    SCOPED_TRACE(where);
    SetBroker(*where ? where : addr, *where ? kBrokerName : "org.kestrova.test.NoBroker");
    OnOwnThread([] {
      ASSERT_TRUE(dropNiceRight());
      const auto t0 = std::chrono::steady_clock::now();
      InteractiveScope scope;
      EXPECT_EQ(scope.Got().nice, 0);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    });
  }
  SetBroker("");
  ASSERT_EQ(setrlimit(RLIMIT_NICE, &saved), 0);
}

}  // namespace
}  // namespace kestrova::threadprio
