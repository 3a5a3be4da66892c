#include "signalclient/transparency.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/format.h"
#include "kep/b64u.h"
#include "kep/codes.h"
#include "platform/crypto/x509.h"
#include "signalclient/client_internal.h"
#include "signalclient/errors.h"
#include "signalclient/transparency_internal.h"

namespace kestrova::signalclient {

std::string_view String(TransparencyOutcome o) {
  switch (o) {
    case TransparencyVerified:
      return "verified";
    case TransparencyUnavailable:
      return "unavailable";
    case TransparencyFailed:
      return "failed";
  }
  return "unknown";
}

base::Result<std::string> HTTPTransparencySource::get(const base::Context& ctx,
                                                      const std::string& path) const {
  if (!Client) {
    return base::Fail(
        base::Error::New("transparency request: HTTPTransparencySource needs a Client"));
  }
  auto url = net::ParseURL(BaseURL + path);
  if (!url) return base::Fail(base::Errorf("transparency request: %w", url.error()));
  net::Request req;
  req.method = "GET";
  req.url = *url;
  auto resp = Client->Do(ctx, req);
  if (!resp) return base::Fail(base::Errorf("transparency request: %w", resp.error()));
  if (resp->status_code != 200) {
    resp->body->Close();
    if (resp->status_code == 404) {
      return base::Fail(base::Errorf("transparency request: status 404: %w", ErrNotInLog));
    }
    return base::Fail(base::Errorf("transparency request: status %d", resp->status_code));
  }
  auto body = resp->ReadBody(kMaxTransparencyBody + 1);  // closes the body
  if (!body) return base::Fail(base::Errorf("transparency body: %w", body.error()));
  if (body->size() > kMaxTransparencyBody) {
    return base::Fail(base::Error::New("transparency body exceeds the size limit"));
  }
  return std::move(*body);
}

base::Result<std::string> HTTPTransparencySource::FetchSTH(const base::Context& ctx) {
  return get(ctx, "/v1/transparency/sth");
}

base::Result<std::string> HTTPTransparencySource::FetchProof(const base::Context& ctx,
                                                             const kep::TLogHash& leaf,
                                                             uint64_t treeSize) {
  return get(ctx, "/v1/transparency/proof?leaf=" + kep::EncodeB64u(leaf) +
                      "&tree_size=" + std::to_string(treeSize));
}

base::Result<std::string> HTTPTransparencySource::FetchConsistency(const base::Context& ctx,
                                                                   uint64_t first,
                                                                   uint64_t second) {
  return get(ctx, "/v1/transparency/consistency?first=" + std::to_string(first) +
                      "&second=" + std::to_string(second));
}

namespace internal {

namespace {

struct codeReason {
  std::string_view code;
  std::string_view reason;
};

constexpr codeReason kReasons[] = {
    {"verified", "certificate is in the transparency log"},
    {"leaf_unparsable", "leaf certificate does not parse"},
    {"head_unavailable", "tree head unavailable"},
    {"proof_unavailable", "inclusion proof unavailable"},
    {"canceled", "check canceled"},
    {"busy", "too many transparency checks at once"},
    {"internal", "transparency check panicked"},
    {"head_malformed", "malformed tree head"},
    {"head_signature", "tree head signature does not verify with a pinned log key"},
    {"head_older", "a larger tree head is older than the kept one"},
    {"head_rewound", "a smaller tree head is newer than the kept one (rewound log)"},
    {"head_forked", "two tree heads of one size with different roots (forked log)"},
    {"consistency_malformed", "malformed consistency proof"},
    {"consistency_sizes", "consistency proof for other sizes"},
    {"consistency_broken",
     "tree head is not consistent with the kept one (forked or rewritten log)"},
    {"not_logged", "certificate is not in the transparency log"},
    {"proof_malformed", "malformed inclusion proof"},
    {"proof_other_head", "inclusion proof built against another tree head"},
    {"proof_invalid", "inclusion proof does not verify"},
};

headUpdate fail(std::string code, base::Error err, kep::STH head = {},
                std::optional<kep::STH> prev = std::nullopt) {
  headUpdate u;
  u.head = std::move(head);
  headFailure f;
  f.reason = std::string(reasonOf(code));
  f.code = std::move(code);
  f.err = std::move(err);
  f.prev = std::move(prev);
  u.failure = std::move(f);
  return u;
}

}  // namespace

std::string_view reasonOf(std::string_view code) {
  for (const auto& e : kReasons) {
    if (e.code == code) return e.reason;
  }
  return {};
}

std::string headFailure::Text() const { return reason + ": " + err.Text(); }

TransparencyResult failure(std::string peer, const kep::TLogHash& key, std::string code,
                           base::Error err, kep::STH head, std::optional<kep::STH> prev) {
  TransparencyResult r;
  r.PeerID = std::move(peer);
  r.CertKey = key;
  r.Outcome = TransparencyFailed;
  r.Reason = std::string(reasonOf(code));
  r.Code = std::move(code);
  r.Err = std::move(err);
  r.Head = std::move(head);
  r.Previous = std::move(prev);
  return r;
}

TransparencyResult unavailable(std::string peer, const kep::TLogHash& key, std::string code,
                               base::Error err) {
  TransparencyResult r;
  r.PeerID = std::move(peer);
  r.CertKey = key;
  r.Outcome = TransparencyUnavailable;
  r.Reason = std::string(reasonOf(code));
  r.Code = std::move(code);
  r.Err = std::move(err);
  return r;
}

base::Result<std::unique_ptr<tlogChecker>> newTLogChecker(const TransparencyConfig& cfg,
                                                          base::Clock& clock,
                                                          const base::Context& life,
                                                          tlogChecker::Report report) {
  if (!cfg.Source) {
    return base::Fail(base::Error::New("signalclient: Config.Transparency needs a Source"));
  }
  for (const auto& k : cfg.Keys) {
    if (k.size() != 32) {
      return base::Fail(
          base::Errorf("signalclient: pinned log key: %w",
                       base::Errorf("log key of %d bytes: %w", k.size(), kep::ErrInvalidKey)));
    }
  }
  return std::make_unique<tlogChecker>(cfg, clock, life, std::move(report));
}

tlogChecker::tlogChecker(const TransparencyConfig& cfg, base::Clock& clock,
                         const base::Context& life, Report report)
    : src_(cfg.Source),
      keys_(cfg.Keys),
      store_(cfg.Store),
      grace_(cfg.Grace > base::Duration::zero() ? cfg.Grace : kDefaultTransparencyGrace),
      clock_(&clock),
      report_(std::move(report)),
      tasks_(life) {
  sleep = [this](const base::Context& ctx, base::Duration d) -> base::Error {
    base::IgnoreError(clock_->Sleep(ctx, d), "the cause is read from ctx below");
    return ctx.Err() ? ctx.Cause() : base::Error{};
  };
}

tlogChecker::~tlogChecker() {
  tasks_.Cancel();
  wait();
}

void tlogChecker::wait() { base::IgnoreError(tasks_.Wait(), "checks report through report_"); }

tlogChecker::Begin tlogChecker::begin(const kep::TLogHash& key) {
  std::lock_guard lock(mu_);
  if (inflight_.contains(key)) return Begin::kSkip;
  const base::Time now = clock_->Now();
  if (auto it = seen_.find(key); it != seen_.end()) {
    if (it->second <= now && now - it->second < kTransparencySeenFor) return Begin::kSkip;
  }
  if (inflight_.size() >= kMaxTransparencyInFlight) return Begin::kBusy;
  inflight_.insert(key);
  return Begin::kStart;
}

void tlogChecker::end(const kep::TLogHash& key, bool record) {
  std::lock_guard lock(mu_);
  inflight_.erase(key);
  if (!record) return;
  const base::Time now = clock_->Now();
  if (seen_.size() >= kMaxTransparencySeen) {
    std::erase_if(seen_, [&](const auto& e) {
      return e.second > now || now - e.second >= kTransparencySeenFor;
    });
    if (seen_.size() >= kMaxTransparencySeen) seen_.clear();
  }
  seen_[key] = now;
}

void tlogChecker::observe(const std::string& peer, const std::vector<crypto::Bytes>& chain) {
  if (chain.empty()) return;
  crypto::Bytes leaf = chain.front();
  const kep::TLogHash key = kep::TLogCertKey(leaf);
  switch (begin(key)) {
    case Begin::kSkip:
      return;
    case Begin::kBusy:
      if (report_) {
        const TransparencyResult r = unavailable(peer, key, "busy", kep::ErrBusy);
        base::IgnoreError(base::CatchPanicVoid([&] { report_(r); }),
                          "a failing report hook must not reach the caller");
      }
      return;
    case Begin::kStart:
      break;
  }
  tasks_.Go([this, peer, key, leaf = std::move(leaf)](const base::Context& life) -> base::Error {
    auto [ctx, cancel] = base::WithTimeout(life, *clock_, kTransparencyDeadline);
    TransparencyResult r;
    try {
      r = check(ctx, peer, leaf);
    } catch (const std::exception& e) {
      r = unavailable(peer, key, "internal", base::Error::New(e.what()));
    } catch (...) {
      r = unavailable(peer, key, "internal", base::Error::New("unknown fault"));
    }
    cancel();
    end(key, r.Outcome == TransparencyVerified);
    if (report_) {
      base::IgnoreError(base::CatchPanicVoid([&] { report_(r); }),
                        "a failing report hook must not end the other checks");
    }
    return {};
  });
}

TransparencyResult tlogChecker::check(const base::Context& ctx, const std::string& peer,
                                      const crypto::Bytes& leaf) {
  const kep::TLogHash key = kep::TLogCertKey(leaf);
  auto cert = crypto::Certificate::ParseDER(leaf);
  if (!cert) return unavailable(peer, key, "leaf_unparsable", cert.error());

  for (int attempt = 1;; ++attempt) {
    headUpdate u = updateHead(ctx);
    if (u.failure) {
      return failure(peer, key, u.failure->code, u.failure->err, u.head, u.failure->prev);
    }
    if (u.err) return unavailable(peer, key, "head_unavailable", u.err);

    base::Error perr;
    if (u.head.tree_size == 0) {
      perr = base::Errorf("empty log: %w", ErrNotInLog);
    } else {
      auto proof = src_->FetchProof(ctx, key, u.head.tree_size);
      if (proof) return checkProof(peer, key, leaf, u.head, *proof);
      perr = proof.error();
    }
    if (!base::Is(perr, ErrNotInLog)) return unavailable(peer, key, "proof_unavailable", perr);

    // A certificate is logged shortly after it is issued: wait once for it, up to the time by
    // which it must be in the log.
    const auto notBefore = cert->NotBeforeUnix();
    const base::Time deadline =
        base::FromUnixSeconds(notBefore.value_or(0)) + kTransparencyLogDelay + grace_;
    const base::Duration remaining = deadline - clock_->Now();
    if (attempt >= 2 || !notBefore || remaining < base::nanoseconds(1)) {
      return failure(peer, key, "not_logged", perr, u.head);
    }
    if (base::Error err = sleep(ctx, std::min(grace_, remaining))) {
      return unavailable(peer, key, "canceled", err);
    }
  }
}

TransparencyResult tlogChecker::checkProof(const std::string& peer, const kep::TLogHash& key,
                                           const crypto::Bytes& leaf, const kep::STH& head,
                                           std::string_view proof) const {
  auto p = kep::ParseTLogInclusion(proof);
  if (!p) return failure(peer, key, "proof_malformed", p.error(), head);
  if (p->sth.tree_size != head.tree_size || p->sth.root_hash != head.root_hash) {
    return failure(peer, key, "proof_other_head",
                   base::Errorf("proof for tree size %d, checked head %d: %w", p->sth.tree_size,
                                head.tree_size, kep::ErrProofInvalid),
                   head);
  }
  if (base::Error err = kep::VerifyInclusion(p->leaf_index, head.tree_size, p->audit_path,
                                             kep::TLogLeafHash(leaf), head.root_hash)) {
    return failure(peer, key, "proof_invalid", err, head);
  }
  TransparencyResult r;
  r.PeerID = peer;
  r.CertKey = key;
  r.Outcome = TransparencyVerified;
  r.Code = "verified";
  r.Reason = std::string(reasonOf("verified"));
  r.Head = head;
  return r;
}

base::Error tlogChecker::verifyHead(const kep::STH& head) const {
  base::Error last = base::Errorf("no pinned log key: %w", kep::ErrTreeHeadSignature);
  for (const auto& k : keys_) {
    last = head.Verify(k);
    if (!last) return {};
  }
  return last;
}

std::optional<kep::STH> tlogChecker::loadKept() const {
  if (!store_) return mem_;
  auto kept = store_->LoadSTH();
  // An unreadable, absent or no longer trusted head is replaced by the next verified one.
  if (!kept || !kept->has_value() || verifyHead(**kept)) return std::nullopt;
  return **kept;
}

base::Error tlogChecker::keep(const kep::STH& head) {
  if (store_) return store_->SaveSTH(head);
  mem_ = head;
  return {};
}

headUpdate tlogChecker::updateHead(const base::Context& ctx) {
  auto text = src_->FetchSTH(ctx);
  if (!text) return headUpdate{.err = text.error()};
  auto parsed = kep::ParseSTH(*text);
  if (!parsed) return fail("head_malformed", parsed.error());
  const kep::STH head = std::move(*parsed);
  if (base::Error err = verifyHead(head)) return fail("head_signature", err, head);

  std::lock_guard lock(headMu_);
  const std::optional<kep::STH> kept = loadKept();
  if (!kept) return headUpdate{.head = head, .err = keep(head)};

  if (head.tree_size == kept->tree_size) {
    if (head.root_hash == kept->root_hash) return headUpdate{.head = head};
    return fail(
        "head_forked",
        base::Errorf("two roots for tree size %d: %w", head.tree_size, kep::ErrProofInvalid), head,
        kept);
  }
  const bool larger = head.tree_size > kept->tree_size;
  if (larger && head.timestamp < kept->timestamp) {
    return fail(
        "head_older",
        base::Errorf("tree size %d at %d after size %d at %d: %w", head.tree_size, head.timestamp,
                     kept->tree_size, kept->timestamp, kep::ErrProofInvalid),
        head, kept);
  }
  if (!larger && head.timestamp > kept->timestamp) {
    return fail(
        "head_rewound",
        base::Errorf("tree size %d at %d after size %d at %d: %w", head.tree_size, head.timestamp,
                     kept->tree_size, kept->timestamp, kep::ErrProofInvalid),
        head, kept);
  }
  const kep::STH& small = larger ? *kept : head;
  const kep::STH& large = larger ? head : *kept;
  std::vector<kep::TLogHash> proof;
  if (small.tree_size > 0) {
    auto ptext = src_->FetchConsistency(ctx, small.tree_size, large.tree_size);
    if (!ptext) return headUpdate{.head = head, .err = ptext.error()};
    auto p = kep::ParseTLogConsistency(*ptext);
    if (!p) return fail("consistency_malformed", p.error(), head, kept);
    if (p->first != small.tree_size || p->second != large.tree_size) {
      return fail("consistency_sizes",
                  base::Errorf("proof between sizes %d and %d, asked %d and %d: %w", p->first,
                               p->second, small.tree_size, large.tree_size, kep::ErrProofInvalid),
                  head, kept);
    }
    proof = std::move(p->proof);
  }
  if (base::Error err = kep::VerifyConsistency(small.tree_size, large.tree_size, proof,
                                               small.root_hash, large.root_hash)) {
    return fail("consistency_broken", err, head, kept);
  }
  if (larger) return headUpdate{.head = head, .err = keep(head)};
  return headUpdate{.head = head};
}

void reportTransparency(client& c, const TransparencyResult& r) {
  const base::Logger& log = c.cfg().logger;
  const std::string outcome(String(r.Outcome));
  const std::string err = r.Err ? r.Err.Text() : std::string();
  auto write = [&](base::Level level, std::string_view msg) {
    if (r.Err) {
      log.Log(level, msg,
              {{"peer", r.PeerID},
               {"outcome", outcome},
               {"code", r.Code},
               {"reason", r.Reason},
               {"tree_size", r.Head.tree_size},
               {"error", err}});
    } else {
      log.Log(level, msg,
              {{"peer", r.PeerID},
               {"outcome", outcome},
               {"code", r.Code},
               {"reason", r.Reason},
               {"tree_size", r.Head.tree_size}});
    }
  };
  switch (r.Outcome) {
    case TransparencyVerified:
      write(base::Level::kInfo, "transparency check passed");
      break;
    case TransparencyFailed:
      write(base::Level::kWarning, "transparency check failed");
      break;
    default:
      write(base::Level::kInfo, "transparency check not possible");
      break;
  }
  c.emit(EventTransparency, {}, {}, nullptr, {}, std::make_shared<const TransparencyResult>(r));
}

}  // namespace internal
}  // namespace kestrova::signalclient
