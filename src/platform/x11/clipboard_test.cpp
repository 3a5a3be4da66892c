#include <gtest/gtest.h>
// Xlib's macros must come after the test framework's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "base/task.h"
#include "platform/x11/clipboard.h"
#include "platform/x11/testwindow.h"

namespace kestrova::x11 {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A second X client that copies and pastes the way desktop applications do, written
// independently of Clipboard so that both sides of the protocol are checked.
class Peer {
 public:
  Peer() {
    dpy_ = XOpenDisplay(nullptr);
    if (dpy_ == nullptr) return;
    XSetWindowAttributes a{};
    a.event_mask = PropertyChangeMask;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent,
                         CWEventMask, &a);
    clip_ = XInternAtom(dpy_, "CLIPBOARD", False);
    targets_ = XInternAtom(dpy_, "TARGETS", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    incr_ = XInternAtom(dpy_, "INCR", False);
    hint_ = XInternAtom(dpy_, "x-kde-passwordManagerHint", False);
    prop_ = XInternAtom(dpy_, "PEER_PASTE", False);
  }
  ~Peer() {
    StopServing();
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // Takes the clipboard. With serve, answers requests on a task until StopServing; without,
  // never answers (a hung application).
  void Copy(std::string text, std::string hint, bool serve) {
    StopServing();
    text_ = std::move(text);
    hint_value_ = std::move(hint);
    XSetSelectionOwner(dpy_, clip_, win_, CurrentTime);
    XSync(dpy_, False);
    if (!serve) return;
    stop_ = false;
    group_.emplace();
    group_->Go([this](const base::Context&) {
      while (!stop_.load()) {
        while (XPending(dpy_) > 0) {
          XEvent ev;
          XNextEvent(dpy_, &ev);
          Handle(ev);
        }
        pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
        (void)poll(&fd, 1, 20);
      }
      return base::Error();
    });
  }
  void StopServing() {
    if (!group_) return;
    stop_ = true;
    (void)group_->Wait();  // the serving task reports no errors
    group_.reset();
  }

  // Pastes UTF8_STRING; nullopt when the owner refused or did not answer within 5 s.
  std::optional<std::string> Paste() {
    XDeleteProperty(dpy_, win_, prop_);
    XConvertSelection(dpy_, clip_, utf8_, prop_, win_, CurrentTime);
    XFlush(dpy_);
    XEvent ev;
    if (!Next(ev, [&](const XEvent& e) { return e.type == SelectionNotify; })) return {};
    if (ev.xselection.property == None) return {};
    Atom type;
    std::string data = Get(type);
    if (type != incr_) return data;
    std::string all;
    for (;;) {
      if (!Next(ev, [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.atom == prop_ &&
                   e.xproperty.state == PropertyNewValue;
          })) {
        return {};
      }
      std::string piece = Get(type);
      if (piece.empty()) return all;
      all += piece;
    }
  }

 private:
  template <class P>
  bool Next(XEvent& ev, P want) {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
    while (SteadyClock::now() < deadline) {
      while (XPending(dpy_) > 0) {
        XNextEvent(dpy_, &ev);
        if (want(ev)) return true;
      }
      pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
      (void)poll(&fd, 1, 20);
    }
    return false;
  }

  std::string Get(Atom& type) {
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy_, win_, prop_, 0, 1 << 24, True, AnyPropertyType, &type, &format, &n,
                       &after, &data);
    std::string out;
    if (data != nullptr) {
      if (format == 8) out.assign(reinterpret_cast<char*>(data), n);
      XFree(data);
    }
    return out;
  }

  void Handle(const XEvent& ev) {
    if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete && sending_ &&
        ev.xproperty.window == to_ && ev.xproperty.atom == to_prop_) {
      const size_t n = std::min<size_t>(kPiece, text_.size() - sent_);
      XChangeProperty(dpy_, to_, to_prop_, utf8_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text_.data() + sent_),
                      static_cast<int>(n));
      sent_ += n;
      if (n == 0) sending_ = false;
      XFlush(dpy_);
      return;
    }
    if (ev.type != SelectionRequest) return;
    const XSelectionRequestEvent& r = ev.xselectionrequest;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = r.property;
    if (r.target == targets_) {
      Atom list[3] = {targets_, utf8_, hint_};
      XChangeProperty(dpy_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list), hint_value_.empty() ? 2 : 3);
    } else if (r.target == hint_ && !hint_value_.empty()) {
      XChangeProperty(dpy_, r.requestor, r.property, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(hint_value_.data()),
                      static_cast<int>(hint_value_.size()));
    } else if (r.target == utf8_ && text_.size() > kPiece) {
      XSelectInput(dpy_, r.requestor, PropertyChangeMask);
      long size = static_cast<long>(text_.size());
      XChangeProperty(dpy_, r.requestor, r.property, incr_, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&size), 1);
      sending_ = true;
      sent_ = 0;
      to_ = r.requestor;
      to_prop_ = r.property;
    } else if (r.target == utf8_) {
      XChangeProperty(dpy_, r.requestor, r.property, utf8_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text_.data()),
                      static_cast<int>(text_.size()));
    } else {
      reply.property = None;
    }
    XSendEvent(dpy_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy_);
  }

  static constexpr size_t kPiece = 64 * 1024;
  ::Display* dpy_ = nullptr;
  ::Window win_ = 0;
  Atom clip_, targets_, utf8_, incr_, hint_, prop_;
  std::string text_, hint_value_;
  std::atomic<bool> stop_{false};
  std::optional<base::TaskGroup> group_;
  bool sending_ = false;
  size_t sent_ = 0;
  ::Window to_ = 0;
  Atom to_prop_ = None;
};

struct Rig {
  std::unique_ptr<PrivateXServer> server;
  std::unique_ptr<Clipboard> clip;
  std::unique_ptr<Peer> peer;
};

Rig Start() {
  Rig s;
  auto server = PrivateXServer::Start();
  if (!server) {
    ADD_FAILURE() << server.error().Text();
    return s;
  }
  s.server = std::move(*server);
  auto clip = Clipboard::Open();
  if (!clip) {
    ADD_FAILURE() << clip.error().Text();
    return s;
  }
  s.clip = std::move(*clip);
  s.peer = std::make_unique<Peer>();
  EXPECT_TRUE(s.peer->ok());
  return s;
}

std::string BigText() {
  std::string s;
  while (s.size() + 4 <= kClipboardMaxText)
    s += "\xC3\xA9"
         "ab";  // "éab"
  s.append(kClipboardMaxText - s.size(), 'z');
  return s;
}

TEST(ClipboardX11, ExternalCopiesAreReadAndCounted) {
  Rig s = Start();
  ASSERT_TRUE(s.peer && s.peer->ok());
  auto empty = s.clip->Read();
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_FALSE(empty->present);

  auto seq0 = s.clip->Sequence();
  ASSERT_TRUE(seq0);
  uint32_t last = *seq0;
  using namespace std::string_literals;
  const std::pair<std::string, std::string> copies[] = {
      {"hello from the peer \xE2\x9C\x93 \xD0\x96", "hello from the peer \xE2\x9C\x93 \xD0\x96"},
      {"second copy", "second copy"},
      {"cut\0here"s, "cut"},  // text ends at the first NUL
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},  // invalid UTF-8 is repaired, not passed on
  };
  for (const auto& [text, want] : copies) {
    s.peer->Copy(text, "", true);
    auto seq = s.clip->Sequence();
    ASSERT_TRUE(seq);
    EXPECT_NE(*seq, last) << text;
    last = *seq;
    auto got = s.clip->Read();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got->present);
    EXPECT_EQ(got->text, want);
  }
}

TEST(ClipboardX11, OurOwnWriteMovesTheCounterOnceBeforeItReturns) {
  Rig s = Start();
  ASSERT_TRUE(s.peer && s.peer->ok());
  auto seq = [&] {
    auto v = s.clip->Sequence();
    EXPECT_TRUE(v) << v.error().Text();
    return v.value_or(0);
  };
  const uint32_t before = seq();
  ASSERT_FALSE(s.clip->Write("one"));
  EXPECT_EQ(seq(), before + 1);
  // Round trips through the server (a paste, further counter reads) deliver the notice of our
  // own taking; it must not count a second time.
  EXPECT_EQ(s.peer->Paste().value_or("<none>"), "one");
  EXPECT_EQ(seq(), before + 1);
  EXPECT_EQ(seq(), before + 1);
  // Taking it again while we hold it is a write of its own.
  ASSERT_FALSE(s.clip->Write("two"));
  EXPECT_EQ(seq(), before + 2);
  EXPECT_EQ(s.peer->Paste().value_or("<none>"), "two");
  EXPECT_EQ(seq(), before + 2);
  // Another client's copy still counts, and so does our taking it back.
  s.peer->Copy("theirs", "", true);
  EXPECT_EQ(seq(), before + 3);
  s.peer->StopServing();  // the peer's connection is used by one thread at a time
  ASSERT_FALSE(s.clip->Write("ours again"));
  EXPECT_EQ(seq(), before + 4);
  EXPECT_EQ(s.peer->Paste().value_or("<none>"), "ours again");
  EXPECT_EQ(seq(), before + 4);
}

TEST(ClipboardX11, OurWritesArePastedAndLargeTextsTravelInIncrements) {
  Rig s = Start();
  ASSERT_TRUE(s.peer && s.peer->ok());
  ASSERT_FALSE(s.clip->Write("from the host \xE2\x82\xAC"));
  EXPECT_EQ(s.peer->Paste().value_or("<none>"), "from the host \xE2\x82\xAC");
  auto own = s.clip->Read();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->text, "from the host \xE2\x82\xAC");

  const std::string big = BigText();
  ASSERT_FALSE(s.clip->Write(big));
  auto pasted = s.peer->Paste();
  ASSERT_TRUE(pasted);
  EXPECT_TRUE(*pasted == big) << pasted->size();

  s.peer->Copy(big, "", true);
  auto got = s.clip->Read();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->text == big) << got->text.size();

  s.peer->Copy(big + "x", "", true);
  auto over = s.clip->Read();
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrClipboardLarge)) << over.error().Text();
}

TEST(ClipboardX11, SecretCopiesAreNotPresentAndHungOwnersAreBusy) {
  Rig s = Start();
  ASSERT_TRUE(s.peer && s.peer->ok());
  s.peer->Copy("hunter2", "secret", true);
  auto got = s.clip->Read();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(got->present);
  EXPECT_EQ(got->text, "");

  s.peer->Copy("not secret", "accepted", true);
  got = s.clip->Read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "not secret");

  s.peer->Copy("never sent", "", false);
  auto busy = s.clip->Read();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::Is(busy.error(), ErrSelectionBusy)) << busy.error().Text();
}

TEST(ClipboardX11, CloseEndsEveryCall) {
  Rig s = Start();
  ASSERT_TRUE(s.clip);
  s.clip->Close();
  s.clip->Close();
  auto r = s.clip->Read();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == ErrClipboardClosed);
  EXPECT_TRUE(s.clip->Write("x") == ErrClipboardClosed);
  auto q = s.clip->Sequence();
  ASSERT_FALSE(q);
}

}  // namespace
}  // namespace kestrova::x11
