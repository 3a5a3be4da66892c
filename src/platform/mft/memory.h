// Plain in-memory media types, buffers and samples: what the runtime's own creation calls give,
// for backends (the Linux default and the fake) that have no runtime of their own.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/mft/mft.h"

namespace kestrova::mft {

class MemoryAttributes : public virtual Attributes {
 public:
  using Value = std::variant<uint32_t, uint64_t, Guid, std::string>;
  HRESULT GetUINT32(Key key, uint32_t* out) override;
  HRESULT GetAllocatedString(Key key, std::string* out) override;
  HRESULT SetUINT32(Key key, uint32_t v) override;
  HRESULT SetUINT64(Key key, uint64_t v) override;
  HRESULT SetGUID(Key key, Guid v) override;
  // What was stored under key, if anything.
  std::optional<Value> Get(Key key) const;

 protected:
  mutable std::mutex mu_;
  std::map<Key, Value> values_;
};

class MemoryMediaType final : public MediaType, public MemoryAttributes {};

class MemoryBuffer final : public MediaBuffer {
 public:
  explicit MemoryBuffer(uint32_t capacity) : bytes_(capacity) {}
  HRESULT Lock(uint8_t** data, uint32_t* max, uint32_t* current) override;
  HRESULT Unlock() override { return kOK; }
  HRESULT SetCurrentLength(uint32_t n) override;
  // The current bytes.
  std::vector<uint8_t> Bytes() const;

 private:
  mutable std::mutex mu_;
  std::vector<uint8_t> bytes_;
  uint32_t len_ = 0;
};

class MemorySample final : public Sample {
 public:
  HRESULT AddBuffer(MediaBufferPtr b) override;
  HRESULT SetSampleTime(int64_t t) override;
  HRESULT SetSampleDuration(int64_t d) override;
  HRESULT ConvertToContiguousBuffer(MediaBufferPtr* out) override;
  int64_t time() const;
  int64_t duration() const;
  // All buffers' current bytes, one after another.
  std::vector<uint8_t> Bytes() const;

 private:
  mutable std::mutex mu_;
  std::vector<MediaBufferPtr> buffers_;
  int64_t time_ = 0;
  int64_t duration_ = 0;
};

}  // namespace kestrova::mft
