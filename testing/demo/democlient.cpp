// The demo's stand-in for an application on the host's display: one window filled with a solid
// colour, so that the viewer can find the host's screen in the decoded video, which holds the
// keyboard and writes what reaches it to standard output at once.
//
//   kestrova-democlient [RRGGBB]
//   kestrova-democlient --press KEYSYM
//
// It prints "screen <width> <height>" and "ready" once the window is shown and the keyboard is
// its own, then one line per event, and runs until it is killed:
//   keysym <name>          a key press, by the name of its keysym ("a", "Super_L")
//   key <text>             the text that key press produces, when it produces any
//   button <n> <x> <y>     a button press, with the pointer's place on the screen
//   owned                  the CLIPBOARD selection is its own (after "own")
//   lost                   another client took the CLIPBOARD selection from it
//   clipboard <text>       the CLIPBOARD selection's text (after "read")
//   clipboard-none         the selection has no owner or no text it would give
// Commands come as lines on standard input:
//   own <text>             owns the CLIPBOARD selection, holding text
//   read                   asks the CLIPBOARD selection's owner for its text
// The keyboard is grabbed rather than focused: no window manager runs on the demo's display,
// and the host's own windows (its prompt, its panel) come and go above this one. A button press
// also gives it the input focus, as a window manager's click-to-focus would: the host's panel
// takes the focus when it opens, the host keeps a viewer's keys from whatever of its own holds
// the focus, and a viewer clicks into the application to type there.
//
// With --press it presses and releases one key on its display, as the display's own keyboard
// (through the XTest extension, but from the keyboard device rather than XTest's own), and ends.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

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

// The display's own keyboard: a slave keyboard that is not the XTest extension's. Keys sent
// from it count as a user's; programs that watch the input tell XTest's own device apart.
XDevice* ownKeyboard(Display* d) {
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
  int id = -1;
  for (int i = 0; i < n && id < 0; ++i) {
    if (info[i].use == XISlaveKeyboard && std::strstr(info[i].name, "XTEST") == nullptr) {
      id = info[i].deviceid;
    }
  }
  if (info != nullptr) XIFreeDeviceInfo(info);
  return id < 0 ? nullptr : XOpenDevice(d, static_cast<XID>(id));
}

int press(const char* name) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "democlient: cannot open display\n");
    return 1;
  }
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) {
    std::fprintf(stderr, "democlient: the display has no XTest extension\n");
    return 1;
  }
  const KeySym sym = XStringToKeysym(name);
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
  if (code == 0) {
    std::fprintf(stderr, "democlient: no key for %s\n", name);
    return 1;
  }
  XDevice* kb = ownKeyboard(d);
  if (kb == nullptr) {
    std::fprintf(stderr, "democlient: the display has no keyboard of its own\n");
    return 1;
  }
  XTestFakeDeviceKeyEvent(d, kb, code, True, nullptr, 0, CurrentTime);
  XTestFakeDeviceKeyEvent(d, kb, code, False, nullptr, 0, CurrentTime);
  XSync(d, False);
  XCloseDevice(d, kb);
  XCloseDisplay(d);
  return 0;
}

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// One line per value: a text with line breaks would read as several events.
std::string oneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

struct Atoms {
  Atom clipboard, utf8, targets, text, reply;
};

// Answers another client's request for the selection this window holds.
void serve(Display* d, const Atoms& a, const XSelectionRequestEvent& r, const std::string& held) {
  XSelectionEvent out{};
  out.type = SelectionNotify;
  out.display = d;
  out.requestor = r.requestor;
  out.selection = r.selection;
  out.target = r.target;
  out.time = r.time;
  // An old client names no property: the target is the property then.
  const Atom prop = r.property == None ? r.target : r.property;
  out.property = None;
  if (r.selection == a.clipboard) {
    if (r.target == a.targets) {
      const Atom list[] = {a.targets, a.utf8, XA_STRING, a.text};
      XChangeProperty(d, r.requestor, prop, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list), 4);
      out.property = prop;
    } else if (r.target == a.utf8 || r.target == XA_STRING || r.target == a.text) {
      const Atom type = r.target == a.text ? a.utf8 : r.target;
      XChangeProperty(d, r.requestor, prop, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(held.data()),
                      static_cast<int>(held.size()));
      out.property = prop;
    }
  }
  XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&out));
  XFlush(d);
}

// The text the owner put on this window's reply property, or "clipboard-none".
void readReply(Display* d, Window w, const Atoms& a, const XSelectionEvent& e) {
  if (e.property == None) {
    say("clipboard-none");
    return;
  }
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  const int got = XGetWindowProperty(d, w, e.property, 0, 1 << 20, True, AnyPropertyType, &type,
                                     &format, &n, &after, &data);
  if (got != Success || data == nullptr || format != 8 || (type != a.utf8 && type != XA_STRING)) {
    say("clipboard-none");
  } else {
    say("clipboard " + oneLine(std::string(reinterpret_cast<char*>(data), n)));
  }
  if (data != nullptr) XFree(data);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--press") == 0) return press(argv[2]);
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
  attrs.event_mask = KeyPressMask | ButtonPressMask | ExposureMask | StructureNotifyMask;
  Window w = XCreateWindow(d, RootWindow(d, screen), 0, 0, width, height, 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attrs);
  XStoreName(d, w, "kestrova demo client");
  const Atoms a{XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "UTF8_STRING", False),
                XInternAtom(d, "TARGETS", False), XInternAtom(d, "TEXT", False),
                XInternAtom(d, "KESTROVA_DEMO_CLIPBOARD", False)};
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
  say("screen " + std::to_string(DisplayWidth(d, screen)) + " " +
      std::to_string(DisplayHeight(d, screen)));
  say("ready");

  std::string held;     // the text of the CLIPBOARD selection while this window owns it
  std::string pending;  // standard input up to its next line break
  bool input = true;    // standard input has not ended
  for (;;) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      switch (e.type) {
        case KeyPress: {
          char text[32];
          KeySym sym = NoSymbol;
          int n = XLookupString(&e.xkey, text, sizeof(text) - 1, &sym, nullptr);
          const char* name = sym == NoSymbol ? nullptr : XKeysymToString(sym);
          say(std::string("keysym ") + (name != nullptr ? name : "NoSymbol"));
          if (n > 0) say("key " + std::string(text, n));
          break;
        }
        case ButtonPress:
          XSetInputFocus(d, w, RevertToParent, CurrentTime);
          XSync(d, False);  // focused before the press is reported
          say("button " + std::to_string(e.xbutton.button) + " " +
              std::to_string(e.xbutton.x_root) + " " + std::to_string(e.xbutton.y_root));
          break;
        case SelectionRequest:
          serve(d, a, e.xselectionrequest, held);
          break;
        case SelectionClear:
          if (e.xselectionclear.selection == a.clipboard) say("lost");
          break;
        case SelectionNotify:
          if (e.xselection.selection == a.clipboard) readReply(d, w, a, e.xselection);
          break;
        default:
          break;
      }
    }
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(fds, input ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    // A readable display connection is read by XPending above.
    if (fds[0].revents & (POLLERR | POLLHUP)) return 1;
    if (!input || (fds[1].revents & (POLLIN | POLLHUP)) == 0) continue;
    char buf[4096];
    const ssize_t n = read(0, buf, sizeof(buf));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      input = false;
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.rfind("own ", 0) == 0) {
        held = line.substr(4);
        XSetSelectionOwner(d, a.clipboard, w, CurrentTime);
        say(XGetSelectionOwner(d, a.clipboard) == w ? "owned" : "lost");
      } else if (line == "read") {
        XConvertSelection(d, a.clipboard, a.utf8, a.reply, w, CurrentTime);
      }
      XFlush(d);
    }
  }
}
