#include <algorithm>
#include <exception>

#include "agent/encode/encode.h"
#include "base/format.h"

namespace kestrova::encode {

namespace internal {

std::string FaultText(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

base::Result<EncoderPtr> safeOpen(const base::Context& ctx, const Factory& f,
                                  const EncoderConfig& cfg) {
  base::Result<EncoderPtr> r;
  try {
    r = f.Open(ctx, cfg);
  } catch (...) {
    return base::Fail(base::Errorf("encode: %s panicked while opening: %v", f.Name,
                                   FaultText(std::current_exception())));
  }
  if (!r) return r;
  if (!*r) return base::Fail(base::Error::New("encode: factory returned a nil encoder"));
  return r;
}

base::Error safeCloseErr(Encoder& enc) {
  try {
    base::Error err = enc.Close();
    if (!err || base::Is(err, ErrClosed)) return {};
    return base::Errorf("encode: close: %w", err);
  } catch (...) {
    return base::Errorf("encode: panic in Close: %v", FaultText(std::current_exception()));
  }
}

OpenResult openFirst(const base::Context& ctx, const std::vector<Factory>& cands,
                     const EncoderConfig& cfg) {
  OpenResult out;
  std::vector<Factory> kept;
  std::vector<base::Error> errs;
  for (size_t i = 0; i < cands.size(); ++i) {
    if (ctx.Done()) {
      out.remaining = std::move(kept);
      out.remaining.insert(out.remaining.end(), cands.begin() + static_cast<ptrdiff_t>(i),
                           cands.end());
      out.err = base::Errorf("encode: open: %w", ctx.Err());
      return out;
    }
    auto r = safeOpen(ctx, cands[i], cfg);
    if (r) {
      out.enc = std::move(*r);
      out.name = cands[i].Name;
      out.remaining = std::move(kept);
      out.remaining.insert(out.remaining.end(), cands.begin() + static_cast<ptrdiff_t>(i) + 1,
                           cands.end());
      return out;
    }
    if (Classify(r.error()) == ClassUnsupported) kept.push_back(cands[i]);
    errs.push_back(base::Errorf("%s: %w", cands[i].Name, r.error()));
  }
  out.remaining = std::move(kept);
  if (errs.empty()) {
    // Reached by a fallback that has used up every candidate: say so rather than wrap nothing.
    out.err = base::Errorf("%w: no candidate left", ErrNoEncoder);
  } else {
    out.err = base::Errorf("%w: %w", ErrNoEncoder, base::Join(std::move(errs)));
  }
  return out;
}

}  // namespace internal

Option WithFallbackHook(FallbackHook hook) {
  return [hook = std::move(hook)](ChainOptions& o) { o.hook = hook; };
}

Option WithClock(base::Clock& clock) {
  return [c = &clock](ChainOptions& o) { o.clock = c; };
}

std::unique_ptr<Registry> NewRegistry() { return std::make_unique<Registry>(); }

base::Error Registry::Register(Factory f) {
  if (f.Name.empty() || f.MIME.empty() || !f.Open) {
    return base::Error::New("encode: factory needs a name, a MIME type and an Open function");
  }
  std::unique_lock lock(mu_);
  for (const Factory& g : factories_) {
    if (g.MIME == f.MIME && g.Name == f.Name) {
      return base::Errorf("encode: %s encoder %q is already registered", f.MIME, f.Name);
    }
  }
  factories_.push_back(std::move(f));
  return {};
}

std::vector<Factory> Registry::Factories(const std::string& mime) const {
  std::vector<Factory> out;
  {
    std::shared_lock lock(mu_);
    for (const Factory& f : factories_) {
      if (f.MIME == mime) out.push_back(f);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Factory& a, const Factory& b) { return a.Priority < b.Priority; });
  return out;
}

base::Result<std::unique_ptr<Chain>> Registry::Open(const base::Context& ctx,
                                                    const std::string& mime,
                                                    const EncoderConfig& cfg,
                                                    const std::vector<Option>& options) const {
  auto norm = cfg.Normalize();
  if (!norm) return base::Fail(norm.error());
  ChainOptions opt;
  for (const Option& o : options) {
    if (o) o(opt);
  }
  if (opt.clock == nullptr) opt.clock = &base::SystemClock();
  std::vector<Factory> cands = Factories(mime);
  if (cands.empty()) {
    return base::Fail(base::Errorf("%w: no %s implementation registered", ErrNoEncoder, mime));
  }
  auto [chainCtx, cancel] = base::WithCancel(base::WithoutCancel(ctx));
  internal::OpenResult first = internal::openFirst(ctx, cands, *norm);
  if (first.err) {
    cancel();
    return base::Fail(first.err);
  }
  return std::unique_ptr<Chain>(
      new Chain(std::move(chainCtx), std::move(cancel), mime, std::move(opt), std::move(first.enc),
                std::move(first.name), std::move(first.remaining), *norm));
}

}  // namespace kestrova::encode
