// The host wiring's small parts: the lock proxy, the emitter, the guard handle, the beacon sink,
// the monitor cache, names and versions, the calling window, the protected folders, encoders
// and audio.
#include <algorithm>
#include <cctype>
#include <utility>

#include "agent/audio/opuscodec/opuscodec.h"
#include "agent/audio/wasapi/wasapi.h"
#include "agent/consent/engine.h"
#include "agent/encode/encode.h"
#include "agent/encode/mf/mf.h"
#include "agent/encode/openh264/loader.h"
#include "agent/encode/openh264/openh264.h"
#include "base/format.h"
#include "base/utf8.h"
#include "desktop/app/hostwiring_internal.h"
#include "desktop/app/runtime_internal.h"
#include "desktop/service/indicator.h"
#include "kep/beacon.h"
#include "platform/paths/style.h"

namespace kestrova::app::internal {

// ---- lockProxy

bool lockProxy::InputControlActive() {
  auto src = src_.load();
  if (!src || !*src) return false;
  return (*src)();
}

void lockProxy::Set(std::function<bool()> source) {
  src_.store(std::make_shared<const std::function<bool()>>(std::move(source)));
}

// ---- webviewEmitter

void webviewEmitter::Emit(std::string_view name, std::string_view payloadJSON) {
  app_->Emit(name, payloadJSON);
}

// ---- guardHandle

guardHandle::guardHandle(std::function<void()> release, std::unique_ptr<guard::Guard> g,
                         std::unique_ptr<consentwin::Shield> shield)
    : release_(std::move(release)), g_(std::move(g)), shield_(std::move(shield)) {
  forwarder_.Go([this](const base::Context& stop) {
    for (;;) {
      auto press = g_->Emergency().Recv(stop);
      if (!press) break;  // stopped, or the guard's queue closed
      // A token already waiting stands for this press too.
      (void)emergency_.TrySend(*press);  // not an error: a full queue already holds one
    }
    emergency_.Close();
    return base::Error();
  });
}

guardHandle::~guardHandle() { Close(); }

void guardHandle::Close() {
  std::call_once(closeOnce_, [this] {
    forwarder_.Cancel();
    g_->Close();
    if (release_) release_();
    base::IgnoreError(forwarder_.Wait(), "the forwarder reports nothing");
  });
}

base::Result<std::shared_ptr<host::Guard>> startGuard(const base::Context& ctx, hookShare& share,
                                                      guard::RectSink& sink,
                                                      guard::WindowAPI* windows,
                                                      bool child_windows) {
  auto held = share.acquire();
  if (!held) return base::Fail(held.error());
  guard::Config gc;
  gc.Hooks = held->hook;
  gc.Sink = &sink;
  gc.Windows = windows;
  gc.ChildWindows = child_windows;
  auto g = guard::Guard::New(ctx, gc);
  if (!g) {
    held->release();
    return base::Fail(base::Errorf("start the emergency hotkey: %w", g.error()));
  }
  auto shield = consentwin::NewGuardShield(g->get());
  if (!shield) {
    (*g)->Close();
    held->release();
    return base::Fail(shield.error());
  }
  return std::shared_ptr<host::Guard>(
      std::make_shared<guardHandle>(held->release, std::move(*g), std::move(*shield)));
}

// ---- runtimeBeacons

namespace {
std::shared_ptr<beaconSender> currentBeacons(Runtime& rt) {
  auto cur = rt.impl().current.load();
  if (!cur || !*cur) return nullptr;
  return std::dynamic_pointer_cast<beaconSender>(*cur);
}
}  // namespace

base::Error runtimeBeacons::SendBeacon(const base::Context& ctx, const kep::SessionBeacon& beacon) {
  auto c = currentBeacons(*rt_);
  if (!c) return ErrNoBeaconClient;
  return c->SendBeacon(ctx, beacon);
}

base::Duration runtimeBeacons::interval() const {
  auto c = currentBeacons(*rt_);
  return c ? c->BeaconInterval() : base::Duration{};
}

// ---- monitorCache

std::vector<annotate::Rect> monitorCache::Monitors() {
  std::lock_guard lock(mu_);
  const base::Duration now = clock_->Monotonic();
  if (at_ && now - *at_ < std::chrono::seconds(1)) return list_;
  base::Result<std::vector<capture::Monitor>> mons = base::Fail(capture::ErrUnavailable);
  if (enumerate_) {
    base::IgnoreError(base::CatchPanicVoid([&] { mons = enumerate_(); }),
                      "a failed enumeration keeps the list made before");
  }
  if (!mons) return list_;
  std::vector<annotate::Rect> list;
  for (const auto& m : *mons) {
    if (m.Index < 0) continue;
    if (static_cast<size_t>(m.Index) >= list.size()) list.resize(m.Index + 1);
    list[m.Index] = annotate::Rect{m.X, m.Y, int64_t{m.X} + m.W, int64_t{m.Y} + m.H};
  }
  list_ = std::move(list);
  at_ = now;
  return list_;
}

// ---- names and versions

namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    if (!base::IsSpace(r)) break;
    s.remove_prefix(n);
  }
  // Trailing: walk back to the start of the last rune.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           s.size() - start < 4) {
      start--;
    }
    auto [r, n] = base::DecodeRune(s.substr(start));
    if (start + n != s.size()) {
      // Not one whole rune: the last byte stands alone.
      start = s.size() - 1;
      r = base::kRuneError;
    }
    if (!base::IsSpace(r)) break;
    s = s.substr(0, start);
  }
  return s;
}

constexpr size_t kNameRunes = 64;
constexpr std::string_view kFallbackHostName = "Kestrova";

}  // namespace

std::string sanitizeName(std::string_view name) {
  std::string_view s = trimSpace(name);
  std::string out;
  size_t kept = 0;
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    s.remove_prefix(n == 0 ? 1 : n);
    if (!base::IsPrintRune(r)) continue;
    if (kept == kNameRunes) break;
    base::AppendRune(out, r);
    kept++;
  }
  return std::string(trimSpace(out));
}

std::string hostName(std::string_view deviceName,
                     const std::function<base::Result<std::string>()>& computerName) {
  std::string name = sanitizeName(deviceName);
  if (!name.empty()) return name;
  if (computerName) {
    base::Result<std::string> sys = base::Fail(base::Canceled);
    base::IgnoreError(base::CatchPanicVoid([&] { sys = computerName(); }),
                      "the fixed name stands in");
    if (sys) {
      name = sanitizeName(*sys);
      if (!name.empty()) return name;
    }
  }
  return std::string(kFallbackHostName);
}

service::Lang indicatorLang(std::string_view language, const std::function<std::string()>& system) {
  std::string tag(language);
  if (tag.empty() && system) {
    base::IgnoreError(base::CatchPanicVoid([&] { tag = system(); }), "English stands in");
  }
  return service::LangOf(tag);
}

std::string beaconVersion(std::string_view appVersion) {
  // A leading major.minor.patch, each of one to four digits.
  size_t pos = 0;
  std::string out;
  for (int part = 0; part < 3; part++) {
    size_t digits = 0;
    while (pos + digits < appVersion.size() && digits < 4 &&
           std::isdigit(static_cast<unsigned char>(appVersion[pos + digits]))) {
      digits++;
    }
    if (digits == 0) return "0.0.0";
    out.append(appVersion.substr(pos, digits));
    pos += digits;
    if (part < 2) {
      if (pos >= appVersion.size() || appVersion[pos] != '.') return "0.0.0";
      out.push_back('.');
      pos++;
    }
  }
  if (!kep::ParseBeaconVersion(out)) return "0.0.0";
  return out;
}

std::string beaconPlatform(std::string_view platform) {
  std::string p(platform);
  std::transform(p.begin(), p.end(), p.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view known : {"windows", "linux", "macos", "android", "web"}) {
    if (p == known) return p;
  }
  return "other";
}

// ---- the calling window

base::Context withCaller(const webview::CallContext& call) {
  return base::WithValue(call.ctx, callerWindow{call.window});
}

bool callerIsMainWindow(const base::Context& ctx) {
  const callerWindow* w = ctx.Value<callerWindow>();
  return w != nullptr && w->name == "main";
}

// ---- protected folders

std::vector<std::string> forbiddenFolders(const std::string& configDir, const HostOptions& o,
                                          const std::string& sealerDir) {
  const paths::Style& style = paths::NativeStyle();
  std::vector<std::string> out;
  for (const std::string* d : {&configDir, &o.KeystoreDir, &sealerDir, &o.SupportDir}) {
    if (d->empty() || !style.IsAbs(*d)) continue;
    std::string clean = style.Clean(*d);
    bool seen = false;
    for (const auto& e : out) seen = seen || style.Equal(e, clean);
    if (!seen) out.push_back(std::move(clean));
  }
  return out;
}

std::function<bool(std::string_view)> sensitiveIn(std::vector<std::string> folders) {
  // The consent engine asks about real paths; the folders count in their real form too.
  return consent::SensitiveFolders(folders);
}

// ---- encoders and audio

base::Result<host::Encoders> newEncoders(
    openh264::ConsentFunc ask, std::function<bool()> hardwareOff, const base::Logger& log,
    const std::function<base::Result<std::filesystem::path>()>& dir,
    std::function<bool()> systemCodec) {
  auto d = dir ? dir() : openh264::DefaultDir();
  if (!d) return base::Fail(base::Errorf("OpenH264 directory: %w", d.error()));
  openh264::Loader loader;
  loader.Dir = *d;
  loader.Consent = std::move(ask);

  host::Encoders out;
  out.Registry = encode::NewRegistry();
  mf::Options mo;
  mo.Off = std::move(hardwareOff);
  mo.Logf = [log](const std::string& line) { log.Info(line, {{"module", "encode.mf"}}); };
  if (base::Error e = mf::Register(*out.Registry, std::move(mo))) {
    return base::Fail(base::Errorf("register the hardware encoder: %w", e));
  }
  openh264::Options oo;
  oo.Loader = loader;
  if (base::Error e = openh264::Register(*out.Registry, std::move(oo))) {
    return base::Fail(base::Errorf("register the OpenH264 encoder: %w", e));
  }
  if (!systemCodec) systemCodec = [] { return static_cast<bool>(openh264::OpenSystemLibrary()); };
  out.Ensure = [loader, systemCodec](const base::Context& ctx) -> base::Error {
    // The distribution's library is what the encoder opens first: with it in place there is
    // nothing to fetch, and no download to ask about.
    bool system = false;
    base::IgnoreError(base::CatchPanicVoid([&] { system = systemCodec(); }),
                      "the loader decides then");
    if (system) return {};
    auto p = loader.Ensure(ctx);
    return p ? base::Error() : p.error();
  };
  return out;
}

std::optional<session::AudioConfig> audioConfig(const base::Logger& log,
                                                const std::function<bool()>& available) {
  bool have = false;
  if (available) {
    base::IgnoreError(base::CatchPanicVoid([&] { have = available(); }), "no audio then");
  }
  if (!have) {
    log.Info("no audio endpoint: audio.opus and audio.mic are not offered");
    return std::nullopt;
  }
  session::AudioConfig a;
  a.NewSource = []() -> base::Result<std::unique_ptr<audio::Source>> {
    return std::unique_ptr<audio::Source>(std::make_unique<wasapi::Loopback>());
  };
  a.NewEncoder = [] { return opuscodec::NewEncoder(); };
  a.NewSink = []() -> base::Result<std::unique_ptr<audio::Sink>> {
    return std::unique_ptr<audio::Sink>(std::make_unique<wasapi::Speakers>());
  };
  a.NewDecoder = [] { return opuscodec::NewDecoder(); };
  return a;
}

}  // namespace kestrova::app::internal
