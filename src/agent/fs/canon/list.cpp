#include <algorithm>
#include <cerrno>
#include <memory>

#include "agent/fs/canon/canon.h"
#include "agent/fs/canon/canon_internal.h"
#include "base/format.h"
#include "kep/b64u.h"
#include "kep/control.h"

namespace kestrova::canon {

namespace {

int errnoOf(const base::Error& err) {
  const auto code = base::SystemCode(err);
  return code && code->category() == std::generic_category() ? code->value() : 0;
}

base::Error osErr(const base::Error& err) {
  const int e = errnoOf(err);
  if (e == ENOENT || e == ENOTDIR) return MakeError("", ErrNotFound, err);
  if (e == EACCES || e == EPERM) return MakeError("", ErrPermissionDenied, err);
  return MakeError("", ErrOS, err);
}

}  // namespace

// ---- verified opening ----

base::Result<fsutil::Node> FS::openVerified(const base::Context& ctx, const Resolved& r,
                                            bool wantDir) {
  if (r.Path.empty()) {
    return base::Fail(
        MakeError("path_not_absolute", ErrOS, base::Error::New("empty resolved path")));
  }
  const std::string path = r.Path;
  // A metadata-only handle first: opening a named pipe for reading releases a writer waiting
  // on it, and opening a device can act on it, so nothing is opened for reading before the
  // type is known.
  auto node = calls_->Run<fsutil::Node>(
      ctx, [path] { return fsutil::Node::OpenPath(path); }, [](fsutil::Node& n) { n.Close(); });
  if (!node) {
    const base::Error& err = node.error();
    if (ReasonOf(err) == "canceled") return base::Fail(err);
    const int e = errnoOf(err);
    if (e == ENOENT || e == ENOTDIR || e == ELOOP) {
      // A name that no longer leads anywhere because it became a link since the check.
      auto st = fsutil::Lstat(path);
      if (st && st->type == fsutil::NodeType::kSymlink) {
        report(kEventViolation, "toctou_changed", path);
        return base::Fail(MakeError("toctou_changed", ErrPathChanged, err));
      }
    }
    if (wantDir && e == ENOTDIR) return base::Fail(MakeError("not_dir", ErrOS, err));
    return base::Fail(osErr(err));
  }
  auto final = node->FinalPath();
  if (!final) return base::Fail(MakeError("toctou_changed", ErrPathChanged, final.error()));
  if (*final != r.Path) {
    report(kEventViolation, "toctou_changed", path);
    return base::Fail(MakeError("toctou_changed", ErrPathChanged,
                                base::Error::New("descriptor path differs from the checked path")));
  }
  auto info = node->Stat();
  if (!info) return base::Fail(osErr(info.error()));
  if (wantDir && info->type != fsutil::NodeType::kDir) {
    return base::Fail(MakeError("not_dir", ErrOS));
  }
  if (!wantDir && info->type != fsutil::NodeType::kRegular) {
    return base::Fail(MakeError("not_regular", ErrOS));
  }
  // Read through the checked handle, so the object read is the one checked.
  auto checked = std::make_shared<fsutil::Node>(std::move(*node));
  auto read = calls_->Run<fsutil::Node>(
      ctx, [checked] { return checked->ReopenRead(); }, [](fsutil::Node& n) { n.Close(); });
  if (!read) {
    if (ReasonOf(read.error()) == "canceled") return base::Fail(read.error());
    return base::Fail(osErr(read.error()));
  }
  return std::move(*read);
}

base::Result<fsutil::Node> FS::Open(const base::Context& ctx, const Resolved& r) {
  return openVerified(ctx, r, false);
}

base::Result<fsutil::Node> FS::OpenDir(const base::Context& ctx, const Resolved& r) {
  return openVerified(ctx, r, true);
}

// ---- listing ----

base::Result<ListResult> FS::ListResolved(const base::Context& ctx, const Resolved& dir,
                                          std::string_view cursor, int limit) {
  if (limit < 1 || limit > kMaxListLimit) return base::Fail(MakeError("limit_bad", ErrBadRequest));
  uint64_t offset = 0;
  if (!cursor.empty()) {
    auto off = internal::openCursor(key_, dir.Path, cursor);
    if (!off) {
      report(kEventViolation, "cursor_bad", dir.Path);
      return base::Fail(off.error());
    }
    offset = *off;
  }
  auto node = OpenDir(ctx, dir);
  if (!node) return base::Fail(node.error());
  auto reader = fsutil::DirReader::Open(std::move(*node));
  if (!reader) return base::Fail(MakeError("", ErrOS, reader.error()));
  auto shared = std::make_shared<fsutil::DirReader>(std::move(*reader));
  base::Context readCtx = ctx;
  const size_t maxEntries = hooks_->maxEntries;
  auto entries = calls_->Run<std::vector<fsutil::DirEntry>>(
      ctx, [shared, readCtx, maxEntries]() -> base::Result<std::vector<fsutil::DirEntry>> {
        std::vector<fsutil::DirEntry> all;
        for (;;) {
          if (readCtx.Done()) return base::Fail(MakeError("canceled", ErrOS, readCtx.Err()));
          auto more = shared->Next(internal::kReadChunk, all);
          if (!more) return base::Fail(osErr(more.error()));
          if (all.size() > maxEntries) return base::Fail(MakeError("dir_too_large", ErrOS));
          if (!*more) break;
        }
        // Closed here, on every way out, whether or not the caller is still waiting.
        *shared = fsutil::DirReader();
        return all;
      });
  shared.reset();
  if (!entries) return base::Fail(entries.error());
  internal::sortEntries(*entries);
  ListResult res = internal::page(key_, dir.Path, dir.Wire(), *entries, offset, limit);
  if (res.Skipped > 0) report(kEventListSkipped, "name_not_wire_valid", dir.Path, res.Skipped);
  return res;
}

base::Result<ListResult> FS::List(const base::Context& ctx, std::string_view path,
                                  std::string_view cursor, int limit, const Gate& gate) {
  if (limit < 1 || limit > kMaxListLimit) return base::Fail(MakeError("limit_bad", ErrBadRequest));
  auto r = Resolve(ctx, path, gate);
  if (!r) return base::Fail(r.error());
  return ListResolved(ctx, *r, cursor, limit);
}

namespace internal {

std::string sealCursor(crypto::ByteView key, std::string_view dir, uint64_t offset) {
  std::vector<uint8_t> msg(dir.begin(), dir.end());
  std::array<uint8_t, 8> be{};
  for (int i = 0; i < 8; ++i)
    be[static_cast<size_t>(i)] = static_cast<uint8_t>(offset >> (56 - 8 * i));
  msg.insert(msg.end(), be.begin(), be.end());
  const auto mac = crypto::HmacSha256(key, msg);
  std::vector<uint8_t> out(mac.begin(), mac.end());
  out.insert(out.end(), be.begin(), be.end());
  return kep::EncodeB64u(out);
}

base::Result<uint64_t> openCursor(crypto::ByteView key, std::string_view dir,
                                  std::string_view text) {
  auto raw = kep::DecodeB64uSize(text, kCursorBytes);
  if (!raw) return base::Fail(MakeError("cursor_bad", ErrBadRequest, raw.error()));
  std::vector<uint8_t> msg(dir.begin(), dir.end());
  msg.insert(msg.end(), raw->begin() + 32, raw->end());
  const auto mac = crypto::HmacSha256(key, msg);
  uint64_t offset = 0;
  for (size_t i = 32; i < kCursorBytes; ++i) offset = (offset << 8) | (*raw)[i];
  if (!crypto::ConstantTimeEqual(mac, crypto::ByteView(raw->data(), 32)) ||
      offset >= kMaxCursorOffset) {
    return base::Fail(MakeError("cursor_bad", ErrBadRequest));
  }
  return offset;
}

Conv buildEntry(const fsutil::DirEntry& d, kep::FSEntry& out) {
  if (!d.info_ok) return Conv::kDropped;
  out = kep::FSEntry{};
  out.name = d.name;
  out.hidden = !d.name.empty() && d.name[0] == '.';
  out.mtime = std::clamp<int64_t>(d.info.mtime, 0, kMaxSafeInt);
  switch (d.info.type) {
    case fsutil::NodeType::kSymlink:
      out.type = kep::FSEntrySymlink;
      break;
    case fsutil::NodeType::kDir:
      out.type = kep::FSEntryDir;
      break;
    case fsutil::NodeType::kOther:
      out.type = kep::FSEntryOther;
      break;
    case fsutil::NodeType::kRegular:
      out.type = kep::FSEntryFile;
      out.size = std::clamp<int64_t>(d.info.size, 0, kMaxSafeInt);
      break;
  }
  kep::CtlFSListResult probe;
  probe.rid = 1;
  probe.path = "/";
  probe.entries.push_back(out);
  if (!kep::MarshalControl(probe)) return Conv::kNotWire;
  return Conv::kOK;
}

void sortEntries(std::vector<fsutil::DirEntry>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const fsutil::DirEntry& a, const fsutil::DirEntry& b) {
              const bool ad = a.info_ok && a.info.type == fsutil::NodeType::kDir;
              const bool bd = b.info_ok && b.info.type == fsutil::NodeType::kDir;
              if (ad != bd) return ad;
              return a.name < b.name;
            });
}

ListResult page(crypto::ByteView key, std::string_view dir, std::string_view wire,
                const std::vector<fsutil::DirEntry>& sorted, uint64_t offset, int limit) {
  ListResult res;
  res.Path = std::string(wire);
  const size_t n = sorted.size();
  size_t i = offset > n ? n : static_cast<size_t>(offset);
  kep::FSEntry e;
  while (i < n && res.Entries.size() < static_cast<size_t>(limit)) {
    switch (buildEntry(sorted[i], e)) {
      case Conv::kOK:
        res.Entries.push_back(std::move(e));
        break;
      case Conv::kNotWire:
        ++res.Skipped;
        break;
      case Conv::kDropped:
        break;
    }
    ++i;
  }
  int aheadSkipped = 0;
  bool more = false;
  for (size_t j = i; j < n && !more; ++j) {
    switch (buildEntry(sorted[j], e)) {
      case Conv::kOK:
        more = true;
        break;
      case Conv::kNotWire:
        ++aheadSkipped;
        break;
      case Conv::kDropped:
        break;
    }
  }
  if (more) {
    res.NextCursor = sealCursor(key, dir, i);
  } else {
    res.Skipped += aheadSkipped;
  }
  return res;
}

}  // namespace internal

}  // namespace kestrova::canon
