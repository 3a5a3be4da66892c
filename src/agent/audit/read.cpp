#include <algorithm>

#include "agent/audit/audit.h"
#include "agent/audit/files_internal.h"
#include "agent/audit/log_internal.h"
#include "agent/audit/read_internal.h"
#include "base/format.h"
#include "base/utf8.h"

namespace kestrova::audit {

using namespace internal;

namespace internal {

std::string csvCell(std::string_view cell) {
  std::string out;
  // A spreadsheet runs a cell that starts like a formula; an apostrophe makes it text.
  if (!cell.empty() && (cell[0] == '\t' || cell[0] == '\r' || cell[0] == '+' || cell[0] == '-' ||
                        cell[0] == '=' || cell[0] == '@')) {
    out += '\'';
  }
  out += cell;
  bool quote = out.find_first_of(",\"\r\n") != std::string::npos;
  if (!quote && !out.empty()) {
    const char32_t r = base::DecodeRune(out).first;
    quote = base::IsSpace(r);
  }
  if (!quote) return out;
  std::string q = "\"";
  for (char c : out) {
    if (c == '"') q += '"';
    q += c;
  }
  q += '"';
  return q;
}

namespace {

// Writes through a 4096-byte buffer; the first failure sticks.
class bufWriter {
 public:
  explicit bufWriter(fsutil::File& f, const std::filesystem::path& p) : f_(f), p_(p) {}
  void write(std::string_view s) {
    if (err_) return;
    if (buf_.size() + s.size() > 4096) flush();
    if (err_) return;
    if (s.size() >= 4096) {
      if (!(err_ = injected("write", p_))) err_ = f_.WriteAll(crypto::AsBytes(s));
      return;
    }
    buf_ += s;
  }
  void flush() {
    if (err_ || buf_.empty()) return;
    if (!(err_ = injected("write", p_))) err_ = f_.WriteAll(crypto::AsBytes(buf_));
    buf_.clear();
  }
  base::Error err_;

 private:
  fsutil::File& f_;
  const std::filesystem::path& p_;
  std::string buf_;
};

// The file a name leads to when it is created: a dangling symbolic link creates its target.
std::filesystem::path followDangling(std::filesystem::path p) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec))) return p;
    auto to = std::filesystem::read_symlink(p, ec);
    if (ec) return p;
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return p;
}

base::Error checkTarget(const std::filesystem::path& dir, const std::filesystem::path& target) {
  auto d = fsutil::StatID(dir);
  if (!d) return base::Errorf("audit: export: %w", d.error());
  auto real = fsutil::RealPath(target);
  std::filesystem::path p = real ? *real : followDangling(std::filesystem::absolute(target));
  const std::filesystem::path parent = p.parent_path().empty() ? "." : p.parent_path();
  if (auto pid = fsutil::StatID(parent); pid && *pid == *d) {
    return base::Errorf("audit: export: %w", ErrExportPath);
  }
  auto pid = fsutil::StatID(p);
  if (!pid) return {};
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto id = fsutil::StatID(it->path(), false);
    if (id && *id == *pid) return base::Errorf("audit: export: %w", ErrExportPath);
  }
  if (ec) return base::Errorf("audit: export: %w", base::Error::System(ec, ec.message()));
  return {};
}

}  // namespace
}  // namespace internal

base::Result<std::vector<Entry>> Log::Entries(const base::Context& ctx) {
  auto lim = snapshot(ctx);
  if (!lim) return base::Fail(lim.error());
  std::shared_lock lock(s_->files);
  std::vector<Entry> out;
  if (lim->month == kNoMonth) return out;
  auto months = listMonths(s_->dir);
  if (!months) return base::Fail(months.error());
  lineReader lr(s_->dir, std::move(*months), *lim);
  for (;;) {
    if (base::Error err = ctx.Err()) {
      lr.close();
      return base::Fail(err);
    }
    auto l = lr.next();
    if (!l) break;
    if (l->tooLong) continue;
    auto rec = parseRecord(l->data);
    if (!rec) continue;
    Entry e;
    e.Seq = rec->seq;
    e.Time = rec->ts;
    e.Event = rec->event;
    auto text = [&](const char* name) {
      auto it = rec->fields.find(name);
      const std::string* s = it == rec->fields.end() ? nullptr : it->second.get<std::string>();
      return s ? *s : std::string();
    };
    e.SID = text("sid");
    e.PeerID = text("peer_id");
    e.PeerKey = text("peer_key");
    e.Fields = std::move(rec->fields);
    for (const char* fixed : {"ts", "seq", "event", "sid", "peer_id", "peer_key", "prev", "mac"}) {
      e.Fields.erase(fixed);
    }
    e.line = std::move(l->data);
    out.push_back(std::move(e));
  }
  lr.close();
  if (lr.err()) return base::Fail(lr.err());
  return out;
}

base::Result<std::vector<Session>> Log::Sessions(const base::Context& ctx) {
  auto entries = Entries(ctx);
  if (!entries) return base::Fail(entries.error());
  std::vector<Session> out;
  for (auto& e : *entries) {
    if (e.SID.empty()) continue;
    auto it =
        std::find_if(out.begin(), out.end(), [&](const Session& s) { return s.SID == e.SID; });
    if (it == out.end()) {
      out.push_back(Session{e.SID, e.PeerID, e.PeerKey, e.Time, base::Time(), {}});
      it = out.end() - 1;
    }
    if (e.Event == "session.start") it->Start = e.Time;
    if (e.Event == "session.end") it->End = e.Time;
    it->Entries.push_back(std::move(e));
  }
  return out;
}

base::Error Log::Export(const base::Context& ctx, const std::filesystem::path& target,
                        std::string_view format) {
  if (format != "json" && format != "csv") {
    return base::Errorf("audit: export: unknown format %q", format);
  }
  if (base::Error err = checkTarget(s_->dir, target)) return err;
  auto entries = Entries(ctx);
  if (!entries) return entries.error();
  base::Error err = injected("open", target);
  base::Result<fsutil::File> f = base::Fail(err);
  if (!err) {
    f = fsutil::File::Open(target, fsutil::kOpenWrite | fsutil::kOpenCreate | fsutil::kOpenTruncate,
                           0600);
  }
  if (!f) return base::Errorf("audit: export: %w", f.error());
  bufWriter w(*f, target);
  if (format == "json") {
    w.write("[");
    for (size_t i = 0; i < entries->size(); ++i) {
      w.write(i == 0 ? "\n" : ",\n");
      w.write((*entries)[i].line);
    }
    w.write("\n]\n");
  } else {
    w.write("ts,seq,event,sid,peer_id,peer_key,details\n");
    for (const Entry& e : *entries) {
      auto details = encodeCanonical(Value(e.Fields));
      if (!details) {
        w.err_ = details.error();
        break;
      }
      std::string row;
      for (const std::string& cell : {formatTS(e.Time), std::to_string(e.Seq), e.Event, e.SID,
                                      e.PeerID, e.PeerKey, *details}) {
        if (!row.empty()) row += ',';
        row += csvCell(cell);
      }
      row += '\n';
      w.write(row);
    }
  }
  w.flush();
  err = w.err_;
  if (!err && !(err = injected("sync", target))) err = f->Sync();
  if (base::Error cl = f->Close(); cl && !err) err = cl;
  if (err) return base::Errorf("audit: export: %w", err);
  return {};
}

}  // namespace kestrova::audit
