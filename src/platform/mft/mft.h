// The hardware video-encoder transform facade: the small part of the platform's media
// transform interface that the hardware H.264 encoder (agent/encode/mf) drives. Calls keep the
// shape of the platform's: each returns a 32-bit status (negative as a signed value = failed)
// and hands objects out through out-parameters. Objects are shared references; dropping the
// last reference releases the object.
//
// Backends: Linux (linux.cpp), which has no hardware transform on these machines and therefore
// enumerates none; and a scriptable fake (fake.h) that drives the encoder's tests.
//
// Threading: a Platform is used from any thread. A transform and its objects are used from one
// thread at a time (the encoder's worker), except the event generator, whose GetEvent blocks on
// a thread of its own until an event arrives or the transform is shut down.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::mft {

// A call's status.
using HRESULT = uint32_t;
inline constexpr bool Failed(HRESULT hr) { return static_cast<int32_t>(hr) < 0; }

inline constexpr HRESULT kOK = 0;
inline constexpr HRESULT kFalse = 1;
inline constexpr HRESULT kNotImpl = 0x80004001;
inline constexpr HRESULT kNoInterface = 0x80004002;
inline constexpr HRESULT kFail = 0x80004005;
inline constexpr HRESULT kChangedMode = 0x80010106;  // thread in another apartment
inline constexpr HRESULT kAttributeNotFound = 0xC00D36E6;
inline constexpr HRESULT kShutdown = 0xC00D3E85;      // object already shut down
inline constexpr HRESULT kStreamChange = 0xC00D6D61;  // output stream renegotiation
inline constexpr HRESULT kNeedMoreInput = 0xC00D6D72;

// Event types.
inline constexpr uint32_t kEventNeedInput = 601;
inline constexpr uint32_t kEventHaveOutput = 602;

// Stream messages.
inline constexpr uint32_t kMessageBeginStreaming = 0x10000000;
inline constexpr uint32_t kMessageStartOfStream = 0x10000003;

// Output stream information flags.
inline constexpr uint32_t kOutputProvidesSamples = 0x100;
inline constexpr uint32_t kOutputCanProvideSamples = 0x200;

// Startup parameters.
inline constexpr uint32_t kVersion = 0x00020070;
inline constexpr uint32_t kStartupLite = 1;

// H.264 profiles (as codec values) and the interlace mode.
inline constexpr uint32_t kProfileConstrainedBaseline = 256;
inline constexpr uint32_t kProfileBaseline = 66;
inline constexpr uint32_t kInterlaceProgressive = 2;

// Attribute keys of transforms, activation objects and media types.
enum class Key : uint32_t {
  FriendlyName,          // text
  TransformAsync,        // UINT32
  TransformAsyncUnlock,  // UINT32
  LowLatency,            // UINT32
  MajorType,             // GUID
  Subtype,               // GUID
  FrameSize,             // UINT64: width << 32 | height
  FrameRate,             // UINT64: numerator << 32 | denominator
  PixelAspectRatio,      // UINT64
  InterlaceMode,         // UINT32
  AvgBitrate,            // UINT32
  Mpeg2Profile,          // UINT32
  Mpeg2Level,            // UINT32
  DefaultStride,         // UINT32
};
std::string_view KeyName(Key k);

enum class Guid : uint32_t { MediaTypeVideo, FormatNV12, FormatH264 };

// Codec properties.
enum class Prop : uint32_t {
  LowLatencyMode,
  RateControlMode,
  MeanBitRate,
  BufferSize,
  BPictureCount,
  GOPSize,
  QualityVsSpeed,
  MinQP,
  MaxQP,
  ForceKeyFrame,
};
std::string_view PropName(Prop p);

// A property value: its type tag and its bits.
inline constexpr uint16_t kVarUI4 = 19;
inline constexpr uint16_t kVarBool = 11;
struct Variant {
  uint16_t vt = 0;
  uint64_t value = 0;
  friend bool operator==(const Variant&, const Variant&) = default;
};
inline Variant VariantUI4(uint32_t v) { return {kVarUI4, v}; }
inline Variant VariantBool(bool b) { return {kVarBool, b ? 0xFFFFu : 0u}; }

class Attributes {
 public:
  virtual ~Attributes() = default;
  virtual HRESULT GetUINT32(Key key, uint32_t* out) = 0;
  // The text (UTF-8 here; the platform converts from its own form).
  virtual HRESULT GetAllocatedString(Key key, std::string* out) = 0;
  virtual HRESULT SetUINT32(Key key, uint32_t v) = 0;
  virtual HRESULT SetUINT64(Key key, uint64_t v) = 0;
  virtual HRESULT SetGUID(Key key, Guid v) = 0;
};
using AttributesPtr = std::shared_ptr<Attributes>;

class MediaType : public virtual Attributes {};
using MediaTypePtr = std::shared_ptr<MediaType>;

class MediaBuffer {
 public:
  virtual ~MediaBuffer() = default;
  // Gives the buffer's bytes, its capacity and its current length until Unlock.
  virtual HRESULT Lock(uint8_t** data, uint32_t* max, uint32_t* current) = 0;
  virtual HRESULT Unlock() = 0;
  virtual HRESULT SetCurrentLength(uint32_t n) = 0;
};
using MediaBufferPtr = std::shared_ptr<MediaBuffer>;

class Sample {
 public:
  virtual ~Sample() = default;
  virtual HRESULT AddBuffer(MediaBufferPtr b) = 0;
  virtual HRESULT SetSampleTime(int64_t t100ns) = 0;
  virtual HRESULT SetSampleDuration(int64_t d100ns) = 0;
  virtual HRESULT ConvertToContiguousBuffer(MediaBufferPtr* out) = 0;
};
using SamplePtr = std::shared_ptr<Sample>;

class CodecAPI {
 public:
  virtual ~CodecAPI() = default;
  // kOK when supported; kFalse or a failure when not.
  virtual HRESULT IsSupported(Prop p) = 0;
  virtual HRESULT SetValue(Prop p, const Variant& v) = 0;
};
using CodecAPIPtr = std::shared_ptr<CodecAPI>;

class Event {
 public:
  virtual ~Event() = default;
  virtual HRESULT GetType(uint32_t* out) = 0;
  virtual HRESULT GetStatus(HRESULT* out) = 0;
};
using EventPtr = std::shared_ptr<Event>;

class EventGenerator {
 public:
  virtual ~EventGenerator() = default;
  // Blocks until the next event; fails once the transform has been shut down.
  virtual HRESULT GetEvent(uint32_t flags, EventPtr* out) = 0;
};
using EventGeneratorPtr = std::shared_ptr<EventGenerator>;

class Shutdowner {
 public:
  virtual ~Shutdowner() = default;
  virtual HRESULT Shutdown() = 0;
};
using ShutdownerPtr = std::shared_ptr<Shutdowner>;

struct OutputStreamInfo {
  uint32_t flags = 0;
  uint32_t size = 0;
};

// One output buffer of ProcessOutput. The transform may put its own sample and events in it.
struct OutputDataBuffer {
  uint32_t streamID = 0;
  SamplePtr sample;
  uint32_t status = 0;
  std::shared_ptr<void> events;
};

class Transform {
 public:
  virtual ~Transform() = default;
  virtual HRESULT GetAttributes(AttributesPtr* out) = 0;
  virtual HRESULT GetStreamIDs(uint32_t* in, uint32_t* out) = 0;
  // The transform's other interfaces; kNoInterface when it has none.
  virtual HRESULT QueryCodecAPI(CodecAPIPtr* out) = 0;
  virtual HRESULT QueryEventGenerator(EventGeneratorPtr* out) = 0;
  virtual HRESULT QueryShutdown(ShutdownerPtr* out) = 0;
  virtual HRESULT SetOutputType(uint32_t stream, const MediaTypePtr& t, uint32_t flags) = 0;
  virtual HRESULT SetInputType(uint32_t stream, const MediaTypePtr& t, uint32_t flags) = 0;
  virtual HRESULT GetOutputStreamInfo(uint32_t stream, OutputStreamInfo* out) = 0;
  virtual HRESULT GetOutputAvailableType(uint32_t stream, uint32_t index, MediaTypePtr* out) = 0;
  virtual HRESULT ProcessMessage(uint32_t msg, uintptr_t param) = 0;
  virtual HRESULT ProcessInput(uint32_t stream, const SamplePtr& s, uint32_t flags) = 0;
  virtual HRESULT ProcessOutput(uint32_t flags, OutputDataBuffer* buf, uint32_t* status) = 0;
};
using TransformPtr = std::shared_ptr<Transform>;

// An enumerated transform, not yet created.
class Activate : public virtual Attributes {
 public:
  virtual HRESULT ActivateObject(TransformPtr* out) = 0;
  virtual HRESULT ShutdownObject() = 0;
};
using ActivatePtr = std::shared_ptr<Activate>;

// The platform's media runtime.
class Platform {
 public:
  virtual ~Platform() = default;
  // Binds one runtime procedure by name; false with a reason when it cannot be found.
  virtual bool Bind(std::string_view procedure, std::string* why) = 0;
  // Per-thread runtime set-up (multithreaded) and its undoing; kFalse when already done.
  virtual HRESULT ThreadInit() = 0;
  virtual void ThreadUninit() = 0;
  virtual HRESULT Startup(uint32_t version, uint32_t flags) = 0;
  virtual HRESULT Shutdown() = 0;
  // Hardware encoders taking NV12 and giving H.264, sorted by the platform's preference.
  virtual HRESULT EnumHardwareH264Encoders(std::vector<ActivatePtr>* out) = 0;
  virtual HRESULT CreateMediaType(MediaTypePtr* out) = 0;
  virtual HRESULT CreateMemoryBuffer(uint32_t size, MediaBufferPtr* out) = 0;
  virtual HRESULT CreateSample(SamplePtr* out) = 0;
};

// This machine's platform: on Linux a runtime with no hardware transform to enumerate.
Platform& Default();

}  // namespace kestrova::mft
