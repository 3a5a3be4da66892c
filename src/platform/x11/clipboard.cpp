#include "platform/x11/clipboard.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/task.h"
#include "base/utf8.h"
#include "platform/x11/display_impl.h"

namespace kestrova::x11 {

const base::Error ErrSelectionBusy = base::Error::New("x11: the clipboard owner does not answer");
const base::Error ErrClipboardClosed = base::Error::New("x11: clipboard closed");
const base::Error ErrClipboardLarge = base::Error::New("x11: clipboard text too large");

namespace {

using Clock = std::chrono::steady_clock;

// An owner gets 20 tries of 10 ms to answer a request, as long as a locked clipboard gets
// elsewhere; once an incremental transfer runs, each further piece may take longer.
constexpr auto kAnswerWait = std::chrono::milliseconds(200);
constexpr auto kPieceWait = std::chrono::seconds(2);
// Outgoing incremental transfers whose reader went quiet are dropped after this.
constexpr auto kStaleTransfer = std::chrono::seconds(10);
// Raw bytes accepted before decoding: twice the text limit covers Latin-1 and stray NULs.
constexpr size_t kMaxRaw = 2 * kClipboardMaxText + 2;

struct Property {
  Atom type = None;
  int format = 0;
  std::string bytes;        // format 8
  std::vector<Atom> atoms;  // format 32
};

struct Transfer {
  ::Window requestor;
  Atom property;
  Atom type;
  std::shared_ptr<const std::string> data;
  size_t offset = 0;
  Clock::time_point last;
};

struct Request {
  std::function<void()> run;
  std::function<void()> closed;
};

std::string Latin1ToUTF8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) base::AppendRune(out, c);
  return out;
}

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    base::AppendRune(out, r);
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace

struct Clipboard::State {
  std::unique_ptr<Display> display;
  ::Display* dpy = nullptr;
  ::Window win = 0;
  int fixes_event = 0;
  size_t chunk = 0;
  Atom clipboard, targets, timestamp, utf8, text_plain, incr, hint, prop, stamp;

  // Thread-only state.
  bool owned = false;
  std::shared_ptr<const std::string> text;
  Time owned_at = CurrentTime;
  std::vector<Transfer> transfers;
  std::atomic<uint32_t> seq{1};

  int wake = -1;
  std::mutex mu;
  std::deque<Request> reqs;  // guarded by mu
  bool quit = false;         // guarded by mu
  base::TaskGroup group;

  ~State() {
    if (wake >= 0) close(wake);
  }

  template <class T>
  base::Result<T> Call(std::function<base::Result<T>()> f) {
    auto p = std::make_shared<std::promise<base::Result<T>>>();
    auto fut = p->get_future();
    {
      std::lock_guard lock(mu);
      if (quit) return base::Fail(ErrClipboardClosed);
      reqs.push_back(
          {[p, f] { p->set_value(f()); }, [p] { p->set_value(base::Fail(ErrClipboardClosed)); }});
    }
    uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);  // not an error: the counter cannot overflow here
    return fut.get();
  }

  bool Lost() const { return display->Lost(); }

  void Loop() {
    for (;;) {
      std::deque<Request> batch;
      bool stop;
      {
        std::lock_guard lock(mu);
        batch.swap(reqs);
        stop = quit;
      }
      if (stop) {
        for (Request& r : batch) r.closed();
        break;
      }
      for (Request& r : batch) r.run();
      Pump();
      DropStale();
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake, POLLIN, 0}};
      if (XPending(dpy) > 0) continue;
      if (poll(fds, 2, 1000) > 0 && (fds[1].revents & POLLIN)) {
        uint64_t n;
        (void)!read(wake, &n, sizeof n);  // not an error: only a wake-up
      }
    }
    transfers.clear();
    XDestroyWindow(dpy, win);
    XFlush(dpy);
  }

  void Pump() {
    while (!Lost() && XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      Handle(ev);
    }
  }

  // Handles events until one satisfies want (returned) or the deadline passes.
  template <class P>
  std::optional<XEvent> WaitFor(P want, Clock::time_point deadline) {
    for (;;) {
      while (!Lost() && XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (want(ev)) return ev;
        Handle(ev);
      }
      if (Lost()) return std::nullopt;
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return std::nullopt;
      pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      (void)poll(&fd, 1, static_cast<int>(ms));  // not an error: readiness is rechecked by the loop
    }
  }

  void Handle(const XEvent& ev) {
    if (ev.type == fixes_event + XFixesSelectionNotify) {
      const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
      // Our own taking of the selection was counted inside Write: counting its notice again
      // here, whenever it happens to be read, would make a caller that took the counter right
      // after its write see a change of its own making.
      const bool ours = n.subtype == XFixesSetSelectionOwnerNotify && n.owner == win;
      if (n.selection == clipboard && !ours) seq.fetch_add(1);
      return;
    }
    switch (ev.type) {
      case SelectionRequest:
        Serve(ev.xselectionrequest);
        break;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard) {
          owned = false;
          text.reset();
        }
        break;
      case PropertyNotify:
        if (ev.xproperty.state == PropertyDelete) Continue(ev.xproperty.window, ev.xproperty.atom);
        break;
      default:
        break;
    }
  }

  void Serve(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    const Atom prop = req.property != None ? req.property : req.target;
    const bool ours = owned && text && req.selection == clipboard &&
                      (req.time == CurrentTime || req.time >= owned_at);
    (void)internal::Trap(dpy, [&] {  // not an error: an X error here is of no consequence
      if (ours && req.target == targets) {
        const Atom list[] = {targets, timestamp, utf8, text_plain};
        XChangeProperty(dpy, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), 4);
        reply.property = prop;
      } else if (ours && req.target == timestamp) {
        const long t = static_cast<long>(owned_at);
        XChangeProperty(dpy, req.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
        reply.property = prop;
      } else if (ours && (req.target == utf8 || req.target == text_plain)) {
        if (text->size() > chunk) {
          // Too large for one request: announce the size and hand out pieces each time the
          // reader deletes the property.
          XSelectInput(dpy, req.requestor, PropertyChangeMask);
          const long size = static_cast<long>(text->size());
          XChangeProperty(dpy, req.requestor, prop, incr, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          std::erase_if(transfers, [&](const Transfer& t) {
            return t.requestor == req.requestor && t.property == prop;
          });
          transfers.push_back({req.requestor, prop, req.target, text, 0, Clock::now()});
        } else {
          XChangeProperty(dpy, req.requestor, prop, req.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text->data()),
                          static_cast<int>(text->size()));
        }
        reply.property = prop;
      }
      XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    });
  }

  void Continue(::Window w, Atom property) {
    auto it = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& t) {
      return t.requestor == w && t.property == property;
    });
    if (it == transfers.end()) return;
    const size_t n = std::min(chunk, it->data->size() - it->offset);
    const int code = internal::Trap(dpy, [&] {
      XChangeProperty(dpy, w, property, it->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->data->data() + it->offset),
                      static_cast<int>(n));
    });
    it->offset += n;
    it->last = Clock::now();
    // The empty piece ends the transfer.
    if (n == 0 || code != 0) {
      // not an error: an X error here is of no consequence
      (void)internal::Trap(dpy, [&] { XSelectInput(dpy, w, NoEventMask); });
      transfers.erase(it);
    }
  }

  void DropStale() {
    const auto now = Clock::now();
    std::erase_if(transfers, [&](const Transfer& t) { return now - t.last > kStaleTransfer; });
  }

  Time ServerTime() {
    XChangeProperty(dpy, win, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    auto ev = WaitFor(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == stamp;
        },
        Clock::now() + kPieceWait);
    return ev ? ev->xproperty.time : CurrentTime;
  }

  // Reads our property (deleting it). Fails when it is larger than the raw limit.
  base::Result<Property> Take() {
    Property p;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, win, prop, 0, static_cast<long>(kMaxRaw / 4 + 1), True,
                           AnyPropertyType, &p.type, &p.format, &n, &after, &data) != Success) {
      return base::Fail(base::Errorf("x11: read the clipboard property"));
    }
    if (after > 0) {
      XFree(data);
      XDeleteProperty(dpy, win, prop);
      return base::Fail(ErrClipboardLarge);
    }
    if (data != nullptr) {
      if (p.format == 8) {
        p.bytes.assign(reinterpret_cast<const char*>(data), n);
      } else if (p.format == 32) {
        const auto* l = reinterpret_cast<const unsigned long*>(data);
        p.atoms.assign(l, l + n);
      }
      XFree(data);
    }
    return p;
  }

  // Asks the owner for target. Empty when the owner refuses it.
  base::Result<std::optional<Property>> Convert(Atom target) {
    XDeleteProperty(dpy, win, prop);
    XConvertSelection(dpy, clipboard, target, prop, win, CurrentTime);
    XFlush(dpy);
    auto ev = WaitFor(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == win &&
                 e.xselection.selection == clipboard && e.xselection.target == target;
        },
        Clock::now() + kAnswerWait);
    if (!ev) {
      if (Lost()) return base::Fail(base::Errorf("x11: the display connection broke"));
      return base::Fail(ErrSelectionBusy);
    }
    if (ev->xselection.property == None) return std::optional<Property>();
    auto p = Take();
    if (!p) return base::Fail(p.error());
    if (p->type != incr) return std::optional<Property>(std::move(*p));
    // Incremental transfer: deleting the property (Take did) asks for each next piece.
    Property all;
    for (;;) {
      auto piece = WaitFor(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == win &&
                   e.xproperty.atom == prop && e.xproperty.state == PropertyNewValue;
          },
          Clock::now() + kPieceWait);
      if (!piece) return base::Fail(ErrSelectionBusy);
      auto part = Take();
      if (!part) return base::Fail(part.error());
      if (part->bytes.empty()) break;
      all.type = part->type;
      all.format = part->format;
      all.bytes += part->bytes;
      if (all.bytes.size() > kMaxRaw) return base::Fail(ErrClipboardLarge);
    }
    return std::optional<Property>(std::move(all));
  }

  base::Result<ClipboardText> Read() {
    const ::Window owner = XGetSelectionOwner(dpy, clipboard);
    if (owner == None) return ClipboardText{};
    if (owner == win) {
      if (!owned || !text) return ClipboardText{};
      return ClipboardText{*text, true};
    }
    auto list = Convert(targets);
    if (!list) return base::Fail(list.error());
    std::vector<Atom> offered;
    if (*list) offered = (*list)->atoms;
    auto has = [&](Atom a) {
      return std::find(offered.begin(), offered.end(), a) != offered.end();
    };
    if (has(hint)) {
      auto h = Convert(hint);
      if (!h) return base::Fail(h.error());
      if (*h && (*h)->bytes == "secret") return ClipboardText{};
    }
    std::vector<Atom> tries;
    if (!*list || has(utf8)) tries.push_back(utf8);
    if (!*list || has(XA_STRING)) tries.push_back(XA_STRING);
    for (Atom t : tries) {
      auto got = Convert(t);
      if (!got) return base::Fail(got.error());
      if (!*got || (*got)->format != 8) continue;
      std::string_view raw = (*got)->bytes;
      if (size_t nul = raw.find('\0'); nul != std::string_view::npos) raw = raw.substr(0, nul);
      std::string out = t == XA_STRING ? Latin1ToUTF8(raw) : Sanitize(raw);
      if (out.size() > kClipboardMaxText) return base::Fail(ErrClipboardLarge);
      return ClipboardText{std::move(out), true};
    }
    return ClipboardText{};
  }

  base::Error Write(std::string_view t) {
    const Time now = ServerTime();
    text = std::make_shared<const std::string>(t);
    XSetSelectionOwner(dpy, clipboard, win, now);
    if (XGetSelectionOwner(dpy, clipboard) != win) {
      owned = false;
      text.reset();
      return base::Errorf("x11: could not take the clipboard");
    }
    owned = true;
    owned_at = now;
    seq.fetch_add(1);
    return {};
  }
};

Clipboard::Clipboard(std::unique_ptr<State> s) : s_(std::move(s)) {}

Clipboard::~Clipboard() { Close(); }

base::Result<std::unique_ptr<Clipboard>> Clipboard::Open(const std::string& name) {
  auto d = Display::Open(name);
  if (!d) return base::Fail(d.error());
  auto s = std::make_unique<State>();
  s->display = std::move(*d);
  ::Display* dpy = s->display->impl_->dpy;
  s->dpy = dpy;
  int error_base = 0;
  if (!XFixesQueryExtension(dpy, &s->fixes_event, &error_base)) {
    return base::Fail(base::Errorf("x11: the display has no XFixes extension"));
  }
  s->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake < 0) return base::Fail(base::Error::FromErrno(errno, "eventfd"));
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  s->win = XCreateWindow(dpy, s->display->impl_->root, -10, -10, 1, 1, 0, 0, InputOnly,
                         CopyFromParent, CWEventMask, &attrs);
  s->clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  s->targets = XInternAtom(dpy, "TARGETS", False);
  s->timestamp = XInternAtom(dpy, "TIMESTAMP", False);
  s->utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  s->text_plain = XInternAtom(dpy, "text/plain;charset=utf-8", False);
  s->incr = XInternAtom(dpy, "INCR", False);
  s->hint = XInternAtom(dpy, "x-kde-passwordManagerHint", False);
  s->prop = XInternAtom(dpy, "KESTROVA_CLIPBOARD", False);
  s->stamp = XInternAtom(dpy, "KESTROVA_CLIPBOARD_TIME", False);
  long max = XExtendedMaxRequestSize(dpy);
  if (max == 0) max = XMaxRequestSize(dpy);
  s->chunk = static_cast<size_t>(std::clamp<long>(max * 4 - 1024, 4096, 256 * 1024));
  XFixesSelectSelectionInput(dpy, s->win, s->clipboard,
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  if (internal::Trap(dpy, [] {}) != 0 || s->display->Lost()) {
    return base::Fail(base::Errorf("x11: cannot create the clipboard window"));
  }
  // From here on only the clipboard thread uses the connection.
  State* st = s.get();
  st->group.Go([st](const base::Context&) -> base::Error {
    st->Loop();
    return {};
  });
  return std::unique_ptr<Clipboard>(new Clipboard(std::move(s)));
}

base::Result<ClipboardText> Clipboard::Read() {
  return s_->Call<ClipboardText>([this] { return s_->Read(); });
}

base::Error Clipboard::Write(std::string_view text) {
  std::string copy(text);
  auto r = s_->Call<bool>([this, &copy]() -> base::Result<bool> {
    if (base::Error err = s_->Write(copy)) return base::Fail(err);
    return true;
  });
  return r ? base::Error() : r.error();
}

base::Result<uint32_t> Clipboard::Sequence() {
  // A round trip first, so that every change the server made before this call is counted.
  return s_->Call<uint32_t>([this]() -> base::Result<uint32_t> {
    XSync(s_->dpy, False);
    s_->Pump();
    return s_->seq.load();
  });
}

void Clipboard::Close() {
  {
    std::lock_guard lock(s_->mu);
    s_->quit = true;
  }
  uint64_t one = 1;
  (void)!write(s_->wake, &one, sizeof one);  // not an error: only a wake-up
  base::IgnoreError(s_->group.Wait(), "the loop reports no errors");
}

}  // namespace kestrova::x11
