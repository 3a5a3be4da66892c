#include "identity/pins.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/random.h"
#include "identity/device.h"
#include "identity/files.h"
#include "identity/keystore/keystore.h"
#include "identity/store_test_util.h"
#include "kep/codes.h"
#include "kep/id.h"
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

constexpr std::string_view kPinsCorruptText = "identity: pins file is corrupt or not decryptable";

// The n-th valid device ID of a series: "1", seven digits of n, the check digit.
std::string MakeID(int n, int series = 1) {
  const std::string stem = base::Sprintf("%d%07d", series, n);
  for (char d = '0'; d <= '9'; ++d) {
    if (kep::ValidID(stem + d)) return stem + d;
  }
  ADD_FAILURE() << "no check digit for " << stem;
  return "";
}

std::array<uint8_t, 32> MakeKey(uint8_t fill) {
  std::array<uint8_t, 32> k;
  k.fill(fill);
  return k;
}

sealedCipher PinsCipher(crypto::ByteView key) {
  auto c = sealedCipher::New("KEPINS", key);
  EXPECT_TRUE(c);
  return std::move(*c);
}

// The plaintext of a table, records written exactly as given (in any order).
crypto::Bytes RawTable(uint32_t count, const std::vector<std::pair<std::string, uint8_t>>& recs) {
  crypto::Bytes t = {static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
                     static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
  for (const auto& [id, fill] : recs) {
    t.insert(t.end(), id.begin(), id.end());
    t.insert(t.end(), 32, fill);
  }
  return t;
}

class PinStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<PinStore> NewStore() {
    return std::make_unique<PinStore>(path_, PinsCipher(key_), base::SystemClock());
  }
  std::vector<Pin> ListAfterReload() {
    auto s = NewStore();
    EXPECT_FALSE(s->reload());
    return s->List();
  }

  TempDir tmp_;
  fs::path path_ = tmp_ / "pins.bin";
  crypto::Bytes key_ = base::RandomBytes(32);
};

TEST_F(PinStoreTest, EmptyWithoutFile) {
  auto s = NewStore();
  EXPECT_FALSE(s->reload());
  EXPECT_EQ(s->Len(), 0u);
  EXPECT_FALSE(s->Get(MakeID(1)));
  EXPECT_EQ(s->Check(MakeID(1), MakeKey(1)), PinStatus::PinUnknown);
  EXPECT_TRUE(s->List().empty());
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(PinStoreTest, SetWritesTheFileAndAnotherStoreReadsIt) {
  auto s = NewStore();
  ASSERT_FALSE(s->Set(MakeID(1), MakeKey(0xAA)));
  EXPECT_EQ(fs::file_size(path_), 40u + 41u);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The table in memory follows the change.
  EXPECT_EQ(s->Get(MakeID(1)), MakeKey(0xAA));
  EXPECT_EQ(s->Check(MakeID(1), MakeKey(0xAA)), PinStatus::PinMatch);
  EXPECT_EQ(s->Check(MakeID(1), MakeKey(0xAB)), PinStatus::PinMismatch);
  EXPECT_EQ(s->Check(MakeID(1), crypto::ByteView(MakeKey(0xAA)).first(31)), PinStatus::PinMismatch);

  EXPECT_EQ(ListAfterReload(), (std::vector<Pin>{{MakeID(1), MakeKey(0xAA)}}));

  // The plaintext is the count and the records, sealed under the header.
  auto table = decodePins(PinsCipher(key_), ReadBytes(path_));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), 1u);
}

TEST_F(PinStoreTest, SameKeyAgainRewritesWithNewNonce) {
  auto s = NewStore();
  ASSERT_FALSE(s->Set(MakeID(1), MakeKey(1)));
  const crypto::Bytes before = ReadBytes(path_);
  ASSERT_FALSE(s->Set(MakeID(1), MakeKey(1)));
  const crypto::Bytes after = ReadBytes(path_);
  EXPECT_NE(before, after);
  EXPECT_EQ(*decodePins(PinsCipher(key_), before), *decodePins(PinsCipher(key_), after));
}

TEST_F(PinStoreTest, ListIsSortedAndSetReplaces) {
  auto s = NewStore();
  for (int n : {5, 2, 9, 1}) ASSERT_FALSE(s->Set(MakeID(n), MakeKey(static_cast<uint8_t>(n))));
  ASSERT_FALSE(s->Set(MakeID(9), MakeKey(0x99)));
  const std::vector<Pin> want = {{MakeID(1), MakeKey(1)},
                                 {MakeID(2), MakeKey(2)},
                                 {MakeID(5), MakeKey(5)},
                                 {MakeID(9), MakeKey(0x99)}};
  EXPECT_EQ(s->List(), want);
  EXPECT_EQ(ListAfterReload(), want);
  EXPECT_EQ(fs::file_size(path_), 40u + 4 * 41u);
}

TEST_F(PinStoreTest, SetRefusesBadIDOrKeyWithoutTouchingTheFile) {
  auto s = NewStore();
  const std::string good = MakeID(7);
  std::string badCheck = good;
  badCheck.back() = badCheck.back() == '0' ? '1' : '0';
  const std::string dashed = kep::FormatID(good);
  const std::string spaced = good.substr(0, 3) + " " + good.substr(3);

  for (const std::string& id : {badCheck, dashed, spaced, std::string()}) {
    base::Error err = s->Set(id, MakeKey(1));
    EXPECT_THAT(err, testing::IsError(kep::ErrInvalidID)) << id;
    EXPECT_EQ(err.Text(), base::Sprintf("identity: pins: set %q: kep: invalid device ID", id));
  }
  base::Error err = s->Set(good, crypto::ByteView(MakeKey(1)).first(31));
  EXPECT_THAT(err, testing::IsError(kep::ErrInvalidKey));
  EXPECT_EQ(err.Text(), "identity: pins: set " + good + ": key is 31 bytes: kep: invalid key");
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(PinStoreTest, Forget) {
  auto s = NewStore();
  ASSERT_FALSE(s->Set(MakeID(1), MakeKey(1)));
  ASSERT_FALSE(s->Set(MakeID(2), MakeKey(2)));
  const crypto::Bytes before = ReadBytes(path_);

  // No pin: the file keeps its bytes (no new nonce).
  ASSERT_FALSE(s->Forget(MakeID(3)));
  ASSERT_FALSE(s->Forget("not an id"));
  EXPECT_EQ(ReadBytes(path_), before);

  ASSERT_FALSE(s->Forget(MakeID(1)));
  EXPECT_FALSE(s->Get(MakeID(1)));
  EXPECT_EQ(ListAfterReload(), (std::vector<Pin>{{MakeID(2), MakeKey(2)}}));
  EXPECT_EQ(fs::file_size(path_), 40u + 41u);
}

// Every change starts from the file: pins another store (another process) wrote are kept,
// and the table in memory follows the file.
TEST_F(PinStoreTest, ChangeStartsFromTheFile) {
  auto a = NewStore();
  auto b = NewStore();
  ASSERT_FALSE(a->Set(MakeID(1), MakeKey(1)));
  ASSERT_FALSE(b->Set(MakeID(2), MakeKey(2)));
  EXPECT_EQ(b->Len(), 2u);
  EXPECT_EQ(a->Len(), 1u);  // lookups do not touch the file
  ASSERT_FALSE(a->Forget(MakeID(3)));
  EXPECT_EQ(a->Len(), 2u);  // a change without effect still refreshes the table
}

struct CorruptCase {
  std::string name;
  std::function<crypto::Bytes(const crypto::Bytes& key)> file;
  std::string fault;
};

TEST_F(PinStoreTest, CorruptFileIsRefusedAndNeverOverwritten) {
  const std::string id1 = MakeID(1), id2 = MakeID(2), id3 = MakeID(3);
  auto seal = [](const crypto::Bytes& key, const crypto::Bytes& table) {
    return *PinsCipher(key).Seal(table);
  };
  const std::vector<CorruptCase> cases = {
      {"descending",
       [&](auto& k) {
         return seal(k, RawTable(2, {{id2, 2}, {id1, 1}}));
       },
       "bad or unsorted record"},
      {"duplicate",
       [&](auto& k) {
         return seal(k, RawTable(2, {{id1, 1}, {id1, 2}}));
       },
       "bad or unsorted record"},
      {"invalid id",
       [&](auto& k) {
         return seal(k, RawTable(1, {{"123456789", 1}}));
       },
       "bad or unsorted record"},
      {"count 2, three records",
       [&](auto& k) {
         return seal(k, RawTable(2, {{id1, 1}, {id2, 2}, {id3, 3}}));
       },
       "table size mismatch"},
      {"count above the maximum", [&](auto& k) { return seal(k, RawTable(100001, {})); },
       "table size mismatch"},
      {"short table",
       [&](auto& k) {
         return seal(k, {0, 0, 0});
       },
       "short table"},
      {"version byte 0x02",
       [&](auto& k) {
         crypto::Bytes f = seal(k, RawTable(1, {{id1, 1}}));
         f[7] = 0x02;
         return f;
       },
       "bad header or length"},
      {"35 bytes",
       [&](auto& k) {
         crypto::Bytes f = seal(k, {});
         f.pop_back();
         return f;
       },
       "bad header or length"},
      {"another data key",
       [&](auto&) {
         return seal(base::RandomBytes(32), RawTable(1, {{id1, 1}}));
       },
       "authentication failed"},
      {"flipped tag byte",
       [&](auto& k) {
         crypto::Bytes f = seal(k, RawTable(1, {{id1, 1}}));
         f.back() ^= 0x80;
         return f;
       },
       "authentication failed"},
  };

  for (const CorruptCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A store that saw a good table before keeps answering from it.
    auto s = NewStore();
    ASSERT_FALSE(s->Set(MakeID(9), MakeKey(9)));
    const crypto::Bytes bad = c.file(key_);
    WriteBytes(path_, bad);

    const std::string want = "identity: pins: " + c.fault + ": " + std::string(kPinsCorruptText);
    base::Error err = s->reload();
    EXPECT_THAT(err, testing::IsError(ErrPinsCorrupt));
    EXPECT_EQ(err.Text(), want);
    err = s->Set(MakeID(4), MakeKey(4));
    EXPECT_THAT(err, testing::IsError(ErrPinsCorrupt));
    EXPECT_EQ(err.Text(), want);
    err = s->Forget(MakeID(9));
    EXPECT_THAT(err, testing::IsError(ErrPinsCorrupt));
    EXPECT_EQ(ReadBytes(path_), bad);

    EXPECT_EQ(s->Get(MakeID(9)), MakeKey(9));
    EXPECT_EQ(s->Len(), 1u);
    fs::remove(path_);
  }
}

TEST_F(PinStoreTest, UnreadableFileIsCorrupt) {
  fs::create_directory(path_);
  auto s = NewStore();
  base::Error err = s->reload();
  EXPECT_THAT(err, testing::IsError(ErrPinsCorrupt));
  EXPECT_TRUE(err.Text().starts_with("identity: pins: read: ")) << err.Text();
  EXPECT_TRUE(err.Text().ends_with(kPinsCorruptText)) << err.Text();
  // Only the sentinel stays matchable.
  EXPECT_FALSE(base::SystemCode(err));
  EXPECT_THAT(s->Set(MakeID(1), MakeKey(1)), testing::IsError(ErrPinsCorrupt));
  EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(PinStoreTest, AtMost100000Pins) {
  pinTable full;
  for (int i = 0; i < static_cast<int>(kMaxPins); ++i) full.emplace(MakeID(i), MakeKey(1));
  auto file = encodePins(PinsCipher(key_), full);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), static_cast<size_t>(kMaxPinsFile));
  WriteBytes(path_, *file);

  auto s = NewStore();
  ASSERT_FALSE(s->reload());
  EXPECT_EQ(s->Len(), kMaxPins);

  const std::string extra = MakeID(0, 2);
  base::Error err = s->Set(extra, MakeKey(2));
  EXPECT_EQ(err.Text(),
            "identity: pins: set " + extra + ": table holds the maximum of 100000 pins");
  EXPECT_EQ(ReadBytes(path_), *file);
  EXPECT_FALSE(s->Get(extra));

  ASSERT_FALSE(s->Set(MakeID(5), MakeKey(3)));
  EXPECT_EQ(s->Get(MakeID(5)), MakeKey(3));
  EXPECT_EQ(fs::file_size(path_), static_cast<size_t>(kMaxPinsFile));
}

// Sets pins ChildArgs()[3] .. +[4] of series [2] in the store at [0] under key [1] (hex).
KESTROVA_TEST_CHILD(stores_pins_setter) {
  const auto& args = ChildArgs();
  PinStore s(args[0], PinsCipher(Unhex(args[1])), base::SystemClock());
  const int series = std::stoi(args[2]);
  const int count = std::stoi(args[3]);
  for (int i = 0; i < count; ++i) {
    if (base::Error err = s.Set(MakeID(i, series), MakeKey(static_cast<uint8_t>(series)))) {
      std::fprintf(stderr, "%s\n", err.Text().c_str());
      return 1;
    }
  }
  return 0;
}

TEST_F(PinStoreTest, TwoProcessesSettingAtOnceKeepBothPins) {
  constexpr int kEach = 30;
  auto a = ChildProcess::Start("stores_pins_setter",
                               {path_.string(), Hex(key_), "3", std::to_string(kEach)});
  auto b = ChildProcess::Start("stores_pins_setter",
                               {path_.string(), Hex(key_), "4", std::to_string(kEach)});
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);
  auto s = NewStore();
  ASSERT_FALSE(s->reload());
  EXPECT_EQ(s->Len(), 2u * kEach);
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(s->Get(MakeID(i, 3)), MakeKey(3));
    EXPECT_EQ(s->Get(MakeID(i, 4)), MakeKey(4));
  }
}

// Through the device: the store's key comes from the device's data key, so a second device
// over the same directory and key store reads the pins, and the slot keeps one store.
TEST(PinStoreDeviceTest, OpenedFromTheDevice) {
  TempDir tmp;
  auto ks = keystore::NewSealed((tmp / "ks").string(), std::make_shared<sealer::FakeSealer>());
  ASSERT_TRUE(ks) << ks.error().Text();
  const fs::path dir = tmp / "id";
  auto dev = Device::openWith(dir.string(), *ks, base::SystemClock(), std::nullopt);
  ASSERT_TRUE(dev) << dev.error().Text();

  auto store = (*dev)->Pins();
  ASSERT_TRUE(store) << store.error().Text();
  ASSERT_FALSE((*store)->Set(MakeID(1), MakeKey(1)));
  EXPECT_EQ((*store)->path(), dir / kPinsFile);

  auto again = (*dev)->Pins();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), store->get());

  auto dev2 = Device::openWith(dir.string(), *ks, base::SystemClock(), std::nullopt);
  ASSERT_TRUE(dev2) << dev2.error().Text();
  auto store2 = (*dev2)->Pins();
  ASSERT_TRUE(store2) << store2.error().Text();
  EXPECT_EQ((*store2)->Get(MakeID(1)), MakeKey(1));

  // A failed reload leaves the store attached with its previous table.
  const crypto::Bytes good = ReadBytes(dir / kPinsFile);
  crypto::Bytes bad = good;
  bad[7] = 0x02;
  WriteBytes(dir / kPinsFile, bad);
  auto failed = (*dev2)->Pins();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed, testing::IsError(ErrPinsCorrupt));
  EXPECT_EQ((*store2)->Get(MakeID(1)), MakeKey(1));
}

}  // namespace
}  // namespace kestrova::identity
