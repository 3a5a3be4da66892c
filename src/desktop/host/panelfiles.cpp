// The panel's file transfers and received-file notices, and showing a received file in the
// file manager.
#include <algorithm>

#include "base/format.h"
#include "base/utf8.h"
#include "desktop/host/panel.h"
#include "kep/b64u.h"

namespace kestrova::host {

namespace {

// Characters that never reach the file manager: they end or split a path on some command
// line or in some URI handler, or are invisible to the user.
bool forbiddenRune(char32_t r) {
  return r == '"' || r == '\t' || r == '\r' || r == '\n' || r <= 0x1F || (r >= 0x7F && r <= 0x9F);
}

bool usableComponents(std::string_view rest, char sep) {
  size_t start = 0;
  for (;;) {
    const size_t end = rest.find(sep, start);
    const std::string_view part =
        rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool windowsUsable(std::string_view path) {
  // A drive letter, ':', '\', then one or more components.
  if (path.size() < 4) return false;
  const char d = path[0];
  if (!((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z')) || path[1] != ':' || path[2] != '\\')
    return false;
  const std::string_view rest = path.substr(3);
  if (rest.find('/') != std::string_view::npos) return false;
  return usableComponents(rest, '\\');
}

bool posixUsable(std::string_view path) {
  if (!base::ValidUTF8(path)) return false;
  if (path.size() < 2 || path[0] != '/') return false;
  return usableComponents(path.substr(1), '/');
}

}  // namespace

bool UsablePath(const paths::Style& style, std::string_view path) {
  for (std::string_view rest = path; !rest.empty();) {
    auto [r, width] = base::DecodeRune(rest);
    // An invalid byte decodes as U+FFFD, which is not a control character; the POSIX rule
    // refuses invalid text as a whole.
    if (forbiddenRune(r)) return false;
    rest.remove_prefix(width == 0 ? 1 : width);
  }
  if (style.Name() == "windows") return windowsUsable(path);
  return posixUsable(path);
}

base::Error RevealInFolder(const paths::Style& style, filemanager::FileManager& fm,
                           const std::string& path,
                           const std::function<void(std::unique_ptr<filemanager::Started>)>& reap) {
  if (!UsablePath(style, path)) return base::Errorf("%w: %q", ErrUnusablePath, path);
  auto started = fm.Show(base::Context::Background(), path);
  if (!started) return base::Errorf("start the file manager: %w", started.error());
  if (*started && reap) reap(std::move(*started));
  return {};
}

base::Error Panel::reveal(const std::string& path) {
  if (h_.Reveal) return h_.Reveal(path);
  static const std::unique_ptr<filemanager::FileManager> desktop = filemanager::New();
  return RevealInFolder(paths::NativeStyle(), *desktop, path,
                        [this](std::unique_ptr<filemanager::Started> s) {
                          std::shared_ptr<filemanager::Started> opener(std::move(s));
                          reapers_.Go([this, opener](const base::Context& ctx) {
                            if (auto err = opener->Wait(ctx); err && !ctx.Done())
                              log_.Warn("show in folder: the opener failed", {{"err", err}});
                            return base::Error{};
                          });
                        });
}

bool Panel::fileEventLocked(const session::Event& ev) {
  if (!ev.File || !hasViewLocked(ev.SID)) return false;
  const session::FileReport& r = *ev.File;
  auto listed = std::find_if(transfers_.begin(), transfers_.end(), [&](const TransferView& t) {
    return t.SID == ev.SID && t.XferID == r.XferID;
  });
  if (r.Started) {
    if (listed != transfers_.end() || transfers_.size() >= kPanelMaxTransfers) return false;
    transfers_.push_back(TransferView{ev.SID, r.XferID, r.Name, r.Size, 0, r.Upload});
    return true;
  }
  if (r.Progress) {
    if (listed == transfers_.end()) return false;
    listed->Done = r.Done;
    return true;
  }
  std::string name = r.Name;
  if (listed != transfers_.end()) {
    if (name.empty()) name = listed->Name;
    transfers_.erase(listed);
  }
  FileNoticeView n;
  n.SID = ev.SID;
  n.XferID = r.XferID;
  n.Name = std::move(name);
  n.Size = r.Size;
  n.SHA256 = r.SHA256;
  n.Class = r.Class;
  n.Mismatch = r.Mismatch;
  if (r.Received) {
    n.Kind = "received";
    n.Mark = r.Mark;
    if (!r.Path.empty()) {
      stored_[{ev.SID, r.XferID}] = r.Path;
      n.CanShow = true;
    }
  } else if (r.Failed && r.ByOwner) {
    n.Kind = "cancelled";
  } else if (r.Failed) {
    n.Kind = "failed";
    n.Code = r.Code;
  } else {
    n.Kind = "sent";
  }
  fileNotices_.push_back(std::move(n));
  while (fileNotices_.size() > kPanelMaxFileNotices) {
    stored_.erase({fileNotices_.front().SID, fileNotices_.front().XferID});
    fileNotices_.erase(fileNotices_.begin());
  }
  return true;
}

base::Error Panel::CancelTransfer(std::string_view sid, std::string_view xfer) {
  auto id = kep::DecodeB64uSize(sid, 16);
  if (!id) return base::Errorf("session id: %w", id.error());
  kep::SessionID s{};
  std::copy(id->begin(), id->end(), s.begin());
  if (!h_.CancelTransfer) return base::Errorf("cancel transfer: %w", ErrPanelNotRunning);
  if (auto err = h_.CancelTransfer(s, xfer)) return base::Errorf("cancel transfer: %w", err);
  return {};
}

base::Error Panel::ShowInFolder(std::string_view sid, std::string_view xfer) {
  std::string path;
  {
    std::lock_guard lock(mu_);
    const std::pair<std::string, std::string> key{std::string(sid), std::string(xfer)};
    auto it = stored_.find(key);
    const bool showable =
        std::any_of(fileNotices_.begin(), fileNotices_.end(), [&](const FileNoticeView& n) {
          return n.SID == key.first && n.XferID == key.second && n.CanShow;
        });
    if (it == stored_.end() || !showable) return ErrNoReceivedFile;
    path = it->second;
  }
  if (auto err = reveal(path)) return base::Errorf("show in folder: %w", err);
  return {};
}

base::Error Panel::DismissFileNotice(std::string_view sid, std::string_view xfer) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(fileNotices_,
                  [&](const FileNoticeView& n) { return n.SID == sid && n.XferID == xfer; });
    stored_.erase({std::string(sid), std::string(xfer)});
  }
  emitState();
  return {};
}

}  // namespace kestrova::host
