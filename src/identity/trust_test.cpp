#include "identity/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <numeric>
#include <sstream>
#include <stdexcept>

#include "base/format.h"
#include "base/random.h"
#include "identity/device.h"
#include "identity/files.h"
#include "identity/keystore/keystore.h"
#include "identity/store_test_util.h"
#include "kep/codes.h"
#include "kep/id.h"
#include "kep/jcs.h"
#include "platform/sealer/fake.h"
#include "testing/child_process.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::identity {
namespace {

namespace fs = std::filesystem;
using testing::ChildArgs;
using testing::ChildProcess;
using testing::TempDir;
using testutil::Hex;
using testutil::ReadBytes;
using testutil::Unhex;
using testutil::WriteBytes;

constexpr std::string_view kTrustCorruptText = "identity: trust file is corrupt or not decryptable";
constexpr std::string_view kPeer = "123456786";  // a valid device ID

sealedCipher TrustCipher(crypto::ByteView key) {
  auto c = sealedCipher::New("KETRST", key);
  EXPECT_TRUE(c);
  return std::move(*c);
}

crypto::Bytes Key32() {
  crypto::Bytes k(32);
  std::iota(k.begin(), k.end(), uint8_t{0});
  return k;
}

ExtraTrustBinding SampleBinding() {
  return ExtraTrustBinding{.PeerID = std::string(kPeer),
                           .Key = Key32(),
                           .Name = "Alice's PC",
                           .Rights = {},
                           .CreatedMs = 1700000000000,
                           .ExpiresMs = 1700086400000,
                           .Enabled = true};
}

TrustNotice Notice(std::string sid) {
  return TrustNotice{.SID = std::move(sid),
                     .PeerID = std::string(kPeer),
                     .Name = "Alice",
                     .StartMs = 1700000001000,
                     .EndMs = 1700000061000,
                     .Rights = {"view", "control"},
                     .Files = 2};
}

class TrustStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<TrustStore> NewStore() {
    return std::make_unique<TrustStore>(path_, TrustCipher(key_), base::SystemClock());
  }
  // The JSON text inside the file.
  std::string FileJSON() {
    auto opened = TrustCipher(key_).Open(ReadBytes(path_));
    EXPECT_TRUE(opened);
    if (!opened) return "";
    return std::string(reinterpret_cast<const char*>(opened->data()), opened->size());
  }
  void WriteJSON(std::string_view json) {
    WriteBytes(path_, *TrustCipher(key_).Seal(crypto::AsBytes(json)));
  }

  TempDir tmp_;
  fs::path path_ = tmp_ / "trust.bin";
  crypto::Bytes key_ = base::RandomBytes(32);
};

TEST_F(TrustStoreTest, MissingFileIsTheEmptyRecordAndANoOpUpdateWritesAnEmptyObject) {
  auto s = NewStore();
  auto rec = s->Load();
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(*rec, TrustRecord{});
  EXPECT_FALSE(fs::exists(path_));

  ASSERT_FALSE(s->Update([](TrustRecord&) { return base::Error(); }));
  EXPECT_EQ(FileJSON(), "{}");
  EXPECT_EQ(fs::file_size(path_), kSealedOverhead + 2);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const crypto::Bytes header{'K', 'E', 'T', 'R', 'S', 'T', 0x00, 0x01};
  const crypto::Bytes file = ReadBytes(path_);
  EXPECT_EQ(crypto::Bytes(file.begin(), file.begin() + 8), header);
}

TEST_F(TrustStoreTest, WritesTheFixedJSONForm) {
  auto s = NewStore();
  ASSERT_FALSE(s->Update([](TrustRecord& r) {
    r.Binding = SampleBinding();
    r.Pending = {Notice("s1")};
    r.Pending[0].Rights.clear();
    r.Pending.push_back(Notice("s2"));
    r.Dropped = 3;
    return base::Error();
  }));
  const std::string id(kPeer);
  EXPECT_EQ(FileJSON(),
            "{\"binding\":{\"peer_id\":\"" + id +
                "\",\"key\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\","
                "\"name\":\"Alice's PC\",\"rights\":null,\"created_ms\":1700000000000,"
                "\"expires_ms\":1700086400000,\"enabled\":true},"
                "\"pending\":[{\"sid\":\"s1\",\"peer_id\":\"" +
                id +
                "\",\"name\":\"Alice\",\"start_ms\":1700000001000,\"end_ms\":1700000061000,"
                "\"rights\":null,\"files\":2},"
                "{\"sid\":\"s2\",\"peer_id\":\"" +
                id +
                "\",\"name\":\"Alice\",\"start_ms\":1700000001000,\"end_ms\":1700000061000,"
                "\"rights\":[\"view\",\"control\"],\"files\":2}],\"dropped\":3}");

  auto back = NewStore()->Load();
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Binding, SampleBinding());
  ASSERT_EQ(back->Pending.size(), 2u);
  EXPECT_TRUE(back->Pending[0].Rights.empty());
  EXPECT_EQ(back->Pending[1], Notice("s2"));
  EXPECT_EQ(back->Dropped, 3);

  // A disabled binding and no notices: only the binding is written.
  ASSERT_FALSE(s->Update([](TrustRecord& r) {
    r.Binding->Enabled = false;
    r.Binding->Rights = {"view"};
    r.Pending.clear();
    return base::Error();
  }));
  EXPECT_EQ(FileJSON(), "{\"binding\":{\"peer_id\":\"" + id +
                            "\",\"key\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\","
                            "\"name\":\"Alice's PC\",\"rights\":[\"view\"],"
                            "\"created_ms\":1700000000000,\"expires_ms\":1700086400000,"
                            "\"enabled\":false}}");
}

TEST_F(TrustStoreTest, NoticesAreTrimmedToTheNewest32) {
  auto s = NewStore();
  ASSERT_FALSE(s->Update([](TrustRecord& r) {
    for (int i = 0; i < 33; ++i) r.Pending.push_back(Notice(base::Sprintf("s%d", i)));
    return base::Error();
  }));
  auto rec = s->Load();
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->Pending.size(), 32u);
  EXPECT_EQ(rec->Pending.front().SID, "s1");
  EXPECT_EQ(rec->Pending.back().SID, "s32");
  EXPECT_EQ(rec->Dropped, 1);

  ASSERT_FALSE(s->Update([](TrustRecord& r) {
    r.Pending.push_back(Notice("s33"));
    return base::Error();
  }));
  rec = s->Load();
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->Pending.size(), 32u);
  EXPECT_EQ(rec->Pending.front().SID, "s2");
  EXPECT_EQ(rec->Pending.back().SID, "s33");
  EXPECT_EQ(rec->Dropped, 2);

  // Dismissing one keeps the count; emptying the list resets it.
  ASSERT_FALSE(s->Update([](TrustRecord& r) {
    r.Pending.erase(r.Pending.begin());
    return base::Error();
  }));
  EXPECT_EQ(s->Load()->Dropped, 2);
  ASSERT_FALSE(s->Update([](TrustRecord& r) {
    r.Pending.clear();
    return base::Error();
  }));
  EXPECT_EQ(*s->Load(), TrustRecord{});
  EXPECT_EQ(FileJSON(), "{}");
}

TEST_F(TrustStoreTest, EditErrorIsReturnedAsItIsAndNothingIsWritten) {
  auto s = NewStore();
  ASSERT_FALSE(s->Update([](TrustRecord& r) {
    r.Binding = SampleBinding();
    return base::Error();
  }));
  const crypto::Bytes before = ReadBytes(path_);
  const base::Error editErr = base::Error::New("manager: peer refused");
  base::Error err = s->Update([&](TrustRecord& r) {
    r.Binding.reset();
    return editErr;
  });
  EXPECT_EQ(err.Text(), "manager: peer refused");
  EXPECT_THAT(err, testing::IsError(editErr));
  EXPECT_EQ(ReadBytes(path_), before);

  // A throwing edit is an error too: nothing is written and the locks are let go.
  err = s->Update([](TrustRecord& r) -> base::Error {
    r.Binding.reset();
    throw std::runtime_error("edit blew up");
  });
  EXPECT_EQ(err.Text(), "panic: edit blew up");
  EXPECT_EQ(ReadBytes(path_), before);
  EXPECT_FALSE(s->Update([](TrustRecord&) { return base::Error(); }));
}

// A record the reader would refuse is never written: it would be kept as corrupt and block
// every later change.
TEST_F(TrustStoreTest, UnreadableRecordsAreNotWritten) {
  auto s = NewStore();
  ASSERT_FALSE(s->Update([](TrustRecord& r) {
    r.Pending.push_back(Notice("s1"));
    return base::Error();
  }));
  const crypto::Bytes before = ReadBytes(path_);

  struct Case {
    std::string name;
    std::function<void(TrustRecord&)> edit;
    std::string text;
    base::Error sentinel;
  };
  const std::vector<Case> cases = {
      {"bad peer_id",
       [](TrustRecord& r) {
         r.Binding = SampleBinding();
         r.Binding->PeerID = "123-456-786";
       },
       "identity: trust: encode: binding peer_id \"123-456-786\": kep: invalid device ID",
       kep::ErrInvalidID},
      {"31-byte key",
       [](TrustRecord& r) {
         r.Binding = SampleBinding();
         r.Binding->Key.pop_back();
       },
       "identity: trust: encode: binding key is 31 bytes: kep: invalid key", kep::ErrInvalidKey},
      {"not UTF-8",
       [](TrustRecord& r) { r.Pending[0].Name = "\xff"; },
       "identity: trust: encode: notice name is not valid UTF-8",
       {}},
      {"integer range",
       [](TrustRecord& r) { r.Pending[0].EndMs = int64_t{1} << 53; },
       "identity: trust: encode: notice end_ms 9007199254740992 is outside the exact JSON "
       "integer range",
       {}},
      {"too large",
       [](TrustRecord& r) { r.Pending[0].Name = std::string(70000, 'x'); },
       "identity: trust: record too large",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = s->Update([&](TrustRecord& r) {
      c.edit(r);
      return base::Error();
    });
    EXPECT_EQ(err.Text(), c.text);
    if (c.sentinel) {
      EXPECT_THAT(err, testing::IsError(c.sentinel));
    }
    EXPECT_EQ(ReadBytes(path_), before);
  }
}

TEST_F(TrustStoreTest, LargestRecordFits) {
  auto s = NewStore();
  // "{"pending":[{..."name":"<n>"...}]}" of exactly 65536 bytes.
  TrustNotice n = Notice("s");
  auto probe = marshalTrustRecord(TrustRecord{.Pending = {n}});
  ASSERT_TRUE(probe);
  n.Name += std::string(kMaxTrustJSON - probe->size(), 'x');
  ASSERT_FALSE(s->Update([&](TrustRecord& r) {
    r.Pending = {n};
    return base::Error();
  }));
  EXPECT_EQ(fs::file_size(path_), static_cast<size_t>(kMaxTrustFile));
  auto rec = NewStore()->Load();
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->Pending[0], n);
}

TEST_F(TrustStoreTest, CorruptFileIsRefusedAndNeverOverwritten) {
  const std::string id(kPeer);
  const std::string goodBinding =
      "\"peer_id\":\"" + id +
      "\",\"key\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\",\"name\":\"n\","
      "\"rights\":null,\"created_ms\":1,\"expires_ms\":2,\"enabled\":true";
  struct Case {
    std::string name;
    crypto::Bytes file;
    std::string text;  // exact, or the reader's part when prefixOnly
    bool readerFault = false;
  };
  auto seal = [&](std::string_view json) { return *TrustCipher(key_).Seal(crypto::AsBytes(json)); };
  crypto::Bytes version = seal("{}");
  version[7] = 0x02;
  crypto::Bytes short35 = seal("{}");
  short35.resize(35);
  const std::string corrupt(kTrustCorruptText);

  std::vector<Case> cases = {
      {"version byte 0x02", version, "identity: trust: bad header or length: " + corrupt},
      {"35 bytes", short35, "identity: trust: bad header or length: " + corrupt},
      {"pins header", *sealedCipher::New("KEPINS", key_)->Seal(crypto::AsBytes("{}")),
       "identity: trust: bad header or length: " + corrupt},
      {"another data key", *TrustCipher(base::RandomBytes(32)).Seal(crypto::AsBytes("{}")),
       "identity: trust: authentication failed: " + corrupt},
      {"unknown top member", seal("{\"extra\":1}"), "unknown member \"extra\" in record", true},
      {"unknown binding member", seal("{\"binding\":{" + goodBinding + ",\"x\":0}}"),
       "unknown member \"x\" in binding", true},
      {"unknown notice member",
       seal("{\"pending\":[{\"sid\":\"s\",\"peer_id\":\"p\",\"name\":\"n\",\"start_ms\":1,"
            "\"end_ms\":2,\"rights\":null,\"files\":0,\"extra\":true}]}"),
       "unknown member \"extra\" in notice", true},
      {"bad peer_id",
       seal("{\"binding\":{\"peer_id\":\"123456789\",\"key\":"
            "\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\"}}"),
       "identity: trust: bad binding: " + corrupt},
      {"31-byte key",
       seal("{\"binding\":{\"peer_id\":\"" + id +
            "\",\"key\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==\"}}"),
       "identity: trust: bad binding: " + corrupt},
      {"binding without key", seal("{\"binding\":{\"peer_id\":\"" + id + "\"}}"),
       "identity: trust: bad binding: " + corrupt},
      {"key not canonical base64",
       seal("{\"binding\":{\"peer_id\":\"" + id +
            "\",\"key\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=\"}}"),
       "member \"key\" in binding: not canonical padded base64", true},
      {"key in base64url",
       seal("{\"binding\":{\"peer_id\":\"" + id +
            "\",\"key\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\"}}"),
       "member \"key\" in binding: not canonical padded base64", true},
      {"wrong type", seal("{\"dropped\":\"3\"}"), "member \"dropped\" in record is not an integer",
       true},
      {"fraction", seal("{\"dropped\":1.5}"), "", true},
      {"rights of numbers", seal("{\"pending\":[{\"rights\":[1]}]}"),
       "member \"rights\" in notice is not an array of strings", true},
      {"duplicate member", seal("{\"dropped\":1,\"dropped\":2}"), "", true},
      {"array", seal("[]"), "record is not a JSON object", true},
      {"not JSON", seal("{\"binding\":"), "", true},
  };
  // One flipped bit anywhere after the header.
  const crypto::Bytes good = seal("{\"binding\":{" + goodBinding + "}}");
  for (size_t i = kSealedHeaderSize; i < good.size(); ++i) {
    crypto::Bytes f = good;
    f[i] ^= 0x04;
    cases.push_back({base::Sprintf("flipped byte %d", i), f,
                     "identity: trust: authentication failed: " + corrupt});
  }

  auto s = NewStore();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(path_, c.file);
    auto rec = s->Load();
    ASSERT_FALSE(rec);
    EXPECT_THAT(rec, testing::IsError(ErrTrustCorrupt));
    if (c.readerFault) {
      EXPECT_TRUE(rec.error().Text().starts_with("identity: trust: " + c.text))
          << rec.error().Text();
      EXPECT_TRUE(rec.error().Text().ends_with(": " + corrupt)) << rec.error().Text();
    } else {
      EXPECT_EQ(rec.error().Text(), c.text);
    }
    base::Error err = s->Update([](TrustRecord& r) {
      r.Pending.clear();
      return base::Error();
    });
    EXPECT_THAT(err, testing::IsError(ErrTrustCorrupt));
    EXPECT_EQ(err.Text(), rec.error().Text());
    EXPECT_EQ(ReadBytes(path_), c.file);
  }

  // Something in place of the file that cannot be read.
  fs::remove(path_);
  fs::create_directory(path_);
  auto rec = s->Load();
  ASSERT_FALSE(rec);
  EXPECT_THAT(rec, testing::IsError(ErrTrustCorrupt));
  EXPECT_TRUE(rec.error().Text().starts_with("identity: trust: read: ")) << rec.error().Text();
}

TEST(TrustRecordTest, ReaderTakesAbsentAndNullMembersAsEmpty) {
  struct Case {
    std::string json;
    TrustRecord want;
  };
  ExtraTrustBinding minimal{.PeerID = std::string(kPeer)};
  const std::vector<Case> cases = {
      {"{}", {}},
      {"{\"binding\":null,\"pending\":null,\"dropped\":null}", {}},
      {"{\"pending\":[]}", {}},
      {"{\"binding\":{\"peer_id\":\"123456786\",\"rights\":[],\"name\":null}}",
       {.Binding = minimal}},
      {" { \"dropped\" : -4 } ", {.Dropped = -4}},
      {"{\"pending\":[{}]}", {.Pending = {TrustNotice{}}}},
  };
  for (const Case& c : cases) {
    auto rec = unmarshalTrustRecord(c.json);
    ASSERT_TRUE(rec) << c.json << ": " << rec.error().Text();
    EXPECT_EQ(*rec, c.want) << c.json;
  }
}

TEST(TrustRecordTest, MarshalRoundTrips) {
  TrustRecord r{
      .Binding = SampleBinding(), .Pending = {Notice("a"), Notice("b\"\n\u00e9")}, .Dropped = 7};
  r.Binding->Rights = {"view", "input"};
  r.Pending[0].StartMs = -kep::kMaxJSONInt;
  auto text = marshalTrustRecord(r);
  ASSERT_TRUE(text) << text.error().Text();
  auto back = unmarshalTrustRecord(*text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, r);
}

// Appends ChildArgs()[3] notices "<[2]>-<i>" through the store at [0] under key [1] (hex).
KESTROVA_TEST_CHILD(stores_trust_appender) {
  const auto& args = ChildArgs();
  TrustStore s(args[0], TrustCipher(Unhex(args[1])), base::SystemClock());
  const int count = std::stoi(args[3]);
  for (int i = 0; i < count; ++i) {
    base::Error err = s.Update([&](TrustRecord& r) {
      r.Pending.push_back(Notice(args[2] + "-" + std::to_string(i)));
      return base::Error();
    });
    if (err) {
      std::fprintf(stderr, "%s\n", err.Text().c_str());
      return 1;
    }
  }
  return 0;
}

TEST_F(TrustStoreTest, TwoProcessesAppendingAtOnceKeepBothNotices) {
  constexpr int kEach = 16;
  auto a = ChildProcess::Start("stores_trust_appender",
                               {path_.string(), Hex(key_), "a", std::to_string(kEach)});
  auto b = ChildProcess::Start("stores_trust_appender",
                               {path_.string(), Hex(key_), "b", std::to_string(kEach)});
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);
  auto rec = NewStore()->Load();
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->Pending.size(), 2u * kEach);
  EXPECT_EQ(rec->Dropped, 0);
  for (const char* p : {"a", "b"}) {
    for (int i = 0; i < kEach; ++i) {
      const std::string sid = std::string(p) + "-" + std::to_string(i);
      EXPECT_TRUE(std::any_of(rec->Pending.begin(), rec->Pending.end(), [&](const TrustNotice& n) {
        return n.SID == sid;
      })) << sid;
    }
  }
}

TEST(TrustStoreDeviceTest, OpenedFromTheDevice) {
  TempDir tmp;
  auto ks = keystore::NewSealed((tmp / "ks").string(), std::make_shared<sealer::FakeSealer>());
  ASSERT_TRUE(ks) << ks.error().Text();
  const fs::path dir = tmp / "id";
  auto dev = Device::openWith(dir.string(), *ks, base::SystemClock(), std::nullopt);
  ASSERT_TRUE(dev) << dev.error().Text();

  auto store = openTrust(**dev);
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_EQ((*store)->path(), dir / kTrustFile);
  EXPECT_FALSE(fs::exists(dir / kTrustFile));  // Trust reads and writes nothing
  ASSERT_FALSE((*store)->Update([](TrustRecord& r) {
    r.Binding = SampleBinding();
    return base::Error();
  }));

  auto dev2 = Device::openWith(dir.string(), *ks, base::SystemClock(), std::nullopt);
  ASSERT_TRUE(dev2) << dev2.error().Text();
  auto store2 = openTrust(**dev2);
  ASSERT_TRUE(store2);
  auto rec = (*store2)->Load();
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->Binding, SampleBinding());
}

}  // namespace
}  // namespace kestrova::identity
