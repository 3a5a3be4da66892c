#include "platform/webview/chromium_x11.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/format.h"

namespace kestrova::webview {
namespace {

constexpr uint32_t kIconicState = 3;
// _NET_WM_STATE actions.
constexpr uint32_t kStateToggle = 2;

xcb_atom_t Intern(xcb_connection_t* c, const char* name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name);
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, cookie, nullptr);
  xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  free(r);
  return a;
}

}  // namespace

struct X11Tracker::Impl {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  std::string window_class;
  std::function<void(WindowEvent)> on_event;
  xcb_window_t win = 0;
  xcb_atom_t wm_state = 0, wm_protocols = 0, wm_delete = 0, wm_change_state = 0;
  xcb_atom_t net_active = 0, net_state = 0, net_max_h = 0, net_max_v = 0;
  bool focused = false;
  bool mapped = false;
  bool iconic = false;

  ~Impl() {
    if (c) xcb_disconnect(c);
  }

  // WM_CLASS holds the instance and the class, each ending in NUL; either may match.
  bool HasClass(xcb_window_t w) {
    auto cookie = xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
    xcb_get_property_reply_t* r = xcb_get_property_reply(c, cookie, nullptr);
    if (!r) return false;
    const char* v = static_cast<const char*>(xcb_get_property_value(r));
    std::string text(v, static_cast<size_t>(xcb_get_property_value_length(r)));
    free(r);
    size_t nul = text.find('\0');
    std::string instance = text.substr(0, nul);
    std::string cls = nul == std::string::npos ? "" : text.substr(nul + 1);
    if (!cls.empty() && cls.back() == '\0') cls.pop_back();
    return instance == window_class || cls == window_class;
  }

  bool Viewable(xcb_window_t w) {
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
    bool viewable = a != nullptr && a->map_state == XCB_MAP_STATE_VIEWABLE;
    free(a);
    return viewable;
  }

  // The browser also makes unmapped windows of the same class (its client leader): the
  // top-level is the one shown. Looks at the root's children and their children (a window manager's
  // frames hold the client one level down).
  xcb_window_t Find() {
    std::vector<xcb_window_t> level = {root};
    for (int depth = 0; depth < 2; ++depth) {
      std::vector<xcb_window_t> next;
      for (xcb_window_t parent : level) {
        xcb_query_tree_reply_t* t = xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr);
        if (!t) continue;
        xcb_window_t* kids = xcb_query_tree_children(t);
        for (int i = 0; i < xcb_query_tree_children_length(t); ++i) {
          if (Viewable(kids[i]) && HasClass(kids[i])) {
            xcb_window_t w = kids[i];
            free(t);
            return w;
          }
          next.push_back(kids[i]);
        }
        free(t);
      }
      level = std::move(next);
    }
    return 0;
  }

  void Report(WindowEvent e) {
    if (on_event) {
      base::IgnoreError(base::CatchPanicVoid([&] { on_event(e); }),
                        "a listener's failure must not stop the tracking");
    }
  }

  bool ReadIconic() {
    auto cookie = xcb_get_property(c, 0, win, wm_state, wm_state, 0, 2);
    xcb_get_property_reply_t* r = xcb_get_property_reply(c, cookie, nullptr);
    bool iconic_now = false;
    if (r && xcb_get_property_value_length(r) >= 4) {
      uint32_t state;
      memcpy(&state, xcb_get_property_value(r), 4);
      iconic_now = state == kIconicState;
    }
    free(r);
    return iconic_now;
  }

  void Adopt(xcb_window_t w) {
    win = w;
    uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE |
                    XCB_EVENT_MASK_FOCUS_CHANGE;
    xcb_change_window_attributes(c, win, XCB_CW_EVENT_MASK, &mask);
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, win), nullptr);
    mapped = a != nullptr && a->map_state != XCB_MAP_STATE_UNMAPPED;
    free(a);
    iconic = ReadIconic();
    xcb_flush(c);
  }

  void ClientMessage(xcb_window_t to, xcb_window_t about, xcb_atom_t type,
                     std::initializer_list<uint32_t> data, uint32_t mask) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = about;
    ev.type = type;
    size_t i = 0;
    for (uint32_t d : data) ev.data.data32[i++] = d;
    xcb_send_event(c, 0, to, mask, reinterpret_cast<const char*>(&ev));
  }

  void Do(Op op) {
    const uint32_t to_wm =
        XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    switch (op) {
      case Op::kShow:
        xcb_map_window(c, win);
        ClientMessage(root, win, net_active, {1, XCB_CURRENT_TIME, 0}, to_wm);
        break;
      case Op::kFocus:
        ClientMessage(root, win, net_active, {1, XCB_CURRENT_TIME, 0}, to_wm);
        // Without a window manager nobody answers the request above; a viewable window takes
        // the focus itself (a failure comes back as an ignored error).
        if (mapped) {
          xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, win, XCB_CURRENT_TIME);
          // Whether the focus moved in: no FocusIn comes for a window that held it already
          // (the browser may have taken it for its window itself before this window was adopted).
          xcb_get_input_focus_reply_t* f =
              xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
          const bool holds = f != nullptr && f->focus == win;
          free(f);
          if (holds && !focused) {
            focused = true;
            Report(WindowEvent::kFocused);
          }
        }
        break;
      case Op::kMinimise:
        ClientMessage(root, win, wm_change_state, {kIconicState}, to_wm);
        break;
      case Op::kToggleMaximise:
        ClientMessage(root, win, net_state, {kStateToggle, net_max_h, net_max_v, 1}, to_wm);
        break;
      case Op::kClose:
        ClientMessage(win, win, wm_protocols, {wm_delete, XCB_CURRENT_TIME},
                      XCB_EVENT_MASK_NO_EVENT);
        break;
    }
    xcb_flush(c);
  }

  // A keyboard grab taken or let go reports focus moving to the grab and back, but the focus
  // stays where it was: a window that captures keys through a grab keeps it.
  static bool GrabOnly(uint8_t mode) {
    return mode == XCB_NOTIFY_MODE_GRAB || mode == XCB_NOTIFY_MODE_UNGRAB;
  }

  // Handles one event; returns false when the tracked window was destroyed.
  void Handle(xcb_generic_event_t* ev) {
    switch (ev->response_type & 0x7f) {
      case XCB_FOCUS_IN: {
        auto* f = reinterpret_cast<xcb_focus_in_event_t*>(ev);
        if (f->event == win && f->detail != XCB_NOTIFY_DETAIL_INFERIOR &&
            f->detail != XCB_NOTIFY_DETAIL_POINTER && !GrabOnly(f->mode) && !focused) {
          focused = true;
          Report(WindowEvent::kFocused);
        }
        break;
      }
      case XCB_FOCUS_OUT: {
        auto* f = reinterpret_cast<xcb_focus_out_event_t*>(ev);
        if (f->event == win && f->detail != XCB_NOTIFY_DETAIL_INFERIOR &&
            f->detail != XCB_NOTIFY_DETAIL_POINTER && !GrabOnly(f->mode) && focused) {
          focused = false;
          Report(WindowEvent::kFocusLost);
        }
        break;
      }
      case XCB_MAP_NOTIFY: {
        auto* m = reinterpret_cast<xcb_map_notify_event_t*>(ev);
        if (win != 0 && m->window == win && !mapped) {
          mapped = true;
          iconic = false;
          Report(WindowEvent::kShown);
        }
        break;
      }
      case XCB_UNMAP_NOTIFY: {
        auto* u = reinterpret_cast<xcb_unmap_notify_event_t*>(ev);
        if (win != 0 && u->window == win && mapped) {
          mapped = false;
          // A window manager sets WM_STATE to iconic before it unmaps a minimised window.
          if (ReadIconic()) {
            // Reported already when the property changed first.
            if (!iconic) Report(WindowEvent::kMinimised);
            iconic = true;
          } else {
            Report(WindowEvent::kHidden);
          }
        }
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        if (win != 0 && p->window == win && p->atom == wm_state) {
          bool now = ReadIconic();
          if (now && !iconic) Report(WindowEvent::kMinimised);
          iconic = now;
        }
        break;
      }
      case XCB_DESTROY_NOTIFY: {
        auto* d = reinterpret_cast<xcb_destroy_notify_event_t*>(ev);
        if (win != 0 && d->window == win) win = 0;
        break;
      }
      default:
        break;
    }
  }
};

base::Result<std::unique_ptr<X11Tracker>> X11Tracker::Start(
    const std::string& display, std::string window_class,
    std::function<void(WindowEvent)> on_event) {
  std::unique_ptr<X11Tracker> t(new X11Tracker());
  t->impl_ = std::make_unique<Impl>();
  Impl& im = *t->impl_;
  int screen = 0;
  im.c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen);
  if (xcb_connection_has_error(im.c)) {
    return base::Fail(
        base::Errorf("%w (DISPLAY %q)", ErrX11,
                     display.empty() ? (getenv("DISPLAY") ? getenv("DISPLAY") : "") : display));
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(im.c));
  for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
  im.root = it.data->root;
  im.window_class = std::move(window_class);
  im.on_event = std::move(on_event);
  im.wm_state = Intern(im.c, "WM_STATE");
  im.wm_protocols = Intern(im.c, "WM_PROTOCOLS");
  im.wm_delete = Intern(im.c, "WM_DELETE_WINDOW");
  im.wm_change_state = Intern(im.c, "WM_CHANGE_STATE");
  im.net_active = Intern(im.c, "_NET_ACTIVE_WINDOW");
  im.net_state = Intern(im.c, "_NET_WM_STATE");
  im.net_max_h = Intern(im.c, "_NET_WM_STATE_MAXIMIZED_HORZ");
  im.net_max_v = Intern(im.c, "_NET_WM_STATE_MAXIMIZED_VERT");
  // New top-levels and reparenting show up as events on the root.
  uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(im.c, im.root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(im.c);
  t->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (t->wake_ < 0) return base::Fail(base::Error::FromErrno(errno, "eventfd"));
  t->tasks_ = std::make_unique<base::TaskGroup>();
  X11Tracker* self = t.get();
  t->tasks_->Go([self](const base::Context& ctx) { return self->Run(ctx); });
  return t;
}

X11Tracker::~X11Tracker() {
  if (tasks_) {
    tasks_->Cancel();
    uint64_t one = 1;
    ssize_t put = write(wake_, &one, sizeof(one));
    (void)put;  // the counter cannot overflow from one write
    base::IgnoreError(tasks_->Wait(), "the tracker's end leaves nothing to clean up");
  }
  if (wake_ >= 0) close(wake_);
}

void X11Tracker::Request(Op op) {
  {
    std::lock_guard lock(mu_);
    ops_.push_back(op);
  }
  uint64_t one = 1;
  ssize_t put = write(wake_, &one, sizeof(one));
  (void)put;  // the counter cannot overflow from one write
}

base::Error X11Tracker::Run(const base::Context& ctx) {
  Impl& im = *impl_;
  bool search = true;
  while (!ctx.Done()) {
    if (im.win == 0 && search) {
      if (xcb_window_t w = im.Find()) {
        im.Adopt(w);
        window_ = w;
      }
      search = false;
    }
    if (im.win != 0) {
      std::deque<Op> ops;
      {
        std::lock_guard lock(mu_);
        ops.swap(ops_);
      }
      for (Op op : ops) im.Do(op);
    }
    while (xcb_generic_event_t* ev = xcb_poll_for_event(im.c)) {
      const uint8_t type = ev->response_type & 0x7f;
      if (im.win == 0 && (type == XCB_MAP_NOTIFY || type == XCB_CREATE_NOTIFY ||
                          type == XCB_REPARENT_NOTIFY || type == XCB_PROPERTY_NOTIFY)) {
        search = true;
      }
      const xcb_window_t before = im.win;
      im.Handle(ev);
      if (before != 0 && im.win == 0) {
        window_ = 0;
        search = true;
      }
      free(ev);
    }
    if (xcb_connection_has_error(im.c)) return base::Errorf("%w: connection lost", ErrX11);
    if (search && im.win == 0) continue;
    pollfd fds[2] = {{xcb_get_file_descriptor(im.c), POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return base::Error::FromErrno(errno, "poll");
    if (fds[1].revents != 0) {
      uint64_t v;
      ssize_t got = read(wake_, &v, sizeof(v));
      (void)got;  // only the wake-up counts
    }
  }
  return {};
}

}  // namespace kestrova::webview
