#include "tlogwire/tlogwire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "identity/roots/tlogkeys.h"
#include "kep/codes.h"
#include "signalclient/errors.h"
#include "testing/error_matchers.h"
#include "tlogwire/tlogwire_internal.h"

namespace kestrova::tlogwire {
namespace {

using signalclient::TransparencyResult;
using testing::IsError;

kep::STH Head(uint64_t size, uint64_t ts, uint8_t fill, size_t sigLen = 64) {
  kep::STH h;
  h.tree_size = size;
  h.timestamp = ts;
  h.root_hash.fill(fill);
  h.signature.assign(sigLen, 0xab);
  return h;
}

TransparencyResult Failed(std::string code, base::Error err = {}) {
  TransparencyResult r;
  r.PeerID = "123456789";
  r.CertKey.fill(0x11);
  r.Outcome = signalclient::TransparencyFailed;
  r.Code = std::move(code);
  r.Err = std::move(err);
  return r;
}

TEST(ReasonOfTest, CodesAndErrors) {
  const std::vector<std::pair<std::string, std::string>> table = {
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
      {"busy", "other"},
      {"made_up", "other"},
  };
  for (const auto& [code, reason] : table) {
    // A known code wins over whatever the error says.
    EXPECT_EQ(ReasonOf(Failed(code, signalclient::ErrNotInLog)).value,
              code == "not_logged" ? "not_logged" : reason)
        << code;
    EXPECT_EQ(ReasonOf(Failed(code)).value, reason) << code;
  }
  const std::vector<std::pair<base::Error, std::string>> byErr = {
      {base::Errorf("status 404: %w", signalclient::ErrNotInLog), "not_logged"},
      {base::Errorf("sig: %w", kep::ErrTreeHeadSignature), "bad_signature"},
      {base::Errorf("path: %w", kep::ErrProofInvalid), "bad_proof"},
      {base::Error::New("something"), "other"},
      {base::Error{}, "other"},
  };
  for (const auto& [err, reason] : byErr) {
    EXPECT_EQ(ReasonOf(Failed("", err)).value, reason) << err.Text();
  }
}

// The record written for a failure is a valid "tlog.failed" record of the catalogue.
TEST(FailureOfTest, RecordsAndKinds) {
  // A forked log: both heads, kind "log".
  TransparencyResult forked = Failed("head_forked", base::Error::New("two roots"));
  forked.Head = Head(10, 2000, 0x22);
  forked.Previous = Head(10, 1000, 0x33);
  auto f = FailureOf(forked);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->PeerID, "123456789");
  EXPECT_EQ(f->Reason.value, "forked");
  EXPECT_EQ(f->Event.Reason.value, "forked");
  EXPECT_EQ(f->Kind, kKindLog);
  EXPECT_EQ(f->Event.Leaf.bytes, forked.CertKey);
  ASSERT_TRUE(f->Event.Head);
  ASSERT_TRUE(f->Event.Previous);
  EXPECT_EQ(f->Event.Head->Size, 10u);
  EXPECT_EQ(f->Event.Head->Timestamp, 2000u);
  EXPECT_EQ(f->Event.Previous->Timestamp, 1000u);
  std::string sigHex;
  for (int i = 0; i < 64; ++i) sigHex += "ab";
  EXPECT_EQ(f->Event.Head->Signature.value, sigHex);
  audit::Subject subject;
  subject.PeerID = audit::PeerID(f->PeerID);
  auto fields = audit::eventFields(subject, &f->Event);
  ASSERT_OK(fields);

  // A malformed head: no heads at all.
  f = FailureOf(Failed("head_malformed", base::Error::New("bad json")));
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->Event.Head);
  EXPECT_FALSE(f->Event.Previous);
  EXPECT_EQ(f->Kind, kKindLog);
  EXPECT_OK(audit::eventFields(subject, &f->Event));

  // Not logged, by error alone: kind "missing".
  f = FailureOf(Failed("", base::Errorf("x: %w", signalclient::ErrNotInLog)));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Reason.value, "not_logged");
  EXPECT_EQ(f->Kind, kKindMissing);
  f = FailureOf(Failed("proof_invalid"));
  EXPECT_EQ(f->Kind, kKindMissing);

  // An unknown code: "other" and "log", whatever the error.
  f = FailureOf(Failed("new_code", signalclient::ErrNotInLog));
  EXPECT_EQ(f->Reason.value, "other");
  EXPECT_EQ(f->Kind, kKindLog);

  // A head whose signature is not 64 bytes is left out rather than written malformed.
  TransparencyResult shortSig = Failed("head_rewound");
  shortSig.Head = Head(5, 1, 1, 63);
  shortSig.Previous = Head(9, 0, 2);
  f = FailureOf(shortSig);
  EXPECT_FALSE(f->Event.Head);
  EXPECT_TRUE(f->Event.Previous);

  // Verified and unavailable results produce nothing.
  TransparencyResult busy = Failed("busy", kep::ErrBusy);
  busy.Outcome = signalclient::TransparencyUnavailable;
  EXPECT_FALSE(FailureOf(busy));
  busy.Outcome = signalclient::TransparencyVerified;
  EXPECT_FALSE(FailureOf(busy));
}

class CaptureWriter final : public Writer {
 public:
  base::Error Write(const base::Context& ctx, const audit::Subject& subject,
                    const audit::Event& event) override {
    subjects.push_back(subject);
    names.push_back(std::string(event.EventName()));
    hadDeadline = ctx.Deadline().has_value();
    return err;
  }
  std::vector<audit::Subject> subjects;
  std::vector<std::string> names;
  bool hadDeadline = false;
  base::Error err;
};

TEST(RecordTest, WritesTheFailureUnderItsOwnDeadline) {
  base::FakeClock clock;
  auto f = FailureOf(Failed("not_logged", signalclient::ErrNotInLog));
  ASSERT_TRUE(f);
  EXPECT_OK(Record(nullptr, *f, clock));

  CaptureWriter w;
  ASSERT_OK(Record(&w, *f, clock));
  ASSERT_EQ(w.names, std::vector<std::string>{"tlog.failed"});
  EXPECT_EQ(w.subjects[0].PeerID.value, "123456789");
  EXPECT_TRUE(w.subjects[0].SID.empty());
  EXPECT_TRUE(w.subjects[0].PeerKey.empty());
  EXPECT_TRUE(w.hadDeadline);

  w.err = base::Errorf("audit log: %w", base::Canceled);
  const base::Error err = Record(&w, *f, clock);
  EXPECT_THAT(err, IsError(base::Canceled));
  EXPECT_TRUE(err.Text().starts_with("audit transparency failure: ")) << err.Text();
}

TEST(ConfigTest, BuiltFromThePinnedKeys) {
  auto client = std::make_shared<net::Client>();
  auto none = internal::configWith([] { return std::vector<roots::LogKey>{}; },
                                   "https://api.example.test", client, nullptr, {});
  ASSERT_OK(none);
  EXPECT_FALSE(*none);

  auto bad = internal::configWith(
      []() -> base::Result<std::vector<roots::LogKey>> {
        return base::Fail(base::Error::New("log.pub: bad PEM"));
      },
      "https://api.example.test", client, nullptr, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "pinned transparency log keys: log.pub: bad PEM");

  roots::LogKey k{};
  k.fill(7);
  auto cfg = internal::configWith([&] { return std::vector<roots::LogKey>{k}; },
                                  "https://api.example.test", client, nullptr, base::seconds(5));
  ASSERT_OK(cfg);
  ASSERT_TRUE(*cfg);
  ASSERT_EQ((*cfg)->Keys.size(), 1u);
  EXPECT_EQ((*cfg)->Keys[0], crypto::Bytes(32, 7));
  EXPECT_EQ((*cfg)->Grace, base::seconds(5));
  EXPECT_EQ((*cfg)->Store, nullptr);
  auto* src = dynamic_cast<signalclient::HTTPTransparencySource*>((*cfg)->Source.get());
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->BaseURL, "https://api.example.test");
  EXPECT_EQ(src->Client, client);

  // The compiled-in keys: whatever they are, Config agrees with them.
  auto real = Config("https://api.example.test", client, nullptr, {});
  ASSERT_OK(real);
  auto keys = roots::TransparencyKeys();
  ASSERT_OK(keys);
  EXPECT_EQ(real->has_value(), !keys->empty());
}

}  // namespace
}  // namespace kestrova::tlogwire
