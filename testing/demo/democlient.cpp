// The demo's stand-in for an application on the host's display: one window filled with a solid
// colour, so that the viewer can find the host's screen in the decoded video, which holds the
// keyboard and writes every character typed into it to standard output at once.
//
//   kestrova-democlient [RRGGBB]
//
// It prints "ready" once the window is shown and the keyboard is its own, then one line per
// key press that produces text ("key <text>"), and runs until it is killed. The keyboard is
// grabbed rather than focused: no window manager runs on the demo's display, and the host's
// own windows (its prompt, its panel) come and go above this one during a session.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

unsigned long parseColour(const char* hex) {
  char* end = nullptr;
  unsigned long v = std::strtoul(hex, &end, 16);
  if (end == hex || *end != '\0' || std::strlen(hex) != 6) {
    std::fprintf(stderr, "democlient: colour must be RRGGBB: %s\n", hex);
    std::exit(2);
  }
  return v;
}

bool grabKeyboard(Display* d, Window w) {
  // The grab fails while another client holds one or the window is not yet viewable; it is
  // retried for a while (10 s in all).
  for (int i = 0; i < 200; ++i) {
    if (XGrabKeyboard(d, w, True, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess) {
      return true;
    }
    timespec pause{0, 50'000'000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long rgb = parseColour(argc > 1 ? argv[1] : "ff00ff");
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "democlient: cannot open display\n");
    return 1;
  }
  const int screen = DefaultScreen(d);
  // Most of the screen, so the colour dominates any picture of it; the top-left corner is the
  // origin a display without a window manager gives a window.
  const unsigned width = DisplayWidth(d, screen) * 3 / 4;
  const unsigned height = DisplayHeight(d, screen) * 3 / 4;
  XSetWindowAttributes attrs{};
  attrs.background_pixel = rgb;  // TrueColor, 24 bits: the pixel is the colour itself
  attrs.event_mask = KeyPressMask | ExposureMask | StructureNotifyMask;
  Window w = XCreateWindow(d, RootWindow(d, screen), 0, 0, width, height, 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attrs);
  XStoreName(d, w, "kestrova demo client");
  XMapRaised(d, w);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MapNotify) break;
  }
  if (!grabKeyboard(d, w)) {
    std::fprintf(stderr, "democlient: cannot grab the keyboard\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type != KeyPress) continue;
    char text[32];
    KeySym sym;
    int n = XLookupString(&e.xkey, text, sizeof(text) - 1, &sym, nullptr);
    if (n <= 0) continue;
    text[n] = '\0';
    std::printf("key %s\n", text);
    std::fflush(stdout);
  }
}
