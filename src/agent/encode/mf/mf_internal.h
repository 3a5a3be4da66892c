// The layer beneath the encoder: platform status checks, the worker thread every encoder owns,
// hardware enumeration, and the session (one activated, configured and streaming transform with
// its event pump) from opening to teardown. Exposed for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent/encode/encode.h"
#include "agent/encode/mf/mf.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/task.h"
#include "platform/mft/mft.h"

namespace kestrova::mf::internal {

inline constexpr size_t kMaxCandidates = 64;
inline constexpr size_t kEventQueue = 64;
inline constexpr base::Duration kTeardownWait = base::seconds(3);
inline constexpr base::Duration kDefaultOutputTimeout = base::seconds(2);
inline constexpr uint32_t kGOPSize = 0x40000000;
inline constexpr uint32_t kMaxSample = 0x4000000;         // 64 MiB
inline constexpr uint32_t kDefaultOutputSize = 0x400000;  // 4 MiB

// A failed platform call: "mf: %s: HRESULT 0x%08X".
struct ComError {
  std::string op;
  mft::HRESULT hr = 0;
};
base::Error NewComError(std::string op, mft::HRESULT hr);
// Null for a successful status (any non-negative one), else a ComError.
base::Error Check(mft::HRESULT hr, std::string_view op);

// What every part of an encoder shares: the platform, the clock and the options.
struct Env {
  mft::Platform* platform = nullptr;
  base::Clock* clock = nullptr;
  Options opt;
  void logf(const std::string& line) const;
};
std::shared_ptr<Env> NewEnv(Options opt);

// The per-thread runtime set-up: "mf: thread is already a single-threaded apartment: %w" or
// "mf: CoInitializeEx: %w" on failure.
base::Error ComInit(mft::Platform& p);

// One dedicated thread running jobs one at a time in arrival order. A job's exception becomes
// "mf: panic on the COM thread: %v" and the thread goes on serving.
class Thread {
 public:
  // Binds the startup procedures, starts the thread, sets up its runtime and waits for the
  // result; on failure the thread has ended.
  static base::Result<std::unique_ptr<Thread>> Start(mft::Platform& p);
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs job on the thread and returns its error. After Stop: base::ErrQueueClosed.
  base::Error Run(std::function<base::Error()> job);
  // Closes the job queue and waits for the thread to shut the runtime down and end.
  void Stop();

 private:
  struct Job {
    std::function<base::Error()> fn;
    std::shared_ptr<base::Queue<base::Error>> reply;
  };
  explicit Thread(mft::Platform& p) : p_(&p), jobs_(1) {}

  mft::Platform* p_;
  base::Queue<Job> jobs_;
  base::TaskGroup group_;
  bool stopped_ = false;
};

struct Event {
  uint32_t typ = 0;
  mft::HRESULT status = 0;
  base::Error err;  // the pump's last word
};

// One activated transform. Every field is used on the encoder's worker thread only, except
// name (fixed after creation) and what the pump shares (the generator, evCh, pumpDone).
struct Session {
  std::shared_ptr<Env> env;
  std::string name;
  mft::ActivatePtr act;
  mft::TransformPtr mft;
  mft::CodecAPIPtr codec;
  mft::EventGeneratorPtr events;
  mft::ShutdownerPtr shut;
  uint32_t inID = 0;
  uint32_t outID = 0;
  bool providesSamples = false;
  uint32_t outSize = 0;
  std::shared_ptr<base::Queue<Event>> evCh;
  std::shared_ptr<base::Queue<bool>> pumpDone;  // closed when the pump ends
  std::unique_ptr<base::TaskGroup> pump;
  base::Error pumpErr;
  int needInput = 0;
  base::Duration start{0};  // monotonic
  int64_t duration = 0;     // 100-ns units
  bool qpSupported = false;

  ~Session();
  // Sets MinQP and MaxQP (clamped to 0..51, min lowered to max).
  base::Error setQP(int64_t min, int64_t max);
  // ProcessMessage(msg, 0).
  base::Error message(uint32_t msg);
  // One frame through the transform, waiting at most timeout in all for its output.
  base::Result<std::vector<uint8_t>> encode(std::span<const uint8_t> frame, base::Duration timeout);
  // Sends one codec setting; the label names it in the error.
  base::Error set(mft::Prop p, const mft::Variant& v);
};

// The hardware encoders, at most 64 (the rest are released at once).
base::Result<std::vector<mft::ActivatePtr>> enumHardware(Env& env);
// Opens the first candidate that works, the one named preferred first.
base::Result<std::unique_ptr<Session>> openSession(const std::shared_ptr<Env>& env,
                                                   const encode::EncoderConfig& cfg,
                                                   const std::string& preferred);
base::Result<std::unique_ptr<Session>> newSession(const std::shared_ptr<Env>& env,
                                                  mft::ActivatePtr act, std::string name,
                                                  const encode::EncoderConfig& cfg);
// Shuts the transform down, waits at most 3 s for the pump, then releases everything. When the
// pump does not end in time nothing is released: the session is kept, deliberately leaked, in
// a process-wide list (the pump may still be using the event generator).
void close(std::unique_ptr<Session> s);
// How many sessions were abandoned so far.
size_t Abandoned();
// Tests only: joins and releases the abandoned sessions whose pump has ended since.
void ReapAbandoned();

// The frame rate as numerator and denominator: 30 → 30/1, 29.97 → 29970/1000.
std::pair<uint32_t, uint32_t> fpsRatio(double fps);
// The H.264 level (ten times the level) a configuration asks for.
base::Result<int64_t> levelFor(const encode::EncoderConfig& cfg);

// Makes every IDR self-contained: caches each SPS (marking a Baseline one as Constrained
// Baseline in place) and PPS, and puts the cached ones in front of an IDR that lacks them.
base::Result<std::vector<uint8_t>> Fix(ParamCache& c, std::vector<uint8_t> unit);

}  // namespace kestrova::mf::internal
