// Envelope verification as a receiver runs it (parse the wire text, rebuild the canonical signed
// bytes, Ed25519) side by side with bare Ed25519 verification of the same signed bytes, through
// our crypto layer and through OpenSSL directly. Compare the ratios, not the times: the
// protocol's own overhead is 1 - bare/envelope for the same body size.
//   small:  a session request without certificates (about 300 bytes on the wire);
//   chain:  a session request carrying a two-certificate chain (about 2.5 KiB);
//   sdp:    an SDP offer (about 6 KiB, with the escapes of a multi-line string).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "kep/b64u.h"
#include "kep/envelope.h"
#include "platform/crypto/crypto.h"

namespace {

namespace kep = kestrova::kep;
namespace crypto = kestrova::crypto;

std::string Body(int kind) {
  const std::string app = R"("app":{"name":"kestrova","platform":"linux","version":"1.4.2"})";
  const std::string caps = R"("caps":["screen.view","input.control","clipboard.read"])";
  switch (kind) {
    case 0:
      return "{" + app + "," + caps + R"(,"name":"Support desk 3","rid":17})";
    case 1: {
      const std::string cert = kep::EncodeB64u(crypto::Bytes(820, 0x5A));
      return "{" + app + "," + caps + R"(,"chain":[")" + cert + R"(",")" + cert +
             R"("],"name":"Support desk 3","rid":17})";
    }
    default: {
      std::string sdp =
          "v=0\\r\\no=- 4611731400430051336 2 IN IP4 127.0.0.1\\r\\ns=-\\r\\nt=0 0\\r\\n";
      for (int i = 0; sdp.size() < 6000; ++i) {
        sdp += "a=candidate:" + std::to_string(1000 + i) + " 1 udp 2122260223 192.168.1." +
               std::to_string(i % 250) + " 5" + std::to_string(1000 + i) +
               " typ host generation 0\\r\\n";
        sdp += "a=rtpmap:" + std::to_string(96 + i % 30) + " H264/90000\\r\\n";
      }
      return R"({"rid":17,"sdp":")" + sdp + R"("})";
    }
  }
}

struct Fixture {
  std::string wire;
  std::string signedBytes;
  crypto::Bytes pub;
  crypto::Bytes sig;
};

const Fixture& Shared(int kind) {
  static std::unique_ptr<Fixture> fixtures[3];
  if (!fixtures[kind]) {
    const auto key = crypto::Ed25519Key::Generate();
    const auto seed = key.Seed();
    crypto::Bytes priv(seed.span().begin(), seed.span().end());
    const auto pub = key.Public();
    priv.insert(priv.end(), pub.begin(), pub.end());
    kep::Envelope e;
    e.V = 1;
    for (size_t i = 0; i < e.SID.size(); ++i) e.SID[i] = static_cast<uint8_t>(i * 7);
    e.From = "123456786";
    e.To = "987654329";
    e.Seq = 42;
    e.TS = 1700000000123;
    e.Type = kind == 2 ? "sdp.offer" : "session.request";
    e.Body = Body(kind);
    if (e.Sign(priv)) abort();
    auto f = std::make_unique<Fixture>();
    f->wire = *e.Marshal();
    f->signedBytes = *e.SignedBytes();
    f->pub = e.FromPub;
    f->sig = e.Sig;
    fixtures[kind] = std::move(f);
  }
  return *fixtures[kind];
}

void BM_EnvelopeVerify(benchmark::State& state) {
  const Fixture& f = Shared(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto e = kep::ParseEnvelope(f.wire);
    if (!e || e->Verify()) state.SkipWithError("envelope does not verify");
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.wire.size()));
  state.counters["wire_bytes"] = static_cast<double>(f.wire.size());
}

// The protocol work alone: parse and rebuild the signed bytes, no signature check.
void BM_EnvelopeParseAndSignedBytes(benchmark::State& state) {
  const Fixture& f = Shared(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto e = kep::ParseEnvelope(f.wire);
    if (!e) state.SkipWithError("parse failed");
    auto b = e->SignedBytes();
    benchmark::DoNotOptimize(b);
  }
}

void BM_Ed25519Verify(benchmark::State& state) {
  const Fixture& f = Shared(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!crypto::Ed25519Verify(f.pub, crypto::AsBytes(f.signedBytes), f.sig)) {
      state.SkipWithError("signature does not verify");
    }
  }
}

// Anchor: OpenSSL directly, loading the raw public key for each message as a receiver must.
void BM_Anchor_OpenSSLEd25519Verify(benchmark::State& state) {
  const Fixture& f = Shared(static_cast<int>(state.range(0)));
  const auto* msg = reinterpret_cast<const unsigned char*>(f.signedBytes.data());
  for (auto _ : state) {
    EVP_PKEY* key =
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, f.pub.data(), f.pub.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok =
        key && ctx &&
        EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key, nullptr) == 1 &&
        EVP_DigestVerify(ctx, f.sig.data(), f.sig.size(), msg, f.signedBytes.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok) state.SkipWithError("signature does not verify");
  }
}

BENCHMARK(BM_EnvelopeVerify)->ArgName("body")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_EnvelopeParseAndSignedBytes)->ArgName("body")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Ed25519Verify)->ArgName("body")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Anchor_OpenSSLEd25519Verify)->ArgName("body")->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
