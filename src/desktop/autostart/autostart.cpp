#include "desktop/autostart/autostart.h"

#include "base/format.h"
#include "desktop/install/deploy.h"
#include "desktop/install/layout.h"
#include "platform/setup/setup.h"

namespace kestrova::autostart {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

class entryBackend final : public Backend {
 public:
  explicit entryBackend(std::shared_ptr<setup::AutostartEntry> entry) : entry_(std::move(entry)) {}
  base::Result<std::pair<std::string, bool>> Read() override {
    return install::ReadAutostart(*entry_);
  }
  base::Error Write(const std::string& exe) override {
    return install::WriteAutostart(*entry_, exe);
  }
  base::Error Remove() override { return install::RemoveAutostart(*entry_); }

 private:
  std::shared_ptr<setup::AutostartEntry> entry_;
};

std::shared_ptr<Backend> platformBackend() { return runValue(install::NewSystem().Run); }

}  // namespace

std::shared_ptr<Backend> runValue(std::shared_ptr<setup::AutostartEntry> entry) {
  return std::make_shared<entryBackend>(std::move(entry));
}

Store::Store(std::shared_ptr<Backend> be, std::string exe,
             std::function<bool(std::string_view)> installed,
             std::function<std::string(std::string_view)> target)
    : be_(std::move(be)),
      exe_(std::move(exe)),
      installed_(std::move(installed)),
      target_(std::move(target)) {}

base::Result<Status> Store::Status() const {
  auto value = be_->Read();
  if (!value) return base::Fail(base::Errorf("autostart: read: %w", value.error()));
  const bool installed = installed_(exe_);
  autostart::Status st{.Enabled = value->second, .Target = exe_, .Portable = !installed};
  if (value->second) {
    if (std::string t = target_(value->first); !t.empty()) st.Target = std::move(t);
  }
  return st;
}

base::Result<bool> Store::Enabled() const {
  auto st = Status();
  if (!st) return base::Fail(st.error());
  return st->Enabled;
}

base::Error Store::Set(bool on) {
  if (on) {
    if (base::Error err = be_->Write(exe_)) return base::Errorf("autostart: write: %w", err);
    return {};
  }
  if (base::Error err = be_->Remove()) return base::Errorf("autostart: remove: %w", err);
  return {};
}

base::Result<Store> New(std::string exe) {
  if (trimSpace(exe).empty()) {
    return base::Fail(base::Errorf("autostart: empty executable path: %w", ErrNotAvailable));
  }
  return Store(platformBackend(), std::move(exe), platformInstalled, platformTarget);
}

std::string platformTarget(std::string_view text) {
  text = trimSpace(text);
  if (!text.starts_with('"')) return std::string(text);
  text.remove_prefix(1);
  return std::string(text.substr(0, text.find('"')));
}

bool platformInstalled(std::string_view path) {
  return install::Detect(path, setup::SystemEnv()).has_value();
}

}  // namespace kestrova::autostart
