#include "desktop/host/adapters.h"

#include <utility>

#include "agent/fs/quarantine/quarantine.h"
#include "base/task.h"
#include "desktop/protect/protect.h"

namespace kestrova::host {

// ---- Clipboard

base::Result<uint32_t> switchedClipboard::Sequence() {
  std::lock_guard lock(mu_);
  if (!on_()) {
    seenOn_ = false;
    return virt_;
  }
  base::Result<uint32_t> n = os_->Sequence();
  if (!n) return n;
  if (!seenOn_) {
    lastOS_ = *n;  // copies made while the switch was off are not counted
  } else if (*n != lastOS_) {
    lastOS_ = *n;
    ++virt_;
  }
  seenOn_ = true;
  return virt_;
}

base::Result<clipboard::Text> switchedClipboard::ReadText() {
  if (!on_()) return base::Fail(ErrClipboardOff);
  return os_->ReadText();
}

base::Error switchedClipboard::WriteText(std::string_view text) {
  if (!on_()) return ErrClipboardOff;
  return os_->WriteText(text);
}

base::Error switchedClipboard::Close() { return os_->Close(); }

std::shared_ptr<clipboard::OS> OpenClipboard(const SettingsGetter& get, const ClipboardOpener& open,
                                             const base::Logger& logger) {
  if (!get().security.clipboard_allow) {
    logger.Info("the clipboard is switched off in the settings: clipboard.text is not offered");
    return nullptr;
  }
  base::Result<std::shared_ptr<clipboard::OS>> os =
      open ? open() : base::Fail(clipboard::ErrClipboardUnsupported);
  if (os && *os == nullptr) os = base::Fail(clipboard::ErrClipboardUnsupported);
  if (!os) {
    if (!base::Is(os.error(), clipboard::ErrClipboardUnsupported))
      logger.Warn("clipboard unavailable, clipboard.text is not offered", {{"err", os.error()}});
    return nullptr;
  }
  return std::make_shared<switchedClipboard>(std::move(*os),
                                             [get] { return get().security.clipboard_allow; });
}

std::function<bool()> ClipboardPredicate(SettingsGetter get) {
  return [get = std::move(get)] { return get().security.clipboard_allow; };
}

// ---- Files and chat

SessionFiles FilesConfig(SettingsGetter get, DefaultDirFunc fallback) {
  if (!fallback) fallback = [] { return quarantine::DefaultDir(); };
  SessionFiles files;
  files.limits = [get] {
    settings::Settings s = get();
    return FileLimits{s.security.files_max_size, s.security.files_per_session};
  };
  files.default_dir = [get, fallback = std::move(fallback)]() -> base::Result<std::string> {
    std::string dir = get().security.files_default_dir;
    if (!dir.empty()) return dir;
    return fallback();
  };
  return files;
}

std::function<bool()> chatSwitch(SettingsGetter get) {
  return [get = std::move(get)] { return !get().general.chat_off; };
}

// ---- Operating-system user check

namespace {

class unavailableCheck final : public UserCheck {
 public:
  base::Result<bool> Available(const base::Context&) override { return false; }
  base::Error Verify(const base::Context&, std::string_view) override {
    return ErrUserCheckUnavailable;
  }
};

// Ends the moment however the scope is left.
class moment {
 public:
  moment() : release_(protect::Enter()) {}
  ~moment() { release_(); }
  moment(const moment&) = delete;
  moment& operator=(const moment&) = delete;

 private:
  protect::Release release_;
};

}  // namespace

std::shared_ptr<UserCheck> SystemUserCheck(std::shared_ptr<UserCheck> shell) {
  if (shell) return shell;
  return std::make_shared<unavailableCheck>();
}

base::Result<bool> osCheck::Available(const base::Context& ctx) {
  if (!inner_) return false;
  base::Result<bool> out = false;
  base::Error panic = base::CatchPanicVoid([&] { out = inner_->Available(ctx); });
  if (panic) return base::Fail(panic);
  return out;
}

base::Error osCheck::Verify(const base::Context& ctx, std::string_view message) {
  if (!inner_) return ErrUserCheckUnavailable;
  moment m;
  return base::CatchPanic([&] { return inner_->Verify(ctx, message); });
}

}  // namespace kestrova::host
