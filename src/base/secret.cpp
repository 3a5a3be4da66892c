#include "base/secret.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <utility>

namespace kestrova::base {

SecretBytes::SecretBytes(size_t n) : data_(n ? new uint8_t[n]() : nullptr), size_(n) {}

SecretBytes::SecretBytes(std::span<const uint8_t> bytes) : SecretBytes(bytes.size()) {
  if (size_) std::copy(bytes.begin(), bytes.end(), data_.get());
}

SecretBytes::~SecretBytes() { Clear(); }

SecretBytes::SecretBytes(SecretBytes&& o) noexcept
    : data_(std::move(o.data_)), size_(std::exchange(o.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    Clear();
    data_ = std::move(o.data_);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

void SecretBytes::Clear() {
  // explicit_bzero is never optimised away, even though the buffer is freed right after.
  if (data_) explicit_bzero(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

}  // namespace kestrova::base
