// Scriptable injectors for tests: every call is recorded as one line of text, and a call can
// be made to fail. FakeInjector has only the basic face; FakeTouchInjector also has the touch
// and system-action faces.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/input/input.h"
#include "base/error.h"
#include "base/format.h"

namespace kestrova::input {

class FakeInjector : public Injector {
 public:
  base::Error Key(uint16_t usage, bool down, bool repeat) override {
    return add(base::Sprintf("key %#04x %t %t", usage, down, repeat));
  }
  base::Error MouseButton(uint8_t button, bool down) override {
    return add(base::Sprintf("button %d %t", button, down));
  }
  base::Error MouseMove(const Monitor& monitor, uint16_t x, uint16_t y) override {
    return add(base::Sprintf("move %d %d %d", monitor.Index, x, y));
  }
  base::Error ReleaseAll() override { return add("release"); }
  base::Error Text(std::string_view text) override {
    return add(base::Sprintf("text %d", text.size()));
  }
  base::Error Wheel(int16_t dx, int16_t dy) override {
    return add(base::Sprintf("wheel %d %d", dx, dy));
  }

  // The calls so far, oldest first.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Count(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const std::string& c : calls_) n += c.starts_with(prefix) ? 1 : 0;
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Every later call whose line starts with prefix fails with err (recorded all the same).
  void FailOn(std::string prefix, base::Error err) {
    std::lock_guard lock(mu_);
    failPrefix_ = std::move(prefix);
    failErr_ = std::move(err);
  }

 protected:
  base::Error add(std::string line) {
    std::lock_guard lock(mu_);
    const bool fail = !failPrefix_.empty() && line.starts_with(failPrefix_);
    calls_.push_back(std::move(line));
    return fail ? failErr_ : base::Error();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::string failPrefix_;
  base::Error failErr_;
};

class FakeTouchInjector final : public FakeInjector,
                                public TouchInjector,
                                public SystemActionInjector {
 public:
  base::Error Touch(uint8_t action, uint8_t pointer, uint16_t x, uint16_t y) override {
    return add(base::Sprintf("touch %d %d %d %d", action, pointer, x, y));
  }
  base::Error SystemAction(uint8_t action) override {
    return add(base::Sprintf("sysaction %d", action));
  }
};

}  // namespace kestrova::input
