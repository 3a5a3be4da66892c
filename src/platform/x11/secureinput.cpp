#include "platform/x11/secureinput.h"

#include <X11/XKBlib.h>
#include <X11/extensions/scrnsaver.h>
#include <time.h>

#include <mutex>

#include "base/format.h"
#include "platform/x11/inputwatch.h"
#include "platform/x11/ownconn.h"

namespace kestrova::x11 {

uint32_t TickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 +
                               static_cast<uint64_t>(ts.tv_nsec) / 1'000'000);
}

struct InputState::Impl {
  std::mutex mu;
  std::unique_ptr<Display::Impl> conn;
  XScreenSaverInfo* info = nullptr;
};

InputState::InputState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InputState::~InputState() {
  if (impl_->info != nullptr) XFree(impl_->info);
  internal::CloseConn(impl_->conn);
}

base::Result<std::unique_ptr<InputState>> InputState::Open(const std::string& display) {
  auto conn = internal::OpenConn(display);
  if (!conn) return base::Fail(conn.error());
  auto impl = std::make_unique<Impl>();
  impl->conn = std::move(*conn);
  int ev = 0, err = 0;
  if (!XScreenSaverQueryExtension(impl->conn->dpy, &ev, &err)) {
    internal::CloseConn(impl->conn);
    return base::Fail(base::Error::New("x11: the server has no MIT-SCREEN-SAVER"));
  }
  impl->info = XScreenSaverAllocInfo();
  if (impl->info == nullptr) {
    internal::CloseConn(impl->conn);
    return base::Fail(base::Error::New("x11: out of memory"));
  }
  return std::unique_ptr<InputState>(new InputState(std::move(impl)));
}

base::Result<uint32_t> InputState::LastInputTick() {
  std::lock_guard lock(impl_->mu);
  if (impl_->conn->lost.load()) return base::Fail(base::Error::New("x11: display connection lost"));
  const uint32_t now = TickCount();
  if (!XScreenSaverQueryInfo(impl_->conn->dpy, impl_->conn->root, impl_->info) ||
      impl_->conn->lost.load()) {
    return base::Fail(base::Error::New("x11: screen-saver query failed"));
  }
  return now - static_cast<uint32_t>(impl_->info->idle);
}

base::Result<std::vector<uint32_t>> InputState::KeysDown() {
  std::lock_guard lock(impl_->mu);
  ::Display* dpy = impl_->conn->dpy;
  char keys[32] = {};
  XQueryKeymap(dpy, keys);
  if (impl_->conn->lost.load()) return base::Fail(base::Error::New("x11: display connection lost"));
  std::vector<uint32_t> out;
  for (int kc = 8; kc < 256; ++kc) {
    if ((keys[kc / 8] & (1 << (kc % 8))) == 0) continue;
    // Both levels: a keypad digit is a digit whatever the Num Lock state.
    for (int level : {0, 1}) {
      const KeySym ks = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(kc), 0, level);
      const uint32_t vk = VirtualKeyForKeysym(ks).vk;
      if (vk != 0) out.push_back(vk);
    }
  }
  return out;
}

}  // namespace kestrova::x11
