// A plain window for tests that must see where clicks land: filled with one colour, it
// reports every button press it receives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "platform/x11/display_impl.h"

namespace kestrova::overlaywin {

class ClickWindow {
 public:
  // Maps a w×h window at (x, y) of the root window filled with 0xRRGGBB, on a connection of
  // its own, and waits until the server shows it.
  static base::Result<std::unique_ptr<ClickWindow>> Create(int x, int y, int w, int h, uint32_t rgb,
                                                           const std::string& display = "");
  ~ClickWindow();
  ClickWindow(const ClickWindow&) = delete;
  ClickWindow& operator=(const ClickWindow&) = delete;

  uintptr_t id() const { return win_; }
  // Gives the window the input focus.
  void Focus();
  // The window-relative position of the next button press, waiting at most timeout.
  std::optional<std::pair<int, int>> WaitClick(base::Duration timeout);

 private:
  ClickWindow() = default;
  std::unique_ptr<x11::Display::Impl> c_;
  unsigned long win_ = 0;
};

}  // namespace kestrova::overlaywin
