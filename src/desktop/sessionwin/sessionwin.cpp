#include "desktop/sessionwin/sessionwin.h"

#include <array>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/random.h"
#include "base/utf8.h"
#include "kep/b64u.h"

namespace kestrova::sessionwin {

namespace {

// The query value escaped as a URL query component (base64url needs none of it today, but the
// address must stay right whatever the token's alphabet).
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

base::Result<base::JSONValue> Args(std::string_view method, std::string_view args, size_t want) {
  auto v = base::ParseJSON(args);
  if (!v.has_value() || v->kind != base::JSONKind::kArray || v->items.size() != want) {
    return base::Fail(base::Errorf("sessionwin: %s: want %d arguments", method, want));
  }
  for (const auto& it : v->items) {
    if (it.kind != base::JSONKind::kString) {
      return base::Fail(base::Errorf("sessionwin: %s: want string arguments", method));
    }
  }
  return v;
}

std::string JSONString(std::string_view s) {
  base::JSONWriter w;
  w.String(s);
  return w.Take();
}

}  // namespace

std::shared_ptr<Service> Service::New(std::shared_ptr<Opener> opener, std::shared_ptr<Ender> ender,
                                      RandomSource random) {
  if (!random) random = [](std::span<uint8_t> out) { return base::TryRandomFill(out); };
  return std::shared_ptr<Service>(
      new Service(std::move(opener), std::move(ender), std::move(random)));
}

Service::Service(std::shared_ptr<Opener> opener, std::shared_ptr<Ender> ender, RandomSource random)
    : opener_(std::move(opener)),
      random_(std::move(random)),
      table_(std::make_shared<table>(std::move(ender))) {}

base::Result<std::string> Service::Open(std::string_view title) {
  if (!base::ValidUTF8(title)) return base::Fail(ErrBadTitle);
  const size_t runes = base::CountRunes(title);
  if (runes < 1 || runes > kMaxTitleRunes) return base::Fail(ErrBadTitle);

  std::array<uint8_t, kTokenBytes> raw{};
  if (base::Error err = random_(raw)) {
    return base::Fail(base::Errorf("sessionwin: window token: %w", err));
  }
  const std::string token = kep::EncodeB64u(crypto::ByteView(raw.data(), raw.size()));
  const std::string url = "/session.html?w=" + QueryEscape(token);

  // The token is known (without a window) while the opener runs: a window that closes before
  // Open returns still finds its entry, so a session bound in that time is still ended and no
  // entry outlives its window.
  {
    std::lock_guard l(table_->mu);
    table_->windows.emplace(token, entry{});
  }
  auto win = opener_->Open(url, std::string(title), [weak = std::weak_ptr<table>(table_), token] {
    if (auto t = weak.lock()) t->closed(token);
  });
  if (!win.has_value() || !*win) {
    {
      std::lock_guard l(table_->mu);
      table_->windows.erase(token);
    }
    base::Error err = win.has_value() ? base::Error::New("no window") : win.error();
    return base::Fail(base::Errorf("sessionwin: open window: %w", err));
  }
  bool open = false;
  {
    std::lock_guard l(table_->mu);
    auto it = table_->windows.find(token);
    if (it != table_->windows.end()) {
      it->second.win = *win;
      open = true;
    }
  }
  if (open) {
    (*win)->Show();
    (*win)->Focus();
  }
  return token;
}

base::Error Service::Bind(std::string_view token, std::string_view sid) {
  if (!kep::DecodeB64uSize(sid, kSessionIDBytes).has_value()) return ErrNotSessionID;
  std::lock_guard l(table_->mu);
  auto it = table_->windows.find(token);
  if (it == table_->windows.end()) return ErrNoSuchWindow;
  if (!it->second.sid.empty()) return ErrAlreadyBound;
  it->second.sid = std::string(sid);
  return {};
}

base::Error Service::Close(std::string_view token) {
  std::shared_ptr<Window> win;
  {
    std::lock_guard l(table_->mu);
    auto it = table_->windows.find(token);
    if (it == table_->windows.end() || !it->second.win) return ErrNoSuchWindow;
    win = it->second.win;
  }
  win->Close();
  return {};
}

void Service::table::closed(const std::string& token) {
  std::string sid;
  {
    std::lock_guard l(mu);
    auto it = windows.find(token);
    if (it == windows.end()) return;
    sid = std::move(it->second.sid);
    windows.erase(it);
  }
  if (!sid.empty()) {
    base::IgnoreError(ender->Cancel(sid),
                      "the session is already over or the bridge reports it to the page itself");
  }
}

size_t Service::OpenWindows() const {
  std::lock_guard l(table_->mu);
  return table_->windows.size();
}

webview::Service Service::PageService() {
  webview::Service s;
  s.name = std::string(kServiceName);
  std::weak_ptr<Service> weak = weak_from_this();
  auto self = [weak]() -> base::Result<std::shared_ptr<Service>> {
    auto p = weak.lock();
    if (!p) return base::Fail(ErrNoSuchWindow);
    return p;
  };
  s.methods.emplace_back(
      "Open",
      [self](const webview::CallContext&, std::string_view args) -> base::Result<std::string> {
        auto a = Args("Open", args, 1);
        if (!a) return base::Fail(a.error());
        auto svc = self();
        if (!svc) return base::Fail(svc.error());
        auto token = (*svc)->Open(a->items[0].text);
        if (!token) return base::Fail(token.error());
        return JSONString(*token);
      });
  s.methods.emplace_back(
      "Bind",
      [self](const webview::CallContext&, std::string_view args) -> base::Result<std::string> {
        auto a = Args("Bind", args, 2);
        if (!a) return base::Fail(a.error());
        auto svc = self();
        if (!svc) return base::Fail(svc.error());
        if (base::Error err = (*svc)->Bind(a->items[0].text, a->items[1].text)) {
          return base::Fail(err);
        }
        return std::string("null");
      });
  s.methods.emplace_back(
      "Close",
      [self](const webview::CallContext&, std::string_view args) -> base::Result<std::string> {
        auto a = Args("Close", args, 1);
        if (!a) return base::Fail(a.error());
        auto svc = self();
        if (!svc) return base::Fail(svc.error());
        if (base::Error err = (*svc)->Close(a->items[0].text)) return base::Fail(err);
        return std::string("null");
      });
  return s;
}

}  // namespace kestrova::sessionwin
