// A window for end-to-end tests of remote input: it takes the input focus and records the
// pointer buttons pressed over it and the text typed into it, translating each key with the
// server's keyboard mapping when the key is read (so characters bound to spare keycodes for the
// moment read back as themselves, as long as they are read before the binding is undone).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "platform/x11/display.h"

namespace kestrova::x11 {

class EventWindow {
 public:
  struct Click {
    int button = 0;    // 1 left, 2 middle, 3 right
    int x = 0, y = 0;  // root coordinates
  };

  // Maps a w×h window at (x, y) of the root window above everything else on a connection of
  // its own and gives it the input focus; returns once the server has done both.
  static base::Result<std::unique_ptr<EventWindow>> Open(int x, int y, int w, int h,
                                                         const std::string& display = "");
  ~EventWindow();
  EventWindow(const EventWindow&) = delete;
  EventWindow& operator=(const EventWindow&) = delete;

  // The window's id.
  unsigned long Id() const { return win_; }
  // Reads what has arrived, waiting at most wait for the first event.
  void Read(base::Duration wait);
  // The UTF-8 text of every key press so far that produced a character.
  const std::string& Text() const { return text_; }
  const std::vector<Click>& Clicks() const { return clicks_; }

 private:
  EventWindow() = default;

  std::unique_ptr<Display> dpy_;
  unsigned long win_ = 0;
  std::string text_;
  std::vector<Click> clicks_;
};

}  // namespace kestrova::x11
