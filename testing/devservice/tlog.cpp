#include "testing/devservice/tlog.h"

#include <charconv>
#include <span>

#include "base/format.h"
#include "kep/b64u.h"
#include "testing/tlog_tree.h"

namespace kestrova::testing::devservice {

namespace {

using tlogtree::Hashes;

std::string hashList(const Hashes& hs) {
  std::string out = "[";
  for (size_t i = 0; i < hs.size(); ++i) {
    if (i) out += ",";
    out += "\"" + kep::EncodeB64u(hs[i]) + "\"";
  }
  return out + "]";
}

std::string marshal(const kep::STH& h) {
  auto s = kep::MarshalSTH(h);
  return s ? *s : std::string();
}

std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    if (part.size() > key.size() && part.starts_with(key) && part[key.size()] == '=') {
      return std::string(part.substr(key.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<uint64_t> number(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  if (ec != std::errc() || end != s->data() + s->size()) return std::nullopt;
  return v;
}

}  // namespace

TransparencyLog::TransparencyLog(base::Clock& clock)
    : clock_(&clock), key_(crypto::Ed25519Key::Generate()) {}

TransparencyLog::TransparencyLog(base::Clock& clock, crypto::Ed25519Key key)
    : clock_(&clock), key_(std::move(key)) {}

void TransparencyLog::Add(crypto::ByteView der) {
  std::lock_guard lock(mu_);
  const kep::TLogHash key = kep::TLogCertKey(der);
  if (index_.contains(key)) return;
  index_[key] = leaves_.size();
  leaves_.push_back(kep::TLogLeafHash(der));
}

crypto::Bytes TransparencyLog::PublicKey() const {
  const auto p = key_.Public();
  return crypto::Bytes(p.begin(), p.end());
}

size_t TransparencyLog::Size() const {
  std::lock_guard lock(mu_);
  return leaves_.size();
}

kep::STH TransparencyLog::Head(uint64_t size) const {
  std::lock_guard lock(mu_);
  return headLocked(std::min<uint64_t>(size, leaves_.size()));
}

kep::STH TransparencyLog::headLocked(uint64_t size) const {
  kep::STH h;
  h.tree_size = size;
  h.timestamp = static_cast<uint64_t>(base::UnixMilli(clock_->Now()));
  h.root_hash = tlogtree::MTH(std::span(leaves_).first(size));
  const auto sig = key_.Sign(kep::STHSignedBytes(h));
  h.signature.assign(sig.begin(), sig.end());
  return h;
}

std::string TransparencyLog::HeadJSON() const {
  std::lock_guard lock(mu_);
  return marshal(headLocked(leaves_.size()));
}

std::optional<std::string> TransparencyLog::ProofJSON(const kep::TLogHash& certKey,
                                                      uint64_t treeSize) const {
  std::lock_guard lock(mu_);
  auto it = index_.find(certKey);
  if (it == index_.end() || it->second >= treeSize || treeSize > leaves_.size()) {
    return std::nullopt;
  }
  const auto span = std::span(leaves_).first(treeSize);
  return base::Sprintf(R"({"leaf_index":%d,"tree_size":%d,"audit_path":%s,"sth":%s})", it->second,
                       treeSize, hashList(tlogtree::Path(it->second, span)),
                       marshal(headLocked(treeSize)));
}

std::optional<std::string> TransparencyLog::ConsistencyJSON(uint64_t first, uint64_t second) const {
  std::lock_guard lock(mu_);
  if (first > second || second > leaves_.size()) return std::nullopt;
  const Hashes proof =
      first == 0 ? Hashes{} : tlogtree::SubProof(first, std::span(leaves_).first(second), true);
  return base::Sprintf(R"({"first":%d,"second":%d,"proof":%s})", first, second, hashList(proof));
}

void TransparencyLog::Install(net::HttpServer& server) {
  const std::string prefix(kTransparencyPrefix);
  auto json = [](net::ResponseWriter& w, const std::optional<std::string>& body) {
    if (!body) {
      w.WriteHeader(404);
      return;
    }
    w.header().Set("Content-Type", "application/json");
    w.Write(*body);
  };
  server.Handle("GET", prefix + "sth",
                [this, json](const base::Context&, const net::ServerRequest&,
                             net::ResponseWriter& w) { json(w, HeadJSON()); });
  server.Handle(
      "GET", prefix + "proof",
      [this, json](const base::Context&, const net::ServerRequest& req, net::ResponseWriter& w) {
        auto leaf = queryValue(req.raw_query, "leaf");
        auto size = number(queryValue(req.raw_query, "tree_size"));
        auto key = leaf ? kep::DecodeB64uSize(*leaf, 32)
                        : base::Result<crypto::Bytes>(base::Fail(base::Error::New("")));
        if (!key || !size) {
          w.WriteHeader(400);
          return;
        }
        kep::TLogHash k{};
        std::copy(key->begin(), key->end(), k.begin());
        json(w, ProofJSON(k, *size));
      });
  server.Handle(
      "GET", prefix + "consistency",
      [this, json](const base::Context&, const net::ServerRequest& req, net::ResponseWriter& w) {
        auto first = number(queryValue(req.raw_query, "first"));
        auto second = number(queryValue(req.raw_query, "second"));
        if (!first || !second) {
          w.WriteHeader(400);
          return;
        }
        json(w, ConsistencyJSON(*first, *second));
      });
}

}  // namespace kestrova::testing::devservice
