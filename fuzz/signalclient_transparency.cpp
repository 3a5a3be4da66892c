// The transparency log's answers to the checker: a tree head, a consistency proof and an
// inclusion proof, cut from the input at 0xFF bytes. A head that parses is signed afresh with
// a pinned key, so the head-update rules behind the signature check are reached. Whatever the
// log says, the kept head moves only to a larger head, and a refused head leaves it alone.
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "signalclient/errors.h"
#include "signalclient/transparency_internal.h"

using namespace kestrova;

namespace {

const crypto::Ed25519Key& logKey() {
  static const auto* key = [] {
    uint8_t seed[32];
    std::memset(seed, 7, sizeof seed);
    auto k = crypto::Ed25519Key::FromSeed(crypto::ByteView(seed, sizeof seed));
    return new crypto::Ed25519Key(std::move(*k));
  }();
  return *key;
}

kep::STH sign(kep::STH h) {
  const auto sig = logKey().Sign(kep::STHSignedBytes(h));
  h.signature.assign(sig.begin(), sig.end());
  return h;
}

class scriptedLog final : public signalclient::TransparencySource {
 public:
  std::string sth, consistency;
  base::Result<std::string> FetchSTH(const base::Context&) override {
    auto h = kep::ParseSTH(sth);
    if (!h) return sth;  // refused as malformed by the checker
    auto text = kep::MarshalSTH(sign(*h));
    if (!text) return sth;
    return *text;
  }
  base::Result<std::string> FetchProof(const base::Context&, const kep::TLogHash&,
                                       uint64_t) override {
    return base::Fail(signalclient::ErrNotInLog);
  }
  base::Result<std::string> FetchConsistency(const base::Context&, uint64_t, uint64_t) override {
    return consistency;
  }
};

class memStore final : public signalclient::STHStore {
 public:
  mutable std::optional<kep::STH> head;
  base::Result<std::optional<kep::STH>> LoadSTH() const override { return head; }
  base::Error SaveSTH(const kep::STH& h) const override {
    head = h;
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::Split(fuzz::AsText(data, size), "\xFF");
  auto log = std::make_shared<scriptedLog>();
  auto store = std::make_shared<memStore>();
  log->sth = std::string(parts[0]);
  if (parts.size() > 1) log->consistency = std::string(parts[1]);

  // A kept head of 5 leaves when the fourth part is "k".
  if (parts.size() > 3 && parts[3] == "k") {
    kep::STH kept;
    kept.tree_size = 5;
    kept.timestamp = 100;
    kept.root_hash.fill(0x5a);
    store->head = sign(kept);
  }
  const std::optional<kep::STH> before = store->head;

  const auto pub = logKey().Public();
  signalclient::TransparencyConfig cfg;
  cfg.Source = log;
  cfg.Keys = {crypto::Bytes(pub.begin(), pub.end())};
  cfg.Store = store;
  base::FakeClock clock;
  signalclient::internal::tlogChecker checker(cfg, clock, base::Context::Background(), {});

  const auto u = checker.updateHead(base::Context::Background());
  if (u.failure || u.err) {
    FUZZ_CHECK(store->head == before, "a refused head changed the kept one");
    if (u.failure) FUZZ_CHECK(!u.failure->code.empty(), "a head failure without a code");
  } else if (before) {
    FUZZ_CHECK(store->head->tree_size >= before->tree_size, "the kept head moved backwards");
  }

  // An inclusion proof against whatever head came back: parsed, compared, verified.
  if (parts.size() > 2) {
    kep::TLogHash key{};
    const auto r = checker.checkProof("p", key, crypto::Bytes{1, 2, 3}, u.head, parts[2]);
    FUZZ_CHECK(r.Outcome == signalclient::TransparencyVerified ||
                   r.Outcome == signalclient::TransparencyFailed,
               "a proof check is verified or failed");
    FUZZ_CHECK(!r.Reason.empty(), "a result without its sentence");
  }
  return 0;
}
