#include "agent/fs/canon/canon.h"

#include <algorithm>
#include <cerrno>
#include <exception>

#include "agent/fs/canon/canon_internal.h"
#include "base/format.h"

namespace kestrova::canon {

using internal::Calls;

// ---- errors ----

base::Error MakeError(Reason reason, const base::Error& kind, base::Error err) {
  std::string text = err ? base::Sprintf("%v: %s: %v", kind.Text(), reason, err.Text())
                         : base::Sprintf("%v: %s", kind.Text(), reason);
  std::vector<base::Error> causes{kind};
  if (err) causes.push_back(err);
  return base::Error::Typed(std::move(text), Error{std::move(reason), kind, std::move(err)},
                            std::move(causes));
}

const Error* AsError(const base::Error& err) { return base::As<Error>(err); }

std::string ErrorCode(const base::Error& err) {
  if (!err) return "";
  if (base::Is(err, ErrBadRequest)) return "bad_request";
  if (base::Is(err, ErrPermissionDenied) || base::Is(err, ErrPathChanged)) {
    return "permission_denied";
  }
  if (base::Is(err, ErrNotFound)) return "not_found";
  return "os_error";
}

Reason ReasonOf(const base::Error& err) {
  const Error* e = AsError(err);
  return e ? e->reason : Reason{};
}

namespace {

// A failed system call as a canon error without a reason.
base::Error osError(const base::Error& err) {
  const auto code = base::SystemCode(err);
  const int e = code && code->category() == std::generic_category() ? code->value() : 0;
  if (e == ENOENT || e == ENOTDIR) return MakeError("", ErrNotFound, err);
  if (e == EACCES || e == EPERM) return MakeError("", ErrPermissionDenied, err);
  return MakeError("", ErrOS, err);
}

struct canonical {
  std::string path;
  bool linked = false;
  bool network = false;
};

}  // namespace

// ---- FS ----

FS::FS(std::string home, const Sensitive* sensitive, Auditor* auditor, crypto::ByteView key,
       base::Clock& clock)
    : home_(std::move(home)),
      sensitive_(sensitive),
      audit_(auditor),
      key_(key.begin(), key.end()),
      clock_(&clock),
      hooks_(std::make_unique<internal::Hooks>()),
      calls_(std::make_unique<Calls>()) {}

FS::~FS() = default;

base::Result<std::unique_ptr<FS>> FS::New(std::string home, const Sensitive* sensitive,
                                          Auditor* auditor, crypto::ByteView key,
                                          base::Clock& clock) {
  if (sensitive == nullptr) {
    return base::Fail(base::Error::New("canon: Config.Sensitive is required"));
  }
  if (key.size() < kMinKeyBytes) {
    return base::Fail(base::Errorf("canon: session key must be at least %d bytes", kMinKeyBytes));
  }
  return std::unique_ptr<FS>(new FS(std::move(home), sensitive, auditor, key, clock));
}

void FS::report(std::string_view kind, std::string_view reason, std::string_view path, int count) {
  if (audit_ == nullptr) return;
  Event e{std::string(kind), std::string(reason), internal::cutEventPath(path), count};
  // The auditor's own failure must not change the answer to the viewer.
  base::IgnoreError(base::CatchPanicVoid([&] { audit_->Record(e); }),
                    "the auditor's fault changes no answer");
}

base::Result<Resolved> FS::Resolve(const base::Context& ctx, std::string_view path,
                                   const Gate& gate) {
  const paths::Style& style = paths::NativeStyle();
  const std::string requested(path);
  const std::string home = home_;
  internal::Hooks* hooks = hooks_.get();
  auto c =
      calls_->Run<canonical>(ctx, [requested, home, hooks, &style]() -> base::Result<canonical> {
        const internal::Lexed l = internal::lex(requested, true, style);
        if (!l.reason.empty()) return base::Fail(MakeError(l.reason, ErrBadRequest));
        auto expanded = internal::expand(l, home, style);
        if (!expanded) return base::Fail(expanded.error());
        if (hooks->beforeFinalize) hooks->beforeFinalize(*expanded);
        // The final path: open the object (links followed) and ask the system for its path.
        auto node = fsutil::Node::OpenPath(*expanded);
        if (!node) return base::Fail(osError(node.error()));
        auto final = node->FinalPath();
        if (!final) return base::Fail(osError(final.error()));
        if (final->empty() || (*final)[0] != '/') {
          return base::Fail(MakeError(
              "volume_unsupported", ErrPermissionDenied,
              base::Errorf("volume form %q is not a path of this system's tree", *final)));
        }
        const internal::Lexed fl = internal::lex(*final, false, style);
        if (!fl.reason.empty()) {
          return base::Fail(MakeError(fl.reason, ErrPermissionDenied,
                                      base::Error::New("resolved path has a forbidden form")));
        }
        if (*final != style.Clean(*final) || !style.IsAbs(*final)) {
          return base::Fail(MakeError("path_not_absolute", ErrOS,
                                      base::Error::New("resolved path is not clean and absolute")));
        }
        canonical out;
        out.path = *final;
        out.linked = *final != *expanded;
        if (hooks->network) {
          out.network = hooks->network(out.path);
        } else {
          auto net = node->OnNetworkFS();
          if (!net) return base::Fail(osError(net.error()));
          out.network = *net;
        }
        return out;
      });
  if (!c) {
    const Reason reason = ReasonOf(c.error());
    if (reason != "canceled" && !reason.empty() && !base::Is(c.error(), ErrNotFound)) {
      report(kEventViolation, reason, path);
    }
    return base::Fail(c.error());
  }
  Resolved r;
  r.Path = c->path;
  r.Network = c->network;
  r.linked_ = c->linked;
  r.Sensitive = sensitive_->SensitivePath(r.Path);
  if (gate) {
    base::Error gerr;
    try {
      gerr = gate(r);
    } catch (const std::exception& e) {
      gerr = base::Errorf("gate panicked: %v", e.what());
    } catch (...) {
      gerr = base::Error::New("gate panicked: unknown exception");
    }
    if (!gerr) return r;
    if (r.linked_) {
      report(kEventViolation, "out_of_scope", path);
      return base::Fail(MakeError("out_of_scope", ErrPermissionDenied, gerr));
    }
    return base::Fail(MakeError("denied", ErrPermissionDenied, gerr));
  }
  if (r.Sensitive) {
    report(kEventViolation, "sensitive", path);
    return base::Fail(MakeError("sensitive", ErrPermissionDenied));
  }
  if (r.Network) {
    report(kEventViolation, "network_volume", path);
    return base::Fail(MakeError("network_volume", ErrPermissionDenied));
  }
  return r;
}

}  // namespace kestrova::canon
