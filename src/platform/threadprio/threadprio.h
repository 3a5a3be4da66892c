// Scheduling for the threads a person waits on (screen capture, conversion, encoding, sending):
// the standing a desktop gives its interactive work, as far as an unprivileged program may
// take it. Nothing here needs privileges, and nothing fails when a step is refused.
//
// A desktop grants that standing in one of two ways: a nice limit for the session, or a
// real-time broker on the system bus that lowers a thread's nice value on request (the way
// audio servers and compositors get theirs). A thread that may not lower its own asks the
// broker; the first refusal, or no broker at all, ends the asking for the life of the process.
#pragma once

#include <cstdint>
#include <string>

namespace kestrova::threadprio {

// The nice value interactive threads ask for: above a desktop's background work (0 and
// higher), well short of what audio servers take.
inline constexpr int kInteractiveNice = -5;
// The time slice they ask for, in nanoseconds: a thread that asks for a short slice is picked
// first when it wakes beside threads that run for long, without getting a larger share.
inline constexpr uint64_t kInteractiveSliceNs = 1'000'000;

// What a thread's scheduling is, as far as this package touches it.
struct Standing {
  int nice = 0;
  // The thread's time slice when it asked for one (0: the system's default).
  uint64_t sliceNs = 0;
};

// The calling thread's standing.
Standing Current();

inline constexpr const char* kBrokerName = "org.freedesktop.RealtimeKit1";

// Where threads ask: the broker's bus name on the bus at address (empty: the system bus), and
// the asking starts afresh. Tests point it at a bus of their own; the program never calls it.
void SetBroker(std::string address, std::string name = kBrokerName);

// While it lives, the calling thread runs with kInteractiveNice when the system allows the
// process that nice value (its nice limit) or the broker gives it, and otherwise with the
// lowest nice the limit allows that is below the thread's own, and with kInteractiveSliceNs where
// the scheduler offers per-thread slices. Its destructor gives the thread its standing back.
// Construct and destroy on the same thread.
class InteractiveScope {
 public:
  InteractiveScope();
  ~InteractiveScope();
  InteractiveScope(const InteractiveScope&) = delete;
  InteractiveScope& operator=(const InteractiveScope&) = delete;

  // The standing the thread got.
  Standing Got() const { return got_; }

 private:
  Standing before_, got_;
};

}  // namespace kestrova::threadprio
