#include "platform/x11/inputwatch.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XRes.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/x11/ownconn.h"

namespace kestrova::x11 {

const base::Error ErrNoXInput2 = base::Error::New("x11: the server has no XInput 2.2");
const base::Error ErrNoXRes = base::Error::New("x11: the server has no X-Resource 1.2");

// Kept whole although it runs past 100 lines: it is one flat keysym-to-key table, read and
// checked against the key list entry by entry, and pieces of it would only scatter the table.
VirtualKey VirtualKeyForKeysym(uint64_t ks) {
  if (ks >= XK_a && ks <= XK_z) return {static_cast<uint32_t>(0x41 + (ks - XK_a)), false};
  if (ks >= XK_A && ks <= XK_Z) return {static_cast<uint32_t>(0x41 + (ks - XK_A)), false};
  if (ks >= XK_0 && ks <= XK_9) return {static_cast<uint32_t>(0x30 + (ks - XK_0)), false};
  if (ks >= XK_F1 && ks <= XK_F24) return {static_cast<uint32_t>(0x70 + (ks - XK_F1)), false};
  if (ks >= XK_KP_0 && ks <= XK_KP_9) return {static_cast<uint32_t>(0x60 + (ks - XK_KP_0)), false};
  switch (ks) {
    case XK_BackSpace:
      return {0x08, false};
    case XK_Tab:
    case XK_ISO_Left_Tab:
      return {0x09, false};
    case XK_Return:
      return {0x0D, false};
    case XK_KP_Enter:
      return {0x0D, true};
    case XK_Pause:
      return {0x13, false};
    case XK_Caps_Lock:
      return {0x14, false};
    case XK_Escape:
      return {0x1B, false};
    case XK_space:
      return {0x20, false};
    case XK_Prior:
      return {0x21, true};
    case XK_Next:
      return {0x22, true};
    case XK_End:
      return {0x23, true};
    case XK_Home:
      return {0x24, true};
    case XK_Left:
      return {0x25, true};
    case XK_Up:
      return {0x26, true};
    case XK_Right:
      return {0x27, true};
    case XK_Down:
      return {0x28, true};
    case XK_Print:
      return {0x2C, true};
    case XK_Insert:
      return {0x2D, true};
    case XK_Delete:
      return {0x2E, true};
    case XK_Super_L:
      return {0x5B, true};
    case XK_Super_R:
      return {0x5C, true};
    case XK_Menu:
      return {0x5D, true};
    case XK_KP_Multiply:
      return {0x6A, false};
    case XK_KP_Add:
      return {0x6B, false};
    case XK_KP_Subtract:
      return {0x6D, false};
    case XK_KP_Decimal:
      return {0x6E, false};
    case XK_KP_Divide:
      return {0x6F, true};
    case XK_Num_Lock:
      return {0x90, true};
    case XK_Scroll_Lock:
      return {0x91, false};
    case XK_Shift_L:
      return {0xA0, false};
    case XK_Shift_R:
      return {0xA1, false};
    case XK_Control_L:
      return {0xA2, false};
    case XK_Control_R:
      return {0xA3, true};
    case XK_Alt_L:
    case XK_Meta_L:
      return {0xA4, false};
    case XK_Alt_R:
    case XK_Meta_R:
    case XK_ISO_Level3_Shift:
      return {0xA5, true};
    case XK_semicolon:
      return {0xBA, false};
    case XK_equal:
      return {0xBB, false};
    case XK_comma:
      return {0xBC, false};
    case XK_minus:
      return {0xBD, false};
    case XK_period:
      return {0xBE, false};
    case XK_slash:
      return {0xBF, false};
    case XK_grave:
      return {0xC0, false};
    case XK_bracketleft:
      return {0xDB, false};
    case XK_backslash:
      return {0xDC, false};
    case XK_bracketright:
      return {0xDD, false};
    case XK_apostrophe:
      return {0xDE, false};
    case XK_less:
      return {0xE2, false};
    default:
      return {0, false};
  }
}

namespace {

// The child of the root window that holds w (w itself when its parent is the root); 0 when w
// is gone. Collects the ancestors between w and the root (w excluded) when chain is given.
::Window TopOf(::Display* dpy, ::Window w, std::vector<::Window>* chain) {
  ::Window cur = w;
  for (int depth = 0; depth < 64; ++depth) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    Status ok = 0;
    const int code =
        internal::Trap(dpy, [&] { ok = XQueryTree(dpy, cur, &root, &parent, &children, &n); });
    if (children) XFree(children);
    if (code != 0 || ok == 0) return 0;
    if (parent == root || parent == 0) return cur;
    if (chain) chain->push_back(parent);
    cur = parent;
  }
  return 0;
}

}  // namespace

namespace {

// The process id of the client that created window w, as the server knows it (0 if unknown).
uint32_t WindowPid(::Display* dpy, uintptr_t w) {
  XResClientIdSpec spec{};
  spec.client = static_cast<XID>(w);
  spec.mask = XRES_CLIENT_ID_PID_MASK;
  long n = 0;
  XResClientIdValue* ids = nullptr;
  Status st = 0;
  const int code = internal::Trap(dpy, [&] { st = XResQueryClientIds(dpy, 1, &spec, &n, &ids); });
  uint32_t pid = 0;
  if (code == 0 && st == Success) {
    for (long i = 0; i < n; ++i) {
      const pid_t p = XResGetClientPid(&ids[i]);
      if (p > 0) pid = static_cast<uint32_t>(p);
    }
  }
  if (ids) XResClientIdsDestroy(n, ids);
  return pid;
}

// The parent of process pid (0 if unknown).
uint32_t ParentPid(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "pid (name) state ppid ...": the name may hold spaces and parentheses, the last ")" ends it.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  unsigned long ppid = 0;
  char state = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %lu", &state, &ppid) != 2) return 0;
  return static_cast<uint32_t>(ppid);
}

}  // namespace

// The first successful Display::Open installs the process-wide error handlers every connection
// of this package relies on.
base::Result<std::unique_ptr<Display::Impl>> internal::OpenConn(const std::string& name) {
  static std::atomic<bool> handlers{false};
  if (!handlers.load()) {
    auto d = Display::Open(name);
    if (!d) return base::Fail(d.error());
    handlers.store(true);
  }
  ::Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (dpy == nullptr) {
    const char* env = std::getenv("DISPLAY");
    return base::Fail(base::Errorf("x11: cannot open display %q",
                                   name.empty() ? std::string(env ? env : "") : name));
  }
  auto impl = std::make_unique<Display::Impl>();
  impl->dpy = dpy;
  impl->root = DefaultRootWindow(dpy);
  XSetIOErrorExitHandler(dpy, internal::MarkConnLost, impl.get());
  return impl;
}

void internal::CloseConn(std::unique_ptr<Display::Impl>& c) {
  if (c && c->dpy) XCloseDisplay(c->dpy);
  c.reset();
}

namespace {

base::Error CheckXRes(::Display* dpy) {
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XResQueryExtension(dpy, &ev, &err)) return ErrNoXRes;
  if (!XResQueryVersion(dpy, &major, &minor) || major < 1 || (major == 1 && minor < 2)) {
    return ErrNoXRes;
  }
  return base::Error();
}

}  // namespace

base::Result<std::unique_ptr<InputWatch>> InputWatch::Open(const std::string& display) {
  auto d = internal::OpenConn(display);
  if (!d) return base::Fail(d.error());
  std::unique_ptr<InputWatch> w(new InputWatch());
  w->dpy_ = std::move(*d);
  ::Display* dpy = w->dpy_->dpy;
  int ev = 0, err = 0;
  if (!XQueryExtension(dpy, "XInputExtension", &w->xi_opcode_, &ev, &err)) {
    return base::Fail(ErrNoXInput2);
  }
  int major = 2, minor = 2;
  if (XIQueryVersion(dpy, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) {
    return base::Fail(ErrNoXInput2);
  }
  if (base::Error e = CheckXRes(dpy)) return base::Fail(e);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "pipe2"));
  }
  w->wake_r_ = fds[0];
  w->wake_w_ = fds[1];
  w->RefreshXTest();
  if (base::Error e = w->Select()) return base::Fail(e);
  return w;
}

InputWatch::~InputWatch() {
  internal::CloseConn(dpy_);
  if (wake_r_ >= 0) close(wake_r_);
  if (wake_w_ >= 0) close(wake_w_);
}

void InputWatch::RefreshXTest() {
  ::Display* dpy = dpy_->dpy;
  xtest_.clear();
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &n);
  masters_.clear();
  for (int i = 0; i < n; ++i) {
    if (info[i].use == XIMasterKeyboard) masters_.push_back(info[i].deviceid);
    const bool slave = info[i].use == XISlaveKeyboard || info[i].use == XISlavePointer;
    if (slave && info[i].name && std::strstr(info[i].name, "XTEST") != nullptr) {
      xtest_.insert(info[i].deviceid);
    }
  }
  if (info) XIFreeDeviceInfo(info);
}

base::Error InputWatch::Select() {
  ::Display* dpy = dpy_->dpy;
  ::Window root = dpy_->root;
  unsigned char master_bits[XIMaskLen(XI_LASTEVENT)] = {};
  unsigned char all_bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (keys_) {
    XISetMask(master_bits, XI_RawKeyPress);
    XISetMask(master_bits, XI_RawKeyRelease);
  }
  if (pointer_) {
    XISetMask(master_bits, XI_RawButtonPress);
    XISetMask(master_bits, XI_RawButtonRelease);
    XISetMask(master_bits, XI_RawMotion);
  }
  // New XTEST devices come with new master devices.
  XISetMask(all_bits, XI_HierarchyChanged);
  XIEventMask masks[2];
  masks[0].deviceid = XIAllMasterDevices;
  masks[0].mask_len = sizeof(master_bits);
  masks[0].mask = master_bits;
  masks[1].deviceid = XIAllDevices;
  masks[1].mask_len = sizeof(all_bits);
  masks[1].mask = all_bits;
  int code = internal::Trap(dpy, [&] {
    XISelectEvents(dpy, root, masks, 2);
    XSelectInput(dpy, root, windows_ ? SubstructureNotifyMask : NoEventMask);
  });
  if (code != 0) return base::Errorf("x11: XISelectEvents: X error %d", code);
  return base::Error();
}

base::Error InputWatch::WatchKeys(bool on) {
  keys_ = on;
  return Select();
}

base::Error InputWatch::WatchPointer(bool on) {
  pointer_ = on;
  return Select();
}

base::Error InputWatch::WatchWindows(bool on) {
  windows_ = on;
  own_cache_.clear();
  UntrackAll();
  if (base::Error err = Select()) return err;
  if (on) TrackFramed();
  return base::Error();
}

void InputWatch::Track(uintptr_t w) {
  ::Display* dpy = dpy_->dpy;
  std::vector<::Window> chain;
  if (TopOf(dpy, w, &chain) == 0 || chain.empty()) {
    Untrack(w);
    return;
  }
  std::vector<uintptr_t>& watched = frames_[w];
  for (uintptr_t a : watched) {
    if (std::find(chain.begin(), chain.end(), a) != chain.end()) continue;
    auto it = framed_by_.find(a);
    if (it != framed_by_.end() && it->second == w) framed_by_.erase(it);
    internal::Trap(dpy, [&] { XSelectInput(dpy, a, NoEventMask); });
  }
  watched.assign(chain.begin(), chain.end());
  internal::Trap(dpy, [&] {
    // The window itself, for its next reparenting wherever it happens; the frames in between,
    // for their moves inside the outer frame. The root's child needs nothing more: the root's
    // substructure events already bring its configure events.
    XSelectInput(dpy, w, StructureNotifyMask);
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
      XSelectInput(dpy, chain[i], StructureNotifyMask);
    }
  });
  for (::Window a : chain) framed_by_[a] = w;
}

void InputWatch::Untrack(uintptr_t w) {
  auto it = frames_.find(w);
  if (it == frames_.end()) return;
  ::Display* dpy = dpy_->dpy;
  // Any of these may be gone already: a failed deselection leaves nothing behind.
  internal::Trap(dpy, [&] {
    XSelectInput(dpy, w, NoEventMask);
    for (uintptr_t a : it->second) {
      auto f = framed_by_.find(a);
      if (f != framed_by_.end() && f->second == w) framed_by_.erase(f);
      XSelectInput(dpy, a, NoEventMask);
    }
  });
  frames_.erase(it);
}

void InputWatch::UntrackAll() {
  while (!frames_.empty()) Untrack(frames_.begin()->first);
  framed_by_.clear();
}

void InputWatch::TrackFramed() {
  ::Display* dpy = dpy_->dpy;
  // Frames are shallow: a window manager puts a client window one or two levels below the
  // root's child. Deeper windows belong to the clients themselves.
  constexpr int kMaxFrameDepth = 3;
  std::vector<std::pair<::Window, int>> todo{{dpy_->root, 0}};
  while (!todo.empty()) {
    auto [cur, depth] = todo.back();
    todo.pop_back();
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    Status ok = 0;
    const int code =
        internal::Trap(dpy, [&] { ok = XQueryTree(dpy, cur, &root, &parent, &children, &n); });
    std::vector<::Window> kids;
    if (code == 0 && ok != 0 && children != nullptr) kids.assign(children, children + n);
    if (children) XFree(children);
    for (::Window k : kids) {
      if (Own(k)) {
        if (depth > 0) Track(k);
      } else if (depth + 1 < kMaxFrameDepth) {
        todo.emplace_back(k, depth + 1);
      }
    }
  }
}

base::Error InputWatch::Wake() {
  const char b = 1;
  for (;;) {
    if (write(wake_w_, &b, 1) == 1) return base::Error();
    if (errno == EINTR) continue;
    // A full pipe already holds a wake-up.
    if (errno == EAGAIN) return base::Error();
    return base::Error::FromErrno(errno, "write");
  }
}

uint32_t InputWatch::VkOf(uint32_t keycode, bool* extended) {
  ::Display* dpy = dpy_->dpy;
  for (int level : {0, 1}) {
    const KeySym ks = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(keycode), 0, level);
    const VirtualKey vk = VirtualKeyForKeysym(ks);
    if (vk.vk != 0) {
      if (extended) *extended = vk.extended;
      return vk.vk;
    }
  }
  if (extended) *extended = false;
  return 0;
}

base::Error InputWatch::Regrab() {
  ::Display* dpy = dpy_->dpy;
  XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
  for (const auto& [dev, kc] : grabbed_) {
    // A device or keycode that went away took its grab along: nothing is left to release.
    internal::Trap(dpy, [&, dev = dev, kc = kc] {
      XIUngrabKeycode(dpy, dev, static_cast<int>(kc), dpy_->root, 1, &any);
    });
  }
  grabbed_.clear();
  is_grabbed_.clear();
  if (grab_vks_.empty()) return base::Error();

  int min_kc = 8, max_kc = 255;
  XDisplayKeycodes(dpy, &min_kc, &max_kc);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_KeyPress);
  XISetMask(bits, XI_KeyRelease);
  XIEventMask mask{0, static_cast<int>(sizeof(bits)), bits};
  for (int kc = min_kc; kc <= max_kc; ++kc) {
    bool want = false;
    for (int level : {0, 1}) {
      const KeySym ks = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(kc), 0, level);
      const uint32_t vk = VirtualKeyForKeysym(ks).vk;
      for (uint32_t v : grab_vks_) want = want || (vk != 0 && vk == v);
    }
    if (!want) continue;
    // Each master keyboard by its id: a grab for all master devices at once takes the modes as
    // a pointer's and would freeze the pointer instead of the keyboard.
    for (int dev : masters_) {
      XIGrabModifiers mods{static_cast<int>(XIAnyModifier), 0};
      int failed = 0;
      mask.deviceid = dev;
      // Synchronous for the keyboard, so that each press waits for Answer; the pointer runs on.
      const int code = internal::Trap(dpy, [&] {
        failed = XIGrabKeycode(dpy, dev, kc, dpy_->root, XIGrabModeSync, XIGrabModeAsync, False,
                               &mask, 1, &mods);
      });
      if (code == 0 && failed == 0) {
        grabbed_.emplace_back(dev, static_cast<uint32_t>(kc));
        is_grabbed_.insert(static_cast<uint32_t>(kc));
        continue;
      }
      const base::Error err = base::Errorf(
          "x11: grab keycode %d of device %d: %s", kc, dev,
          code != 0 ? base::Sprintf("X error %d", code) : std::string("held by another client"));
      std::vector<uint32_t> keep = std::move(grab_vks_);
      grab_vks_.clear();
      base::IgnoreError(Regrab(), "releasing grabs reports nothing");
      grab_vks_ = std::move(keep);
      return err;
    }
  }
  return base::Error();
}

base::Error InputWatch::GrabKeys(std::span<const uint32_t> vks) {
  grab_vks_.assign(vks.begin(), vks.end());
  base::Error err = Regrab();
  if (err) grab_vks_.clear();
  if (grab_vks_.empty()) {
    // A press that arrived after the last answer would otherwise hold the keyboard until this
    // connection closes.
    ::Display* dpy = dpy_->dpy;
    for (int dev : masters_) {
      internal::Trap(dpy, [&] { XIAllowEvents(dpy, dev, XIReplayDevice, CurrentTime); });
    }
  }
  return err;
}

base::Error InputWatch::Answer(const WatchItem& item, bool keep) {
  if (!item.frozen) return base::Error();
  ::Display* dpy = dpy_->dpy;
  // Neither mode does anything when the press did not freeze the keyboard (it came through a
  // grab that was already active): a kept key stays kept, a handed-on one is lost to its
  // target, which the grab's contract accepts.
  const int code = internal::Trap(dpy, [&] {
    XIAllowEvents(dpy, item.device, keep ? XIAsyncDevice : XIReplayDevice, CurrentTime);
  });
  if (code != 0) return base::Errorf("x11: XIAllowEvents: X error %d", code);
  if (dpy_->lost.load()) return base::Error::New("x11: display connection lost");
  return base::Error();
}

bool InputWatch::KeyItem(const void* data, bool raw, WatchItem* item) {
  ::Display* dpy = dpy_->dpy;
  uint32_t keycode = 0;
  int source = 0, device = 0;
  Time time = 0;
  if (raw) {
    const auto* re = static_cast<const XIRawEvent*>(data);
    keycode = static_cast<uint32_t>(re->detail);
    source = re->sourceid;
    time = re->time;
    item->up = re->evtype == XI_RawKeyRelease;
    // A grabbed key's press comes again right behind its raw event when the grab took it
    // (only then: a grab of another client keeps it from us). The grab's copy is the one to
    // report, as it must be answered.
    if (!item->up && is_grabbed_.count(keycode) != 0) {
      if (XEventsQueued(dpy, QueuedAfterFlush) == 0) XSync(dpy, False);
      if (XEventsQueued(dpy, QueuedAlready) > 0) {
        XEvent next;
        XPeekEvent(dpy, &next);
        if (next.type == GenericEvent && next.xcookie.extension == xi_opcode_ &&
            next.xcookie.evtype == XI_KeyPress) {
          return false;
        }
      }
    }
  } else {
    const auto* de = static_cast<const XIDeviceEvent*>(data);
    keycode = static_cast<uint32_t>(de->detail);
    source = de->sourceid;
    device = de->deviceid;
    time = de->time;
    item->up = de->evtype == XI_KeyRelease;
    // Every press through the grab is answered: the one that activated it froze the keyboard.
    item->frozen = !item->up;
    item->device = device;
  }
  item->kind = WatchItem::Kind::kKey;
  item->vk = VkOf(keycode, &item->extended);
  item->scan_code = keycode >= 8 ? keycode - 8 : 0;
  item->injected = xtest_.count(source) != 0 && !xtest_keys_physical_;
  item->time = static_cast<uint32_t>(time);
  // A grabbed press is reported even when keys are not watched, so that it is answered.
  return keys_ || item->frozen;
}

bool InputWatch::Own(uintptr_t window) {
  auto it = own_cache_.find(window);
  if (it != own_cache_.end()) return it->second;
  const bool own = WindowPid(dpy_->dpy, window) == static_cast<uint32_t>(getpid());
  own_cache_.emplace(window, own);
  return own;
}

bool InputWatch::MovedItem(uintptr_t w, bool reparented, WatchItem* item) {
  uintptr_t moved = 0;
  if (Own(w)) {
    moved = w;
  } else if (auto f = framed_by_.find(w); f != framed_by_.end()) {
    moved = f->second;
  }
  if (moved == 0) return false;
  // A reparenting (of the window or of a frame around it) changes which frames hold it.
  if (reparented) Track(moved);
  item->kind = WatchItem::Kind::kLocation;
  item->window = moved;
  return true;
}

void InputWatch::Destroyed(uintptr_t w) {
  own_cache_.erase(w);
  Untrack(w);
  if (auto f = framed_by_.find(w); f != framed_by_.end()) {
    auto& watched = frames_[f->second];
    watched.erase(std::remove(watched.begin(), watched.end(), w), watched.end());
    framed_by_.erase(f);
  }
}

base::Error InputWatch::XiItem(int type, const void* data, WatchItem* item, bool* have) {
  if (type == XI_HierarchyChanged) {
    const std::vector<int> before = masters_;
    RefreshXTest();
    // A new master keyboard is grabbed as well.
    if (masters_ != before && !grab_vks_.empty()) {
      if (base::Error err = Regrab()) {
        return base::Errorf("x11: grab keys of a new keyboard: %w", err);
      }
    }
  } else if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
    *have = KeyItem(data, true, item);
  } else if (type == XI_KeyPress || type == XI_KeyRelease) {
    // Only the grab brings these.
    *have = KeyItem(data, false, item);
  } else if (type == XI_RawButtonPress || type == XI_RawButtonRelease || type == XI_RawMotion) {
    const auto* re = static_cast<const XIRawEvent*>(data);
    item->kind = WatchItem::Kind::kPointer;
    item->button = type == XI_RawMotion ? 0 : static_cast<uint32_t>(re->detail);
    item->up = type == XI_RawButtonRelease;
    item->injected = xtest_.count(re->sourceid) != 0;
    item->time = static_cast<uint32_t>(re->time);
    // Raw events carry device units, not a position: the pointer is where they put it.
    ::Window r = 0, c = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (XQueryPointer(dpy_->dpy, dpy_->root, &r, &c, &rx, &ry, &wx, &wy, &mask)) {
      item->x = rx;
      item->y = ry;
    }
    *have = pointer_;
  }
  return {};
}

base::Result<WatchItem> InputWatch::Next() {
  ::Display* dpy = dpy_->dpy;
  for (;;) {
    while (!dpy_->lost.load() && XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == ConfigureNotify || ev.type == ReparentNotify) {
        if (!windows_) continue;
        const uintptr_t w = ev.type == ConfigureNotify ? ev.xconfigure.window : ev.xreparent.window;
        WatchItem item;
        if (MovedItem(w, ev.type == ReparentNotify, &item)) return item;
        continue;
      }
      if (ev.type == DestroyNotify) {
        Destroyed(ev.xdestroywindow.window);
        continue;
      }
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        // The grabbed keys follow their keysyms to their new keycodes.
        if (ev.xmapping.request == MappingKeyboard && !grab_vks_.empty()) {
          if (base::Error err = Regrab()) {
            return base::Fail(base::Errorf("x11: grab keys after a keymap change: %w", err));
          }
        }
        continue;
      }
      if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode_) continue;
      if (!XGetEventData(dpy, &ev.xcookie)) continue;
      WatchItem item;
      bool have = false;
      base::Error err = XiItem(ev.xcookie.evtype, ev.xcookie.data, &item, &have);
      XFreeEventData(dpy, &ev.xcookie);
      if (err) return base::Fail(err);
      if (have) return item;
    }
    if (dpy_->lost.load()) return base::Fail(base::Error::New("x11: display connection lost"));
    XFlush(dpy);
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_r_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "poll"));
    }
    if (fds[1].revents & POLLIN) {
      char buf[64];
      while (read(wake_r_, buf, sizeof(buf)) > 0) {
      }
      WatchItem item;
      item.kind = WatchItem::Kind::kQuit;
      return item;
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) {
      return base::Fail(base::Error::New("x11: display connection lost"));
    }
  }
}

base::Error InputWatch::GrabKeyboard(uintptr_t window) {
  ::Display* dpy = dpy_->dpy;
  if (dpy_->lost.load()) return base::Error::New("x11: display connection lost");
  if (window == 0) {
    XUngrabKeyboard(dpy, CurrentTime);
    XSync(dpy, False);
    return {};
  }
  int status = GrabSuccess;
  const int xerr = internal::Trap(dpy, [&] {
    status = XGrabKeyboard(dpy, static_cast<::Window>(window), False, GrabModeAsync, GrabModeAsync,
                           CurrentTime);
  });
  if (xerr != 0) return base::Errorf("x11: keyboard grab: X error %d", xerr);
  if (status != GrabSuccess) return base::Errorf("x11: keyboard grab refused (status %d)", status);
  return {};
}

uintptr_t InputWatch::Foreground() {
  // The hook engine's events carry a window and no failure: one that cannot be told is none.
  auto w = internal::ForegroundWindow(dpy_->dpy, dpy_->root);
  return w ? static_cast<uintptr_t>(*w) : 0;
}

base::Result<std::unique_ptr<WindowInfo>> WindowInfo::Open(const std::string& display) {
  auto d = internal::OpenConn(display);
  if (!d) return base::Fail(d.error());
  std::unique_ptr<WindowInfo> w(new WindowInfo());
  w->dpy_ = std::move(*d);
  if (base::Error e = CheckXRes(w->dpy_->dpy)) return base::Fail(e);
  return w;
}

WindowInfo::~WindowInfo() { internal::CloseConn(dpy_); }

bool WindowInfo::IsWindow(uintptr_t w) {
  std::lock_guard lock(mu_);
  ::Display* dpy = dpy_->dpy;
  XWindowAttributes a{};
  Status ok = 0;
  const int code = internal::Trap(dpy, [&] { ok = XGetWindowAttributes(dpy, w, &a); });
  return code == 0 && ok != 0;
}

bool WindowInfo::OwnTopLevel(uintptr_t w) {
  std::lock_guard lock(mu_);
  const auto self = static_cast<uint32_t>(getpid());
  if (WindowPid(dpy_->dpy, w) != self) return false;
  std::vector<::Window> chain;
  if (TopOf(dpy_->dpy, w, &chain) == 0) return false;
  for (::Window a : chain) {
    if (WindowPid(dpy_->dpy, a) == self) return false;
  }
  return true;
}

bool WindowInfo::ChildTopLevel(uintptr_t w) {
  std::lock_guard lock(mu_);
  const auto self = static_cast<uint32_t>(getpid());
  const uint32_t owner = WindowPid(dpy_->dpy, w);
  if (owner == 0 || owner == self || ParentPid(owner) != self) return false;
  std::vector<::Window> chain;
  if (TopOf(dpy_->dpy, w, &chain) == 0) return false;
  for (::Window a : chain) {
    const uint32_t pid = WindowPid(dpy_->dpy, a);
    if (pid == self || pid == owner) return false;
  }
  return true;
}

base::Result<WindowRect> WindowInfo::FrameBounds(uintptr_t w) {
  std::lock_guard lock(mu_);
  ::Display* dpy = dpy_->dpy;
  const ::Window top = TopOf(dpy, w, nullptr);
  if (top == 0) return base::Fail(base::Errorf("XQueryTree(%#x): no such window", w));
  XWindowAttributes a{};
  Status ok = 0;
  const int code = internal::Trap(dpy, [&] { ok = XGetWindowAttributes(dpy, top, &a); });
  if (code != 0 || ok == 0) {
    return base::Fail(base::Errorf("XGetWindowAttributes(%#x): X error %d", top, code));
  }
  const int64_t bw = a.border_width;
  return WindowRect{a.x, a.y, a.x + a.width + 2 * bw, a.y + a.height + 2 * bw};
}

}  // namespace kestrova::x11
