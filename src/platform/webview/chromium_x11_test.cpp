#include "platform/webview/chromium_x11.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/x11/testwindow.h"
#include "testing/error_matchers.h"

namespace kestrova::webview {
namespace {

class Events {
 public:
  void Add(WindowEvent e) {
    std::lock_guard lock(mu_);
    got_.push_back(e);
    cv_.notify_all();
  }
  // Waits (bounded: the tracker's thread and the server run on their own) for e.
  bool Wait(WindowEvent e) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (size_t i = seen_; i < got_.size(); ++i) {
        if (got_[i] == e) {
          seen_ = i + 1;
          return true;
        }
      }
      return false;
    });
  }
  std::vector<WindowEvent> All() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WindowEvent> got_;
  size_t seen_ = 0;
};

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
  xcb_atom_t a = r->atom;
  free(r);
  return a;
}

TEST(X11TrackerTest, FindsTheWindowByClassReportsItsStatesAndAsksItToClose) {
  auto server = x11::PrivateXServer::Start();
  ASSERT_OK(server);
  int screen_no = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_no);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  auto make = [&](const char* wm_class, size_t len) {
    xcb_window_t w = xcb_generate_id(c);
    uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(len), wm_class);
    xcb_map_window(c, w);
    xcb_flush(c);
    return w;
  };
  xcb_window_t other = make("other\0Other", 12);

  Events events;
  auto tracker = X11Tracker::Start("", "kestrova-1-7", [&](WindowEvent e) { events.Add(e); });
  ASSERT_OK(tracker);
  EXPECT_EQ((*tracker)->Window(), 0u);
  // Requests made before the window exists wait for it.
  (*tracker)->Request(X11Tracker::Op::kFocus);
  xcb_window_t win = make("127.0.0.1\0kestrova-1-7", 23);
  ASSERT_TRUE(events.Wait(WindowEvent::kFocused)) << ::testing::PrintToString(events.All());
  EXPECT_EQ((*tracker)->Window(), win);

  // Another window takes the focus.
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, other, XCB_CURRENT_TIME);
  xcb_flush(c);
  EXPECT_TRUE(events.Wait(WindowEvent::kFocusLost));

  xcb_unmap_window(c, win);
  xcb_flush(c);
  EXPECT_TRUE(events.Wait(WindowEvent::kHidden));
  (*tracker)->Request(X11Tracker::Op::kShow);
  EXPECT_TRUE(events.Wait(WindowEvent::kShown));

  // What a window manager does to minimise a window: WM_STATE iconic, then unmap.
  xcb_atom_t wm_state = Atom(c, "WM_STATE");
  uint32_t iconic[2] = {3, 0};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, wm_state, wm_state, 32, 2, iconic);
  xcb_unmap_window(c, win);
  xcb_flush(c);
  EXPECT_TRUE(events.Wait(WindowEvent::kMinimised));
  // Minimised, not hidden as well; every change reported once.
  EXPECT_THAT(events.All(), ::testing::ElementsAre(WindowEvent::kFocused, WindowEvent::kFocusLost,
                                                   WindowEvent::kHidden, WindowEvent::kShown,
                                                   WindowEvent::kMinimised));

  // Close is the window manager's polite request, which the window's owner receives.
  (*tracker)->Request(X11Tracker::Op::kClose);
  xcb_atom_t protocols = Atom(c, "WM_PROTOCOLS");
  xcb_atom_t del = Atom(c, "WM_DELETE_WINDOW");
  bool asked = false;
  while (!asked) {
    xcb_generic_event_t* ev = xcb_wait_for_event(c);
    ASSERT_NE(ev, nullptr);
    if ((ev->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
      auto* m = reinterpret_cast<xcb_client_message_event_t*>(ev);
      asked = m->window == win && m->type == protocols && m->data.data32[0] == del;
    }
    free(ev);
  }

  // Gone: the tracker lets go of the id.
  xcb_destroy_window(c, win);
  xcb_flush(c);
  for (int i = 0; i < 5000 && (*tracker)->Window() != 0; ++i) usleep(1000);
  EXPECT_EQ((*tracker)->Window(), 0u);
  tracker->reset();
  xcb_disconnect(c);
}

}  // namespace
}  // namespace kestrova::webview
