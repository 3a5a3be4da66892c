// What the secure-desktop guard asks the display about the keyboard and the session's input,
// each over a short-lived connection of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrova::x11 {

// The monotonic tick count in milliseconds, wrapping at 32 bits (the clock the server stamps
// its input events with).
uint32_t TickCount();

// Watches the display's input time and key state for one thread at a time.
class InputState {
 public:
  // Fails with "x11: cannot open display %q" or when the server lacks the screen-saver
  // extension ("x11: the server has no MIT-SCREEN-SAVER").
  static base::Result<std::unique_ptr<InputState>> Open(const std::string& display = "");
  ~InputState();
  InputState(const InputState&) = delete;
  InputState& operator=(const InputState&) = delete;

  // The tick count of the last keyboard or pointer input the server saw: now minus its idle
  // time.
  base::Result<uint32_t> LastInputTick();
  // The virtual-key codes (of the hook model) of the keys down now, from the server's keymap.
  base::Result<std::vector<uint32_t>> KeysDown();

  struct Impl;

 private:
  explicit InputState(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::x11
