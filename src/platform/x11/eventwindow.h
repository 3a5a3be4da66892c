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
  // Gives the window the input focus again; returns once the server has done it.
  void Focus();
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

// Watches a window of another client, and the windows inside it at the time it is opened, for
// the key presses delivered to them, on a connection of its own (any number of clients may
// watch a window's keys; its pointer buttons have one owner, the window's own client).
class KeyWatch {
 public:
  // Fails when the window does not exist.
  static base::Result<std::unique_ptr<KeyWatch>> Open(unsigned long window,
                                                      const std::string& display = "");
  ~KeyWatch();
  KeyWatch(const KeyWatch&) = delete;
  KeyWatch& operator=(const KeyWatch&) = delete;

  // Gives the window the input focus, as a window manager would when the user picks it;
  // fails while the window cannot take it (unmapped).
  base::Error Focus();
  // Whether the window holds the input focus now.
  bool Focused();
  // Reads what has arrived, waiting at most wait for the first event.
  void Read(base::Duration wait);
  // The key presses seen so far.
  size_t Presses() const { return presses_; }

 private:
  KeyWatch() = default;

  std::unique_ptr<Display> dpy_;
  unsigned long win_ = 0;
  std::vector<unsigned long> watched_;
  int xi_opcode_ = 0;  // the input extension's, 0 without it
  size_t presses_ = 0;
};

}  // namespace kestrova::x11
