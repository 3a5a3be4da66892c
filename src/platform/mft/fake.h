// A scriptable platform for tests: hardware transforms with chosen names, capabilities and
// refusals, event streams driven by the test or by a simple built-in encoder, hangs, and a
// record of every call the code under test made.
//
// The built-in behaviour of a streaming transform: start-of-stream asks for one input; each
// input is answered with a have-output event unless output is held; each ProcessOutput gives
// the next scripted output (or, with none scripted, a small H.264 access unit: SPS, PPS and an
// IDR slice after a forced key frame or as the first output, else one non-IDR slice) and then
// asks for the next input. A scripted failure or an empty output is followed by another
// have-output event.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/mft/mft.h"

namespace kestrova::mft {

// What one candidate transform is and refuses.
struct FakeCandidate {
  std::optional<std::string> name = "Fake H.264 Encoder";  // nullopt: the name cannot be read
  std::optional<uint32_t> async = 1;                       // nullopt: the attribute is missing
  HRESULT activate = kOK;                                  // ActivateObject's answer
  HRESULT asyncUnlock = kOK;                               // the answer to setting the async unlock
  HRESULT streamIDs = kNotImpl;
  bool codecAPI = true;  // the transform has the interface
  bool events = true;
  bool shutdown = true;
  std::map<Prop, HRESULT> refuse;  // SetValue answers for these properties
  bool minQP = true;               // IsSupported answers
  bool maxQP = true;
  std::set<uint32_t> refuseProfiles;     // SetOutputType fails for these profiles
  HRESULT inputType = kOK;               // SetInputType's answer
  std::map<uint32_t, HRESULT> messages;  // ProcessMessage answers
  OutputStreamInfo info{kOutputProvidesSamples, 0};
};

// What the code under test did with one activated transform, and its script.
struct FakeRecord {
  std::string name;
  std::vector<std::pair<Prop, Variant>> settings;    // SetValue calls in order, refused included
  std::vector<uint32_t> messages;                    // ProcessMessage calls
  std::vector<uint32_t> outputProfiles;              // profiles of SetOutputType calls
  std::vector<std::map<Key, uint64_t>> outputTypes;  // the numeric attributes of those types
  std::map<Key, uint64_t> inputType;                 // the accepted input type
  std::vector<std::vector<uint8_t>> inputs;          // bytes of each ProcessInput sample
  std::vector<int64_t> inputTimes;                   // their sample times
  std::vector<int64_t> inputDurations;
  int renegotiations = 0;   // SetOutputType calls after a stream change
  int shutdowns = 0;        // Shutdown calls on the transform
  int shutdownObjects = 0;  // ShutdownObject calls on its activation object
};

// A scripted output of ProcessOutput.
struct FakeOutput {
  HRESULT hr = kOK;
  std::vector<uint8_t> bytes;
  bool noSample = false;  // succeed without a sample
};

class FakePlatform final : public Platform {
 public:
  FakePlatform();
  ~FakePlatform() override;

  // Adds a candidate to what enumeration finds, after the ones already added.
  void AddCandidate(FakeCandidate cand);
  // Makes a runtime call fail.
  void FailBind(std::string procedure);
  void SetThreadInit(HRESULT hr);
  void SetStartup(HRESULT hr);
  void SetEnum(HRESULT hr);

  // Records of the transforms activated so far, in activation order.
  std::vector<FakeRecord> Records() const;
  // How many transforms were activated; how many activation objects (of any enumeration) and
  // transforms are still held by the code under test.
  int Activations() const;
  int LiveActivates() const;
  int LiveTransforms() const;
  int Startups() const;
  int Shutdowns() const;

  // Script for the n-th activated transform (0-based; -1 = the latest).
  void QueueOutput(int n, FakeOutput out);
  // Holds back the have-output events that inputs cause (so a frame waits for its deadline).
  void HoldOutput(int n, bool hold);
  // Queues an event for the transform's generator.
  void PushEvent(int n, uint32_t type, HRESULT status);
  // Makes the next GetEvent calls fail.
  void FailEvents(int n, HRESULT hr);
  // The event generator ignores shutdown until Unhang: the pump never ends.
  void HangPump(int n);
  void Unhang();

  bool Bind(std::string_view procedure, std::string* why) override;
  HRESULT ThreadInit() override;
  void ThreadUninit() override;
  HRESULT Startup(uint32_t version, uint32_t flags) override;
  HRESULT Shutdown() override;
  HRESULT EnumHardwareH264Encoders(std::vector<ActivatePtr>* out) override;
  HRESULT CreateMediaType(MediaTypePtr* out) override;
  HRESULT CreateMemoryBuffer(uint32_t size, MediaBufferPtr* out) override;
  HRESULT CreateSample(SamplePtr* out) override;

  struct Core;
  struct Unit;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace kestrova::mft
