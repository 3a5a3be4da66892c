#include "platform/mft/memory.h"

#include <cstring>

namespace kestrova::mft {

HRESULT MemoryAttributes::GetUINT32(Key key, uint32_t* out) {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return kAttributeNotFound;
  const auto* v = std::get_if<uint32_t>(&it->second);
  if (v == nullptr) return 0xC00D36E7;  // the value has another type
  *out = *v;
  return kOK;
}

HRESULT MemoryAttributes::GetAllocatedString(Key key, std::string* out) {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return kAttributeNotFound;
  const auto* v = std::get_if<std::string>(&it->second);
  if (v == nullptr) return 0xC00D36E7;
  *out = *v;
  return kOK;
}

HRESULT MemoryAttributes::SetUINT32(Key key, uint32_t v) {
  std::lock_guard lock(mu_);
  values_[key] = v;
  return kOK;
}

HRESULT MemoryAttributes::SetUINT64(Key key, uint64_t v) {
  std::lock_guard lock(mu_);
  values_[key] = v;
  return kOK;
}

HRESULT MemoryAttributes::SetGUID(Key key, Guid v) {
  std::lock_guard lock(mu_);
  values_[key] = v;
  return kOK;
}

std::optional<MemoryAttributes::Value> MemoryAttributes::Get(Key key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

HRESULT MemoryBuffer::Lock(uint8_t** data, uint32_t* max, uint32_t* current) {
  std::lock_guard lock(mu_);
  *data = bytes_.data();
  if (max != nullptr) *max = static_cast<uint32_t>(bytes_.size());
  if (current != nullptr) *current = len_;
  return kOK;
}

HRESULT MemoryBuffer::SetCurrentLength(uint32_t n) {
  std::lock_guard lock(mu_);
  if (n > bytes_.size()) return 0x80070057;  // invalid argument
  len_ = n;
  return kOK;
}

std::vector<uint8_t> MemoryBuffer::Bytes() const {
  std::lock_guard lock(mu_);
  return {bytes_.begin(), bytes_.begin() + len_};
}

HRESULT MemorySample::AddBuffer(MediaBufferPtr b) {
  std::lock_guard lock(mu_);
  buffers_.push_back(std::move(b));
  return kOK;
}

HRESULT MemorySample::SetSampleTime(int64_t t) {
  std::lock_guard lock(mu_);
  time_ = t;
  return kOK;
}

HRESULT MemorySample::SetSampleDuration(int64_t d) {
  std::lock_guard lock(mu_);
  duration_ = d;
  return kOK;
}

int64_t MemorySample::time() const {
  std::lock_guard lock(mu_);
  return time_;
}

int64_t MemorySample::duration() const {
  std::lock_guard lock(mu_);
  return duration_;
}

std::vector<uint8_t> MemorySample::Bytes() const {
  std::vector<MediaBufferPtr> bufs;
  {
    std::lock_guard lock(mu_);
    bufs = buffers_;
  }
  std::vector<uint8_t> out;
  for (const auto& b : bufs) {
    uint8_t* data = nullptr;
    uint32_t cur = 0;
    if (Failed(b->Lock(&data, nullptr, &cur))) continue;
    out.insert(out.end(), data, data + cur);
    (void)b->Unlock();  // not an error: memory buffers cannot fail to unlock
  }
  return out;
}

HRESULT MemorySample::ConvertToContiguousBuffer(MediaBufferPtr* out) {
  std::vector<MediaBufferPtr> bufs;
  {
    std::lock_guard lock(mu_);
    bufs = buffers_;
  }
  if (bufs.size() == 1) {
    *out = bufs[0];
    return kOK;
  }
  const std::vector<uint8_t> bytes = Bytes();
  auto b = std::make_shared<MemoryBuffer>(static_cast<uint32_t>(bytes.size()));
  uint8_t* data = nullptr;
  (void)b->Lock(&data, nullptr, nullptr);  // not an error: memory buffers always lock
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  // not an error: fits by construction
  (void)b->SetCurrentLength(static_cast<uint32_t>(bytes.size()));
  *out = std::move(b);
  return kOK;
}

}  // namespace kestrova::mft
