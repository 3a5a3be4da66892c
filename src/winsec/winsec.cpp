#include "winsec/winsec.h"

#include <cstdlib>
#include <utility>

#include "base/format.h"
#include "platform/confined/confined.h"
#include "platform/filesec/filesec.h"

namespace kestrova::winsec {
namespace {

constexpr uint32_t kNoConsoleSession = 0xFFFFFFFF;
constexpr size_t kMaxDesktopName = 255;
const base::Error errNoDisplay = base::Error::New("DISPLAY is not set");

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

HelperProcess::HelperProcess(std::unique_ptr<confined::Process> proc) : proc_(std::move(proc)) {}

HelperProcess::~HelperProcess() { base::IgnoreError(Close(), "Close always succeeds"); }

base::Result<size_t> HelperProcess::Read(std::span<uint8_t> buf) { return proc_->Read(buf); }

base::Error HelperProcess::Write(std::span<const uint8_t> data) { return proc_->Write(data); }

base::Error HelperProcess::Close() {
  proc_->Close(base::seconds(1));
  return {};
}

int HelperProcess::Pid() const { return proc_->Pid(); }

base::Result<std::unique_ptr<HelperProcess>> LaunchSystemInSession(const std::string& exe,
                                                                   const std::string& arg,
                                                                   uint32_t session,
                                                                   const std::string& desktop,
                                                                   const HelperAccount& account) {
  if (session == 0 || session == kNoConsoleSession) {
    return base::Fail(base::Errorf("launch helper: no console session (%d)", session));
  }
  if (exe.empty() || exe[0] != '/' || exe.find('\0') != std::string::npos) {
    return base::Fail(
        base::Errorf("helper path: %w", base::Errorf("%q is not an absolute path", exe)));
  }
  if (desktop.empty() || hasControl(desktop)) {
    return base::Fail(
        base::Errorf("desktop name: %w", base::Errorf("%q is not a display name", desktop)));
  }
  confined::Spec spec;
  spec.path = exe;
  spec.args = {arg};
  spec.env = {"DISPLAY=" + desktop};
  spec.uid = account.uid;
  spec.gid = account.gid;
  auto proc = confined::Start(spec);
  if (!proc) return base::Fail(base::Errorf("start helper: %w", proc.error()));
  return std::make_unique<HelperProcess>(std::move(*proc));
}

base::Result<std::string> ThreadDesktopName(std::string_view secure_display) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    return base::Fail(base::Errorf("thread desktop: %w", errNoDisplay));
  }
  if (!secure_display.empty() && secure_display == display) return std::string(kSecureDesktop);
  return std::string(display);
}

base::Result<std::string> InputDesktopName(const std::filesystem::path& file) {
  auto contents = filesec::ReadNoFollow(file, kMaxDesktopName + 2);
  if (!contents) {
    if (base::IsNotExist(contents.error())) return std::string(kDefaultDesktop);
    return base::Fail(base::Errorf("open input desktop: %w", contents.error()));
  }
  if (!filesec::OnlyRootWrites(contents->info)) {
    return base::Fail(
        base::Errorf("open input desktop: %w",
                     base::Errorf("%s must be owned and writable only by root (owner %d, mode %#x)",
                                  file.string(), contents->info.uid, contents->info.mode)));
  }
  std::string name = contents->data.substr(0, contents->data.find('\n'));
  if (!name.empty() && name.back() == '\r') name.pop_back();
  if (name.size() > kMaxDesktopName || hasControl(name)) {
    return base::Fail(
        base::Errorf("input desktop name: %w", base::Errorf("%q is not a desktop name", name)));
  }
  if (name.empty()) return std::string(kDefaultDesktop);
  return name;
}

bool SASSupported() { return false; }

base::Error SendSAS() { return base::Errorf("SendSAS unavailable: %w", ErrUnsupported); }

}  // namespace kestrova::winsec
