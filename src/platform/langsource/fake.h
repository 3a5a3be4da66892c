// A language source for tests: answers whatever it was given.
#pragma once

#include <mutex>
#include <utility>

#include "platform/langsource/langsource.h"

namespace kestrova::langsource {

class FakeSource final : public Source {
 public:
  FakeSource(std::optional<std::string> preferred, std::optional<uint16_t> id)
      : preferred_(std::move(preferred)), id_(id) {}

  std::optional<std::string> PreferredName() override {
    std::lock_guard lock(mu_);
    return preferred_;
  }
  std::optional<uint16_t> DefaultLanguageID() override {
    std::lock_guard lock(mu_);
    return id_;
  }

 private:
  std::mutex mu_;
  std::optional<std::string> preferred_;
  std::optional<uint16_t> id_;
};

}  // namespace kestrova::langsource
