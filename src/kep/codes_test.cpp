#include "kep/codes.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "base/format.h"

namespace kestrova::kep {
namespace {

using base::Errorf;

TEST(CodesTest, EnumerationsAcceptExactlyTheirValues) {
  struct Case {
    bool got;
    bool want;
    const char* what;
  };
  const Case cases[] = {
      {Code("bad_request").Valid(), true, "code bad_request"},
      {Code("conflict").Valid(), true, "code conflict (received only)"},
      {Code("").Valid(), false, "empty code"},
      {Code("Bad_request").Valid(), false, "capital letter"},
      {Code("bad_request ").Valid(), false, "trailing space"},
      {ValidRelayFailCode(CodeBadEnvelope), true, "relay fail bad_envelope"},
      {ValidRelayFailCode(CodeBusy), false, "relay fail busy"},
      {RelayFailReason("rate_limited_new_id").Valid(), true, "relay reason new id"},
      {RelayFailReason("offline").Valid(), false, "relay reason offline"},
      {RejectReason("view_only").Valid(), true, "reject view_only"},
      {RejectReason("unsupported_version").Valid(), true, "reject unsupported_version"},
      {RejectReason("host_closed").Valid(), false, "reject host_closed"},
      {CancelReason("timeout").Valid(), true, "cancel timeout"},
      {CancelReason("error").Valid(), false, "cancel error"},
      {EndReason("host_closed").Valid(), true, "end host_closed"},
      {EndReason("denied").Valid(), false, "end denied"},
      {Cap("session.record").Valid(), true, "cap session.record"},
      {Cap("screen").Valid(), false, "cap screen alone"},
      {Cap("file.*").Valid(), false, "cap pattern"},
      {Cap("fs.browse").PerItem(), true, "per item fs.browse"},
      {Cap("file.download").PerItem(), true, "per item file.download"},
      {Cap("file.upload").PerItem(), true, "per item file.upload"},
      {Cap("clipboard.read").PerItem(), false, "per item clipboard.read"},
      {Cap("file.other").PerItem(), false, "per item unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  for (const Code& c : kAllCodes) EXPECT_TRUE(c.Valid()) << c.String();
  std::unordered_set<Code> distinct(kAllCodes.begin(), kAllCodes.end());
  EXPECT_EQ(distinct.size(), kAllCodes.size());
  int per_item = 0;
  for (const Cap& c : kAllCaps) per_item += c.PerItem();
  EXPECT_EQ(per_item, 3);
  EXPECT_EQ(kRelayFailCodes[0], "offline");
  EXPECT_EQ(kRelayFailCodes[4], "bad_envelope");
}

TEST(CodesTest, EnumerationsPrintTheirWireText) {
  EXPECT_EQ(base::Sprintf("%s/%q/%v", CapFsBrowse, Code("odd value"), EndHostClosed),
            "fs.browse/\"odd value\"/host_closed");
}

TEST(CodesTest, SentinelTexts) {
  const std::pair<base::Error, const char*> cases[] = {
      {ErrCertInvalid, "kep: certificate invalid"},
      {ErrCertRevoked, "kep: certificate revoked"},
      {ErrInvalidID, "kep: invalid device ID"},
      {ErrInvalidB64u, "kep: invalid base64url"},
      {ErrInvalidJSON, "kep: invalid JSON"},
      {ErrInvalidKey, "kep: invalid key"},
      {ErrEnvelopeTooLarge, "kep: envelope too large"},
      {ErrBadEnvelope, "kep: bad envelope"},
      {ErrBadSignature, "kep: bad signature"},
      {ErrBadMessage, "kep: bad message"},
      {ErrUnknownType, "kep: unknown message type"},
      {ErrMessageTooLarge, "kep: message too large"},
      {ErrWrongRecipient, "kep: envelope addressed to another device"},
      {ErrSenderKeyMismatch, "kep: sender key does not match certificate"},
      {ErrKeyChanged, "kep: key changed"},
      {ErrReplay, "kep: replay"},
      {ErrBusy, "kep: busy"},
      {ErrUnknownInput, "kep: unknown input event type"},
      {ErrBadInput, "kep: bad input event"},
      {ErrBadFingerprint, "kep: bad DTLS fingerprint in SDP"},
      {ErrProofInvalid, "kep: transparency proof does not verify"},
      {ErrTreeHeadSignature, "kep: tree head signature does not verify"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(err.Text(), text);
}

TEST(CodesTest, ErrorCodeOfEachSentinel) {
  const std::pair<base::Error, const char*> cases[] = {
      {ErrKeyChanged, "key_changed"},
      {ErrCertRevoked, "cert_revoked"},
      {ErrSenderKeyMismatch, "cert_invalid"},
      {ErrCertInvalid, "cert_invalid"},
      {ErrBadSignature, "bad_signature"},
      {ErrReplay, "replay"},
      {ErrBusy, "busy"},
      {ErrEnvelopeTooLarge, "too_large"},
      {ErrMessageTooLarge, "too_large"},
      {ErrBadEnvelope, "bad_envelope"},
      {ErrWrongRecipient, "bad_envelope"},
      {ErrUnknownType, "unsupported"},
      {ErrBadMessage, "bad_request"},
      {ErrUnknownInput, "bad_request"},
      {ErrBadInput, "bad_request"},
      {ErrInvalidJSON, "bad_request"},
      {ErrBadFingerprint, "bad_request"},
      {ErrInvalidID, "bad_request"},
      {ErrInvalidB64u, "bad_request"},
      {ErrInvalidKey, "bad_request"},
      {ErrProofInvalid, "internal"},
      {ErrTreeHeadSignature, "internal"},
  };
  for (const auto& [err, code] : cases) {
    EXPECT_EQ(ErrorCode(err), code) << err.Text();
    EXPECT_EQ(ErrorCode(Errorf("hello: id %q: %w", "x", err)), code) << err.Text();
  }
  EXPECT_EQ(ErrorCode(base::Error()), "");
  EXPECT_EQ(ErrorCode(base::Error::New("kep: bad message")), "internal");  // text is not identity
  EXPECT_EQ(ErrorCode(Errorf("something broke")), "internal");
}

TEST(CodesTest, ErrorCodePrecedenceOverChainsWithSeveralSentinels) {
  struct Case {
    base::Error err;
    const char* want;
  };
  const Case cases[] = {
      {Errorf("%w: %w", ErrCertInvalid, ErrCertRevoked), "cert_revoked"},
      {Errorf("%w: %w", ErrBadMessage, ErrMessageTooLarge), "too_large"},
      {Errorf("%w: %w", ErrBadMessage, ErrUnknownType), "unsupported"},
      {Errorf("a: %w", Errorf("b: %w", ErrInvalidJSON)), "bad_request"},
      {Errorf("%w: %w", ErrBadMessage, ErrInvalidJSON), "bad_request"},
      {Errorf("%w", base::Join({ErrBadEnvelope, ErrKeyChanged})), "key_changed"},
      {Errorf("%w: %w", ErrReplay, ErrBadSignature), "bad_signature"},
      {Errorf("%w: %w", ErrWrongRecipient, ErrBusy), "busy"},
      {Errorf("%w: %w", ErrProofInvalid, ErrInvalidKey), "bad_request"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorCode(c.err), c.want) << c.err.Text();
}

}  // namespace
}  // namespace kestrova::kep
