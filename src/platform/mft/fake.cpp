#include "platform/mft/fake.h"

#include <cstring>

#include "platform/mft/memory.h"

namespace kestrova::mft {

namespace {
constexpr HRESULT kInvalidMediaType = 0xC00D36B4;

// SPS (Baseline, constraint byte 0x00), PPS, IDR slice; and a non-IDR slice.
const std::vector<uint8_t> kKeyUnit = {0,    0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0xda,
                                       0x01, 0, 0, 0, 1,    0x68, 0xce, 0x3c, 0x80,
                                       0,    0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x21};
const std::vector<uint8_t> kDeltaUnit = {0, 0, 0, 1, 0x41, 0x9a, 0x02, 0x10};

std::map<Key, uint64_t> numbers(const MemoryAttributes& a) {
  std::map<Key, uint64_t> out;
  for (Key k : {Key::MajorType, Key::Subtype, Key::FrameSize, Key::FrameRate, Key::PixelAspectRatio,
                Key::InterlaceMode, Key::AvgBitrate, Key::Mpeg2Profile, Key::Mpeg2Level,
                Key::DefaultStride}) {
    auto v = a.Get(k);
    if (!v) continue;
    if (const auto* u = std::get_if<uint32_t>(&*v)) out[k] = *u;
    if (const auto* u = std::get_if<uint64_t>(&*v)) out[k] = *u;
    if (const auto* g = std::get_if<Guid>(&*v)) out[k] = static_cast<uint64_t>(*g);
  }
  return out;
}
}  // namespace

struct FakePlatform::Unit {
  FakeCandidate cand;
  FakeRecord rec;
  std::deque<std::pair<uint32_t, HRESULT>> events;
  bool shut = false;
  bool hang = false;
  HRESULT failEvents = kOK;
  bool hold = false;
  bool streamChanged = false;
  bool forceKey = true;  // the first output is a key unit
  std::deque<FakeOutput> outputs;
};

struct FakePlatform::Core {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<FakeCandidate> cands;
  std::vector<std::shared_ptr<Unit>> units;
  std::vector<std::weak_ptr<Activate>> activates;
  std::vector<std::weak_ptr<Transform>> transforms;
  std::set<std::string> failBind;
  HRESULT threadInit = kOK;
  HRESULT startup = kOK;
  HRESULT enumHR = kOK;
  int startups = 0;
  int shutdowns = 0;

  Unit& unit(int n) { return *units.at(n < 0 ? units.size() - 1 : static_cast<size_t>(n)); }
  void push(Unit& u, uint32_t type, HRESULT status = kOK) {
    u.events.emplace_back(type, status);
    cv.notify_all();
  }
};

namespace {

using Core = FakePlatform::Core;
using Unit = FakePlatform::Unit;

class FakeEvent final : public Event {
 public:
  FakeEvent(uint32_t type, HRESULT status) : type_(type), status_(status) {}
  HRESULT GetType(uint32_t* out) override {
    *out = type_;
    return kOK;
  }
  HRESULT GetStatus(HRESULT* out) override {
    *out = status_;
    return kOK;
  }

 private:
  uint32_t type_;
  HRESULT status_;
};

struct Bound {
  std::shared_ptr<Core> core;
  std::shared_ptr<Unit> unit;
};

class FakeCodec final : public CodecAPI, Bound {
 public:
  explicit FakeCodec(Bound b) : Bound(std::move(b)) {}
  HRESULT IsSupported(Prop p) override {
    if (p == Prop::MinQP) return unit->cand.minQP ? kOK : kFalse;
    if (p == Prop::MaxQP) return unit->cand.maxQP ? kOK : kFalse;
    return kOK;
  }
  HRESULT SetValue(Prop p, const Variant& v) override {
    std::lock_guard lock(core->mu);
    unit->rec.settings.emplace_back(p, v);
    auto it = unit->cand.refuse.find(p);
    if (it != unit->cand.refuse.end()) return it->second;
    if (p == Prop::ForceKeyFrame) unit->forceKey = true;
    return kOK;
  }
};

class FakeEvents final : public EventGenerator, Bound {
 public:
  explicit FakeEvents(Bound b) : Bound(std::move(b)) {}
  HRESULT GetEvent(uint32_t, EventPtr* out) override {
    std::unique_lock lock(core->mu);
    core->cv.wait(lock, [&] {
      return !unit->events.empty() || unit->failEvents != kOK || (unit->shut && !unit->hang);
    });
    if (!unit->events.empty()) {
      auto [type, status] = unit->events.front();
      unit->events.pop_front();
      *out = std::make_shared<FakeEvent>(type, status);
      return kOK;
    }
    if (unit->failEvents != kOK) return unit->failEvents;
    return kShutdown;
  }
};

class FakeShutdown final : public Shutdowner, Bound {
 public:
  explicit FakeShutdown(Bound b) : Bound(std::move(b)) {}
  HRESULT Shutdown() override {
    std::lock_guard lock(core->mu);
    ++unit->rec.shutdowns;
    unit->shut = true;
    core->cv.notify_all();
    return kOK;
  }
};

class FakeTransformAttrs final : public MemoryAttributes, Bound {
 public:
  explicit FakeTransformAttrs(Bound b) : Bound(std::move(b)) {
    if (unit->cand.async) values_[Key::TransformAsync] = *unit->cand.async;
  }
  HRESULT SetUINT32(Key key, uint32_t v) override {
    if (key == Key::TransformAsyncUnlock && Failed(unit->cand.asyncUnlock)) {
      return unit->cand.asyncUnlock;
    }
    return MemoryAttributes::SetUINT32(key, v);
  }
};

class FakeTransform final : public Transform, Bound {
 public:
  explicit FakeTransform(Bound b) : Bound(std::move(b)) {}
  HRESULT GetAttributes(AttributesPtr* out) override {
    *out = std::make_shared<FakeTransformAttrs>(Bound{core, unit});
    return kOK;
  }
  HRESULT GetStreamIDs(uint32_t* in, uint32_t* out) override {
    if (Failed(unit->cand.streamIDs)) return unit->cand.streamIDs;
    *in = 7;
    *out = 9;
    return kOK;
  }
  HRESULT QueryCodecAPI(CodecAPIPtr* out) override {
    if (!unit->cand.codecAPI) return kNoInterface;
    *out = std::make_shared<FakeCodec>(Bound{core, unit});
    return kOK;
  }
  HRESULT QueryEventGenerator(EventGeneratorPtr* out) override {
    if (!unit->cand.events) return kNoInterface;
    *out = std::make_shared<FakeEvents>(Bound{core, unit});
    return kOK;
  }
  HRESULT QueryShutdown(ShutdownerPtr* out) override {
    if (!unit->cand.shutdown) return kNoInterface;
    *out = std::make_shared<FakeShutdown>(Bound{core, unit});
    return kOK;
  }
  HRESULT SetOutputType(uint32_t, const MediaTypePtr& t, uint32_t) override {
    const auto* mem = dynamic_cast<const MemoryAttributes*>(t.get());
    const auto attrs = mem ? numbers(*mem) : std::map<Key, uint64_t>{};
    std::lock_guard lock(core->mu);
    if (unit->streamChanged) {
      unit->streamChanged = false;
      ++unit->rec.renegotiations;
      return kOK;
    }
    const auto profile = attrs.count(Key::Mpeg2Profile) ? attrs.at(Key::Mpeg2Profile) : 0;
    unit->rec.outputProfiles.push_back(static_cast<uint32_t>(profile));
    unit->rec.outputTypes.push_back(attrs);
    if (unit->cand.refuseProfiles.count(static_cast<uint32_t>(profile))) return kInvalidMediaType;
    return kOK;
  }
  HRESULT SetInputType(uint32_t, const MediaTypePtr& t, uint32_t) override {
    const auto* mem = dynamic_cast<const MemoryAttributes*>(t.get());
    std::lock_guard lock(core->mu);
    if (Failed(unit->cand.inputType)) return unit->cand.inputType;
    if (mem) unit->rec.inputType = numbers(*mem);
    return kOK;
  }
  HRESULT GetOutputStreamInfo(uint32_t, OutputStreamInfo* out) override {
    *out = unit->cand.info;
    return kOK;
  }
  HRESULT GetOutputAvailableType(uint32_t, uint32_t, MediaTypePtr* out) override {
    *out = std::make_shared<MemoryMediaType>();
    return kOK;
  }
  HRESULT ProcessMessage(uint32_t msg, uintptr_t) override {
    std::lock_guard lock(core->mu);
    unit->rec.messages.push_back(msg);
    auto it = unit->cand.messages.find(msg);
    if (it != unit->cand.messages.end() && Failed(it->second)) return it->second;
    if (msg == kMessageStartOfStream) core->push(*unit, kEventNeedInput);
    return kOK;
  }
  HRESULT ProcessInput(uint32_t, const SamplePtr& s, uint32_t) override {
    auto* mem = dynamic_cast<MemorySample*>(s.get());
    std::lock_guard lock(core->mu);
    if (mem) {
      unit->rec.inputs.push_back(mem->Bytes());
      unit->rec.inputTimes.push_back(mem->time());
      unit->rec.inputDurations.push_back(mem->duration());
    }
    if (!unit->hold) core->push(*unit, kEventHaveOutput);
    return kOK;
  }
  HRESULT ProcessOutput(uint32_t, OutputDataBuffer* buf, uint32_t*) override {
    std::lock_guard lock(core->mu);
    FakeOutput out;
    if (!unit->outputs.empty()) {
      out = std::move(unit->outputs.front());
      unit->outputs.pop_front();
    } else {
      out.bytes = unit->forceKey ? kKeyUnit : kDeltaUnit;
    }
    if (Failed(out.hr)) {
      if (out.hr == kStreamChange) unit->streamChanged = true;
      core->push(*unit, kEventHaveOutput);
      return out.hr;
    }
    // An empty output leaves the picture still to come.
    if (out.bytes.empty() && !out.noSample) {
      core->push(*unit, kEventHaveOutput);
    } else {
      unit->forceKey = false;
      core->push(*unit, kEventNeedInput);
    }
    if (out.noSample) return kOK;
    if (unit->cand.info.flags & (kOutputProvidesSamples | kOutputCanProvideSamples)) {
      auto b = std::make_shared<MemoryBuffer>(static_cast<uint32_t>(out.bytes.size()));
      uint8_t* data = nullptr;
      (void)b->Lock(&data, nullptr, nullptr);  // not an error: memory buffers always lock
      if (!out.bytes.empty()) std::memcpy(data, out.bytes.data(), out.bytes.size());
      (void)b->SetCurrentLength(static_cast<uint32_t>(out.bytes.size()));  // not an error: fits
      auto s = std::make_shared<MemorySample>();
      (void)s->AddBuffer(b);  // not an error: memory samples take any buffer
      buf->sample = std::move(s);
      return kOK;
    }
    if (!buf->sample) return 0x80004003;  // a null pointer where a sample was needed
    MediaBufferPtr b;
    if (HRESULT hr = buf->sample->ConvertToContiguousBuffer(&b); Failed(hr)) return hr;
    uint8_t* data = nullptr;
    uint32_t max = 0;
    if (HRESULT hr = b->Lock(&data, &max, nullptr); Failed(hr)) return hr;
    if (out.bytes.size() > max) {
      (void)b->Unlock();  // not an error: the failure below is what counts
      return kFail;
    }
    if (!out.bytes.empty()) std::memcpy(data, out.bytes.data(), out.bytes.size());
    (void)b->Unlock();  // not an error: memory buffers cannot fail to unlock
    return b->SetCurrentLength(static_cast<uint32_t>(out.bytes.size()));
  }
};

class FakeActivate final : public Activate, public MemoryAttributes {
 public:
  FakeActivate(std::shared_ptr<Core> core, FakeCandidate cand)
      : core_(std::move(core)), cand_(std::move(cand)) {
    if (cand_.name) values_[Key::FriendlyName] = *cand_.name;
  }
  HRESULT ActivateObject(TransformPtr* out) override {
    if (Failed(cand_.activate)) return cand_.activate;
    auto u = std::make_shared<Unit>();
    u->cand = cand_;
    u->rec.name = cand_.name.value_or("");
    auto t = std::make_shared<FakeTransform>(Bound{core_, u});
    std::lock_guard lock(core_->mu);
    core_->units.push_back(u);
    core_->transforms.push_back(t);
    unit_ = u;
    *out = std::move(t);
    return kOK;
  }
  HRESULT ShutdownObject() override {
    std::lock_guard lock(core_->mu);
    if (unit_) ++unit_->rec.shutdownObjects;
    return kOK;
  }

 private:
  std::shared_ptr<Core> core_;
  FakeCandidate cand_;
  std::shared_ptr<Unit> unit_;
};

}  // namespace

FakePlatform::FakePlatform() : core_(std::make_shared<Core>()) {}

FakePlatform::~FakePlatform() { Unhang(); }

void FakePlatform::AddCandidate(FakeCandidate cand) {
  std::lock_guard lock(core_->mu);
  core_->cands.push_back(std::move(cand));
}

void FakePlatform::FailBind(std::string procedure) {
  std::lock_guard lock(core_->mu);
  core_->failBind.insert(std::move(procedure));
}

void FakePlatform::SetThreadInit(HRESULT hr) {
  std::lock_guard lock(core_->mu);
  core_->threadInit = hr;
}

void FakePlatform::SetStartup(HRESULT hr) {
  std::lock_guard lock(core_->mu);
  core_->startup = hr;
}

void FakePlatform::SetEnum(HRESULT hr) {
  std::lock_guard lock(core_->mu);
  core_->enumHR = hr;
}

std::vector<FakeRecord> FakePlatform::Records() const {
  std::lock_guard lock(core_->mu);
  std::vector<FakeRecord> out;
  for (const auto& u : core_->units) out.push_back(u->rec);
  return out;
}

int FakePlatform::Activations() const {
  std::lock_guard lock(core_->mu);
  return static_cast<int>(core_->units.size());
}

int FakePlatform::LiveActivates() const {
  std::lock_guard lock(core_->mu);
  int n = 0;
  for (const auto& w : core_->activates) n += w.expired() ? 0 : 1;
  return n;
}

int FakePlatform::LiveTransforms() const {
  std::lock_guard lock(core_->mu);
  int n = 0;
  for (const auto& w : core_->transforms) n += w.expired() ? 0 : 1;
  return n;
}

int FakePlatform::Startups() const {
  std::lock_guard lock(core_->mu);
  return core_->startups;
}

int FakePlatform::Shutdowns() const {
  std::lock_guard lock(core_->mu);
  return core_->shutdowns;
}

void FakePlatform::QueueOutput(int n, FakeOutput out) {
  std::lock_guard lock(core_->mu);
  core_->unit(n).outputs.push_back(std::move(out));
}

void FakePlatform::HoldOutput(int n, bool hold) {
  std::lock_guard lock(core_->mu);
  core_->unit(n).hold = hold;
}

void FakePlatform::PushEvent(int n, uint32_t type, HRESULT status) {
  std::lock_guard lock(core_->mu);
  core_->push(core_->unit(n), type, status);
}

void FakePlatform::FailEvents(int n, HRESULT hr) {
  std::lock_guard lock(core_->mu);
  core_->unit(n).failEvents = hr;
  core_->cv.notify_all();
}

void FakePlatform::HangPump(int n) {
  std::lock_guard lock(core_->mu);
  core_->unit(n).hang = true;
}

void FakePlatform::Unhang() {
  std::lock_guard lock(core_->mu);
  for (auto& u : core_->units) u->hang = false;
  core_->cv.notify_all();
}

bool FakePlatform::Bind(std::string_view procedure, std::string* why) {
  std::lock_guard lock(core_->mu);
  if (core_->failBind.count(std::string(procedure)) == 0) return true;
  *why = "the procedure could not be found";
  return false;
}

HRESULT FakePlatform::ThreadInit() {
  std::lock_guard lock(core_->mu);
  return core_->threadInit;
}

void FakePlatform::ThreadUninit() {}

HRESULT FakePlatform::Startup(uint32_t, uint32_t) {
  std::lock_guard lock(core_->mu);
  if (Failed(core_->startup)) return core_->startup;
  ++core_->startups;
  return kOK;
}

HRESULT FakePlatform::Shutdown() {
  std::lock_guard lock(core_->mu);
  ++core_->shutdowns;
  return kOK;
}

HRESULT FakePlatform::EnumHardwareH264Encoders(std::vector<ActivatePtr>* out) {
  std::lock_guard lock(core_->mu);
  out->clear();
  if (Failed(core_->enumHR)) return core_->enumHR;
  for (const auto& cand : core_->cands) {
    auto a = std::make_shared<FakeActivate>(core_, cand);
    core_->activates.push_back(a);
    out->push_back(std::move(a));
  }
  return kOK;
}

HRESULT FakePlatform::CreateMediaType(MediaTypePtr* out) {
  *out = std::make_shared<MemoryMediaType>();
  return kOK;
}

HRESULT FakePlatform::CreateMemoryBuffer(uint32_t size, MediaBufferPtr* out) {
  *out = std::make_shared<MemoryBuffer>(size);
  return kOK;
}

HRESULT FakePlatform::CreateSample(SamplePtr* out) {
  *out = std::make_shared<MemorySample>();
  return kOK;
}

}  // namespace kestrova::mft
