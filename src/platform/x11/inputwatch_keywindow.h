// A focused window for tests of what input reaches the desktop: it records the keys pressed
// while it holds the input focus.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/x11/display.h"

namespace kestrova::x11 {

class KeyWindow {
 public:
  // Maps a small window on a connection of its own and gives it the input focus; returns once
  // the server has done both.
  static base::Result<std::unique_ptr<KeyWindow>> Open(const std::string& display = "");
  ~KeyWindow();
  KeyWindow(const KeyWindow&) = delete;
  KeyWindow& operator=(const KeyWindow&) = delete;

  uintptr_t id() const { return win_; }
  // Reads the key presses that have arrived until one with virtual-key code vk is among them
  // (true) or ctx ends (false).
  bool WaitForPress(const base::Context& ctx, uint32_t vk);
  // The virtual-key codes of every key press received so far, in order.
  const std::vector<uint32_t>& Pressed() const { return pressed_; }

 private:
  KeyWindow() = default;
  void Drain();

  std::unique_ptr<Display::Impl> c_;
  uintptr_t win_ = 0;
  std::vector<uint32_t> pressed_;
};

}  // namespace kestrova::x11
