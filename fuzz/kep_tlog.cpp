// The transparency log's documents: tree heads, inclusion and consistency proofs (the first
// byte picks the reader). A head that parses writes back and reads back equal; parsed proofs
// are run through the verifiers against hashes of their own.
#include "fuzz_util.h"
#include "kep/tlog.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto sth = kep::ParseSTH(text);
      if (!sth) return 0;
      (void)sth->Verify(crypto::Bytes(32, 7));
      auto out = kep::MarshalSTH(*sth);
      FUZZ_CHECK(out.has_value(), out.error().Text());
      auto back = kep::ParseSTH(*out);
      FUZZ_CHECK(back.has_value() && *back == *sth, *out);
      break;
    }
    case 1: {
      auto inc = kep::ParseTLogInclusion(text);
      if (!inc) return 0;
      const kep::TLogHash leaf = kep::TLogLeafHash(crypto::ByteView(data, size));
      (void)kep::VerifyInclusion(inc->leaf_index, inc->sth.tree_size, inc->audit_path, leaf,
                                 inc->sth.root_hash);
      break;
    }
    case 2: {
      auto con = kep::ParseTLogConsistency(text);
      if (!con) return 0;
      kep::TLogHash a = kep::TLogLeafHash(crypto::ByteView(data, size / 2));
      kep::TLogHash b = con->proof.empty() ? a : con->proof.back();
      (void)kep::VerifyConsistency(con->first, con->second, con->proof, a, b);
      break;
    }
  }
  return 0;
}
