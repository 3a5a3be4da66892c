#include "tlogwire/tlogwire.h"

#include <map>

#include "identity/roots/tlogkeys.h"
#include "kep/codes.h"
#include "signalclient/errors.h"
#include "tlogwire/tlogwire_internal.h"

namespace kestrova::tlogwire {

namespace {

const std::map<std::string, std::string, std::less<>>& reasons() {
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"head_malformed", "malformed"},
      {"head_signature", "bad_signature"},
      {"head_forked", "forked"},
      {"head_older", "rewound"},
      {"head_rewound", "rewound"},
      {"consistency_malformed", "malformed"},
      {"consistency_sizes", "inconsistent"},
      {"consistency_broken", "inconsistent"},
      {"not_logged", "not_logged"},
      {"proof_malformed", "malformed"},
      {"proof_other_head", "bad_proof"},
      {"proof_invalid", "bad_proof"},
  };
  return *table;
}

std::string hex(crypto::ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::optional<audit::TreeHead> treeHead(const kep::STH& h) {
  if (h.signature.size() != crypto::kEd25519SignatureSize) return std::nullopt;
  audit::TreeHead t;
  t.Size = h.tree_size;
  t.Timestamp = h.timestamp;
  t.Root.bytes = h.root_hash;
  t.Signature = audit::Signature(hex(h.signature));
  return t;
}

}  // namespace

namespace internal {

base::Result<std::optional<signalclient::TransparencyConfig>> configWith(
    const KeysFunc& keys, std::string baseURL, std::shared_ptr<net::Client> client,
    std::shared_ptr<signalclient::STHStore> store, base::Duration grace) {
  auto pinned = keys();
  if (!pinned) return base::Fail(base::Errorf("pinned transparency log keys: %w", pinned.error()));
  if (pinned->empty()) return std::optional<signalclient::TransparencyConfig>();
  auto src = std::make_shared<signalclient::HTTPTransparencySource>();
  src->BaseURL = std::move(baseURL);
  src->Client = std::move(client);
  signalclient::TransparencyConfig cfg;
  cfg.Source = std::move(src);
  for (const auto& k : *pinned) cfg.Keys.emplace_back(k.begin(), k.end());
  cfg.Store = std::move(store);
  cfg.Grace = grace;
  return std::optional<signalclient::TransparencyConfig>(std::move(cfg));
}

}  // namespace internal

base::Result<std::optional<signalclient::TransparencyConfig>> Config(
    std::string baseURL, std::shared_ptr<net::Client> client,
    std::shared_ptr<signalclient::STHStore> store, base::Duration grace) {
  return internal::configWith([] { return roots::TransparencyKeys(); }, std::move(baseURL),
                              std::move(client), std::move(store), grace);
}

audit::TLogReason ReasonOf(const signalclient::TransparencyResult& r) {
  if (!r.Code.empty()) {
    auto it = reasons().find(r.Code);
    return audit::TLogReason(it == reasons().end() ? std::string("other") : it->second);
  }
  if (base::Is(r.Err, signalclient::ErrNotInLog)) return audit::TLogReason("not_logged");
  if (base::Is(r.Err, kep::ErrTreeHeadSignature)) return audit::TLogReason("bad_signature");
  if (base::Is(r.Err, kep::ErrProofInvalid)) return audit::TLogReason("bad_proof");
  return audit::TLogReason("other");
}

std::optional<Failure> FailureOf(const signalclient::TransparencyResult& r) {
  if (r.Outcome != signalclient::TransparencyFailed) return std::nullopt;
  Failure f;
  f.Reason = ReasonOf(r);
  f.Event.Reason = f.Reason;
  f.Event.Leaf.bytes = r.CertKey;
  f.Event.Head = treeHead(r.Head);
  if (r.Previous) f.Event.Previous = treeHead(*r.Previous);
  f.Kind = (f.Reason.value == "not_logged" || f.Reason.value == "bad_proof") ? Kind(kKindMissing)
                                                                             : Kind(kKindLog);
  f.PeerID = r.PeerID;
  return f;
}

base::Error Record(Writer* writer, const Failure& f, base::Clock& clock) {
  if (!writer) return {};
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), clock, internal::kRecordTimeout);
  audit::Subject subject;
  subject.PeerID = audit::PeerID(f.PeerID);
  const audit::TLogFailed event = f.Event;
  base::Error err = writer->Write(ctx, subject, event);
  cancel();
  if (err) return base::Errorf("audit transparency failure: %w", err);
  return {};
}

}  // namespace kestrova::tlogwire
