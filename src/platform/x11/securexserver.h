// Test support for the secure display: a display server that, like the secure desktop's, lets
// in only the holders of its cookie (and the accounts admitted later, hostaccess.h), and a
// window that records the pointer clicks it receives.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "platform/x11/display.h"

namespace kestrova::x11 {

// A private server started with -auth (a fresh random cookie) and -noreset in a folder of its
// own that only root can read, stopped by its PID when destroyed. Nothing in the process's
// environment changes: clients name the display and, to hold the cookie, the authority file.
class SecureXServer {
 public:
  static base::Result<std::unique_ptr<SecureXServer>> Start(int w = 1280, int h = 800);
  ~SecureXServer();
  SecureXServer(const SecureXServer&) = delete;
  SecureXServer& operator=(const SecureXServer&) = delete;

  const std::string& display() const { return display_; }
  // The authority file with the display's cookie.
  const std::filesystem::path& authFile() const { return auth_; }
  pid_t pid() const { return pid_; }

 private:
  SecureXServer() = default;
  std::filesystem::path dir_, auth_;
  std::string display_;
  pid_t pid_ = -1;
};

// A borderless window above everything else, filled with one colour, that records pointer
// button presses.
class ClickWindow {
 public:
  struct Click {
    int button = 0;
    int x = 0;  // window-relative
    int y = 0;
  };
  static base::Result<std::unique_ptr<ClickWindow>> Open(int x, int y, int w, int h, uint32_t rgb,
                                                         const std::string& display = "");
  ~ClickWindow();
  ClickWindow(const ClickWindow&) = delete;
  ClickWindow& operator=(const ClickWindow&) = delete;

  // The next button press, waiting at most limit of real time.
  std::optional<Click> WaitForClick(base::Duration limit);

 private:
  ClickWindow() = default;
  std::unique_ptr<Display::Impl> c_;
  unsigned long win_ = 0;
};

}  // namespace kestrova::x11
