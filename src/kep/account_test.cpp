#include "kep/account.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kep/labels.h"
#include "kep/messages.h"
#include "kep/messages_test_util.h"
#include "testing/error_matchers.h"

namespace kestrova::kep {
namespace {

constexpr std::string_view kID = "123456786";
constexpr std::string_view kPeer = "987654329";
constexpr int64_t kMax = 9007199254740991;

crypto::Bytes Seq(size_t n, uint8_t start = 0) {
  crypto::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

using testutil::ExpectRoundTrip;
using testutil::RoundTrip;

AccountState SignedIn() {
  AccountState s;
  s.SignedIn = true;
  s.User = AccountUser{B64u{Seq(16)}, "Ada Lovelace", B64u{Seq(32, 100)}};
  s.Linked = true;
  s.Assurance = AssurancePasskey;
  s.Expires = 1700000000000;
  return s;
}

TEST(AccountMessagesTest, RoundTrip) {
  ExpectRoundTrip(SignedIn(), MessageSide::kService);
  AccountState bare = SignedIn();
  bare.User->Avatar.reset();
  bare.Linked = false;
  bare.Assurance = {};
  bare.Expires = 0;
  ExpectRoundTrip(bare, MessageSide::kService);
  ExpectRoundTrip(AccountState{}, MessageSide::kService);

  AccountChanged c;
  c.Scope = ScopeDevices;
  ExpectRoundTrip(c, MessageSide::kService);
  c.Scope = ScopeTeams;
  c.Team = B64u{Seq(16, 9)};
  ExpectRoundTrip(c, MessageSide::kService);

  Presence p;
  p.RID = 5;
  p.Full = true;
  p.Devices = {{std::string(kID), true, 0}, {std::string(kPeer), false, 1700000000000}};
  ExpectRoundTrip(p, MessageSide::kService);
  p.RID = 0;
  p.Devices.clear();
  ExpectRoundTrip(p, MessageSide::kService);
  p.RID.reset();
  p.Full = false;
  ExpectRoundTrip(p, MessageSide::kService);

  PresenceSync s;
  s.RID = kMax;
  ExpectRoundTrip(s, MessageSide::kClient);
}

TEST(AccountMessagesTest, WireLayout) {
  EXPECT_EQ(MarshalMessage(SignedIn()).value(),
            R"({"t":"account.state","signed_in":true,)"
            R"("user":{"id":"AAECAwQFBgcICQoLDA0ODw","name":"Ada Lovelace",)"
            R"("avatar":"ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1-f4CBgoM"},)"
            R"("linked":true,"assurance":"passkey","expires":1700000000000})");

  // Only "signed_in": false reads, and is written back with "linked" false and nothing else.
  auto got = ParseServerMessage(R"({"t":"account.state","signed_in":false})");
  ASSERT_OK(got);
  EXPECT_EQ(MarshalMessage(**got).value(),
            R"({"t":"account.state","signed_in":false,"linked":false})");

  AccountChanged c;
  c.Scope = ScopeDevices;
  EXPECT_EQ(MarshalMessage(c).value(), R"({"t":"account.changed","scope":"devices"})");

  Presence p;
  p.Full = true;
  EXPECT_EQ(MarshalMessage(p).value(), R"({"t":"presence","full":true,"devices":[]})");
  p.RID = 0;
  p.Devices = {{std::string(kID), true, 0}, {std::string(kPeer), false, 42}};
  EXPECT_EQ(MarshalMessage(p).value(),
            R"({"t":"presence","rid":0,"full":true,"devices":[{"id":"123456786","online":true},)"
            R"({"id":"987654329","online":false,"last_seen":42}]})");

  PresenceSync s;
  s.RID = 2;
  EXPECT_EQ(MarshalMessage(s).value(), R"({"t":"presence.sync","rid":2})");
}

TEST(AccountMessagesTest, ValidationRefusals) {
  testutil::RefusalTable table;
  auto add = [&](auto m, std::string text, bool invalidID = false) {
    table.Add(std::move(m), std::move(text), invalidID);
  };

  AccountState s = SignedIn();
  s.User.reset();
  add(s, "account.state: signed_in without user: kep: bad message");
  s = SignedIn();
  s.User->ID.bytes = Seq(15);
  s.User->Name = "";  // the id is checked first
  add(s, "account.state: user.id is 15 bytes: kep: bad message");
  for (const std::string& name :
       {std::string(), std::string(65, 'n'), std::string("evil\xE2\x80\xAEgpj.exe"),
        std::string("a\tb"), std::string("\xFF")}) {
    s = SignedIn();
    s.User->Name = name;
    add(s, "account.state: user.name: kep: bad message");
  }
  s = SignedIn();
  s.User->Avatar = B64u{Seq(31)};
  add(s, "account.state: user.avatar is 31 bytes: kep: bad message");
  s = SignedIn();
  s.Assurance = Assurance("password");
  add(s, "account.state: assurance \"password\": kep: bad message");
  s = SignedIn();
  s.Expires = -1;
  add(s, "account.state: expires -1: kep: bad message");
  for (int field = 0; field < 4; ++field) {
    AccountState out;
    if (field == 0) out.User = SignedIn().User;
    if (field == 1) out.Linked = true;
    if (field == 2) out.Assurance = AssuranceEmail;
    if (field == 3) out.Expires = 1;
    add(out, "account.state: signed_in false with session fields: kep: bad message");
  }

  AccountChanged c;
  c.Scope = ChangeScope("Devices");
  add(c, "account.changed: scope \"Devices\": kep: bad message");
  c.Scope = {};
  add(c, "account.changed: scope \"\": kep: bad message");
  c.Scope = ScopeBook;
  c.Team = B64u{Seq(17)};
  add(c, "account.changed: team is 17 bytes: kep: bad message");
  c.Team = B64u{};
  add(c, "account.changed: team is 0 bytes: kep: bad message");

  Presence p;
  p.RID = -1;
  p.Devices.resize(1001, PresenceDevice{"bad", false, -1});
  add(p, "presence: rid -1 outside [0, 2^53-1]: kep: bad message");
  p.RID.reset();
  add(p, "presence: 1001 devices, limit 1000: kep: bad message");
  p.Devices = {{std::string(kID), true, 0}, {"123-456-786", true, -5}};
  add(p, "presence: device 1 id \"123-456-786\": kep: bad message: kep: invalid device ID", true);
  p.Devices[1].ID = kPeer;
  add(p, "presence: device 1 last_seen -5: kep: bad message");

  PresenceSync ps;
  ps.RID = kMax + 1;
  add(ps, "presence.sync: rid 9007199254740992 outside [0, 2^53-1]: kep: bad message");

  table.Check({ErrBadMessage});
}

TEST(AccountMessagesTest, ValidValues) {
  AccountState s = SignedIn();
  s.User->Name = std::string(64, 'n');
  EXPECT_FALSE(s.validate());
  s.Assurance = AssuranceEmail;
  EXPECT_FALSE(s.validate());
  s.Assurance = {};
  EXPECT_FALSE(s.validate());
  s.Expires = kMax;
  EXPECT_FALSE(s.validate());
  for (const ChangeScope& sc : {ScopeBook, ScopeTeams, ScopeInvites, ScopeProfile, ScopeDevices,
                                ScopeHistory, ScopeContacts, ScopeSessions}) {
    EXPECT_TRUE(sc.Valid()) << sc.String();
  }
  EXPECT_FALSE(Assurance().Valid());
  EXPECT_FALSE(ChangeScope().Valid());

  Presence p;
  p.Devices.assign(1000, PresenceDevice{std::string(kID), true, kMax});
  ExpectRoundTrip(p, MessageSide::kService);
}

TEST(AccountMessagesTest, ReadingRefusals) {
  std::string thousandAndOne = R"({"t":"presence","full":true,"devices":[)";
  for (int i = 0; i < 1001; ++i) {
    if (i) thousandAndOne += ',';
    thousandAndOne += R"({"id":"123456786","online":true})";
  }
  thousandAndOne += "]}";

  struct Case {
    std::string in;
    std::string text;
  };
  const Case cases[] = {
      {R"({"t":"account.state"})", "account.state: field \"signed_in\": missing: kep: bad message"},
      {R"({"t":"account.state","signed_in":true,"user":{"id":"AAECAwQFBgcICQoLDA0ODw","name":"n",)"
       R"("avatar":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg"}})",
       "account.state: field \"avatar\": decode base64url: got 31 bytes, want 32: "
       "kep: invalid base64url: kep: bad message"},
      {R"({"t":"account.state","signed_in":true,"user":{"id":"AAECAwQFBgcICQoLDA0ODw","name":"n",)"
       R"("avatar":null}})",
       "account.state: field \"avatar\": must be a string: kep: bad message"},
      {R"({"t":"account.state","signed_in":true,"user":{"name":"n"}})",
       "account.state: field \"id\": missing: kep: bad message"},
      {R"({"t":"account.state","signed_in":true,"user":[]})",
       "account.state: field \"user\": must be an object: kep: bad message"},
      {R"({"t":"account.state","signed_in":true})",
       "account.state: signed_in without user: kep: bad message"},
      {R"({"t":"account.state","signed_in":false,"linked":true})",
       "account.state: signed_in false with session fields: kep: bad message"},
      {R"({"t":"account.state","signed_in":false,"expires":-1})",
       "account.state: field \"expires\": -1 outside [0, 9007199254740991]: kep: bad message"},
      {R"({"t":"account.state","signed_in":true,"user":{"id":"AAECAwQFBgcICQoLDA0ODw",)"
       R"("name":"n"},"assurance":"sms"})",
       "account.state: assurance \"sms\": kep: bad message"},
      {R"({"t":"account.changed","scope":"Devices"})",
       "account.changed: scope \"Devices\": kep: bad message"},
      {R"({"t":"account.changed","scope":"book","team":"AAEC"})",
       "account.changed: field \"team\": decode base64url: got 3 bytes, want 16: "
       "kep: invalid base64url: kep: bad message"},
      {R"({"t":"presence","full":true})", "presence: field \"devices\": missing: kep: bad message"},
      {R"({"t":"presence","full":true,"devices":{}})",
       "presence: field \"devices\": must be an array: kep: bad message"},
      {thousandAndOne, "presence: field \"devices\": 1001 items, limit 1000: kep: bad message"},
      {R"({"t":"presence","full":true,"devices":[{"id":"123456786","online":true},5]})",
       "presence: field \"devices\": item 1 must be an object: kep: bad message"},
      {R"({"t":"presence","full":true,"devices":[{"id":"123456786"}]})",
       "presence: field \"online\": missing: kep: bad message"},
      {R"({"t":"presence","full":true,"devices":[{"id":"123456786","online":true,)"
       R"("last_seen":-1}]})",
       "presence: field \"last_seen\": -1 outside [0, 9007199254740991]: kep: bad message"},
      {R"({"t":"presence","full":true,"devices":[{"id":"123456786","online":true},)"
       R"({"id":"123456787","online":true}]})",
       "presence: device 1 id \"123456787\": kep: bad message: kep: invalid device ID"},
      {R"({"t":"presence","rid":"1","full":true,"devices":[]})",
       "presence: field \"rid\": must be an integer: kep: bad message"},
  };
  for (const Case& c : cases) {
    auto got = ParseServerMessage(c.in);
    ASSERT_FALSE(got) << c.in.substr(0, 200);
    EXPECT_EQ(got.error().Text(), c.text);
    EXPECT_THAT(got.error(), testing::IsError(ErrBadMessage));
  }

  auto sync = parseMessage(R"({"t":"presence.sync"})", MessageSide::kClient);
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().Text(), "presence.sync: field \"rid\": missing: kep: bad message");
}

TEST(AccountMessagesTest, AbsentOptionalsRead) {
  auto got = ParseServerMessage(R"({"t":"account.state","signed_in":true,)"
                                R"("user":{"id":"AAECAwQFBgcICQoLDA0ODw","name":"N"}})");
  ASSERT_OK(got);
  auto* s = dynamic_cast<AccountState*>(got->get());
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->User);
  EXPECT_FALSE(s->User->Avatar);
  EXPECT_FALSE(s->Linked);
  EXPECT_TRUE(s->Assurance.empty());
  EXPECT_EQ(s->Expires, 0);

  auto ch = ParseServerMessage(R"({"t":"account.changed","scope":"devices"})");
  ASSERT_OK(ch);
  EXPECT_FALSE(dynamic_cast<AccountChanged*>(ch->get())->Team);

  auto pr = ParseServerMessage(R"({"t":"presence","full":false,"devices":[]})");
  ASSERT_OK(pr);
  EXPECT_FALSE(dynamic_cast<Presence*>(pr->get())->RID);
  auto pr0 = ParseServerMessage(R"({"t":"presence","rid":0,"full":false,"devices":[]})");
  ASSERT_OK(pr0);
  EXPECT_EQ(dynamic_cast<Presence*>(pr0->get())->RID, std::optional<int64_t>(0));
}

// ---- DecodeAccountJSON ----

struct RoleRecord {
  std::string role;
  static constexpr auto jsonFields() { return std::tuple{field("role", &RoleRecord::role)}; }
};

struct Member {
  std::string Name;
  B64u ID;
  std::optional<int64_t> Age;
  std::string notSerialised;  // no JSON name: never filled
  static constexpr auto jsonFields() {
    return std::tuple{field("name", &Member::Name), field("id", &Member::ID),
                      field("age", &Member::Age)};
  }
  friend bool operator==(const Member&, const Member&) = default;
};

struct Team {
  std::string Title;
  std::vector<Member> Members;
  std::array<Member, 2> Leads;
  std::optional<Member> Owner;
  std::map<std::string, jsonValue> Meta;  // an object read into a map is kept whole
  jsonValue Extra;                        // an untyped value is kept whole
  std::vector<std::string> Tags;
  double Score = 0;
  uint8_t Level = 0;
  bool Open = false;
  static constexpr auto jsonFields() {
    return std::tuple{field("title", &Team::Title), field("members", &Team::Members),
                      field("leads", &Team::Leads), field("owner", &Team::Owner),
                      field("meta", &Team::Meta),   field("extra", &Team::Extra),
                      field("tags", &Team::Tags),   field("score", &Team::Score),
                      field("level", &Team::Level), field("open", &Team::Open)};
  }
};

TEST(DecodeAccountJSONTest, ExactNamesOnly) {
  RoleRecord r;
  EXPECT_FALSE(DecodeAccountJSON(R"({"Role":"admin","role":"viewer","other":1})", &r));
  EXPECT_EQ(r.role, "viewer");

  // A member differing only in case never fills the field, even when the exact one is absent.
  RoleRecord only;
  only.role = "kept";
  EXPECT_FALSE(DecodeAccountJSON(R"({"Role":"admin","ROLE":"x"})", &only));
  EXPECT_EQ(only.role, "kept");

  // Only mismatched members: a wrongly typed "Role" is dropped before it could fail.
  RoleRecord typed;
  EXPECT_FALSE(DecodeAccountJSON(R"({"Role":5,"role":"v"})", &typed));
  EXPECT_EQ(typed.role, "v");
}

TEST(DecodeAccountJSONTest, NestedRecordsAreFilteredToo) {
  Team t;
  const char* in =
      R"({"title":"Ops","Title":"x",)"
      R"("members":[{"name":"a","Name":5,"id":"AAEC","age":3,"notSerialised":"n"},)"
      R"({"NAME":[],"name":"b","id":""}],)"
      R"("leads":[{"name":"l1","id":"AA"},{"name":"l2","id":"AQ","Age":"x"},{"name":"dropped"}],)"
      R"("owner":{"name":"o","id":"AQI","AGE":1},)"
      R"("meta":{"Any":{"Deep":1},"k":[1]},"extra":{"Name":1,"x":[{"Y":2}]},)"
      R"("tags":["x","y"],"score":3,"level":200,"open":true})";
  base::Error err = DecodeAccountJSON(in, &t);
  ASSERT_OK(err);
  EXPECT_EQ(t.Title, "Ops");
  ASSERT_EQ(t.Members.size(), 2u);
  EXPECT_EQ(t.Members[0], (Member{"a", B64u{{0, 1, 2}}, 3, ""}));
  EXPECT_EQ(t.Members[1], (Member{"b", B64u{}, std::nullopt, ""}));
  EXPECT_EQ(t.Leads[0].Name, "l1");
  EXPECT_EQ(t.Leads[1].Name, "l2");
  EXPECT_FALSE(t.Leads[1].Age);
  ASSERT_TRUE(t.Owner);
  EXPECT_EQ(t.Owner->ID.bytes, (crypto::Bytes{1, 2}));
  EXPECT_FALSE(t.Owner->Age);
  ASSERT_EQ(t.Meta.size(), 2u);
  EXPECT_EQ(t.Meta.at("Any").obj.at(0).key, "Deep");
  std::string extra;
  t.Extra.appendCanonical(extra);
  EXPECT_EQ(extra, R"({"Name":1,"x":[{"Y":2}]})");
  EXPECT_EQ(t.Tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(t.Score, 3);
  EXPECT_EQ(t.Level, 200);
  EXPECT_TRUE(t.Open);
}

TEST(DecodeAccountJSONTest, NullAndMerge) {
  Team t;
  t.Title = "before";
  t.Tags = {"a"};
  t.Owner = Member{"o", {}, 1, ""};
  t.Level = 7;
  ASSERT_FALSE(DecodeAccountJSON(R"({"title":null,"tags":null,"owner":null,"open":true})", &t));
  EXPECT_EQ(t.Title, "before");  // null leaves a plain value
  EXPECT_TRUE(t.Tags.empty());   // and empties lists and optionals
  EXPECT_FALSE(t.Owner);
  EXPECT_EQ(t.Level, 7);  // absent members leave the field as it was
  EXPECT_TRUE(t.Open);

  // Into an existing nested record the members merge.
  t.Owner = Member{"o", B64u{{9}}, 1, ""};
  ASSERT_FALSE(DecodeAccountJSON(R"({"owner":{"age":2}})", &t));
  EXPECT_EQ(*t.Owner, (Member{"o", B64u{{9}}, 2, ""}));
}

TEST(DecodeAccountJSONTest, Refusals) {
  RoleRecord r;
  r.role = "unchanged";
  struct Case {
    std::string in;
    std::string text;  // exact, or a prefix when it ends in "..."
  };
  const Case cases[] = {
      {R"({"role":5})",
       "account JSON: kep: bad message: cannot unmarshal number into field \"role\" of type "
       "string"},
      {R"({"role":{"x":1}})",
       "account JSON: kep: bad message: cannot unmarshal object into field \"role\" of type "
       "string"},
      {R"([{"role":"x"}])", "account JSON: not a JSON object: kep: bad message"},
      {R"({"role":1.5})", "account JSON: kep: bad message: json at offset ..."},
      {R"({"role":"a","role":"b"})", "account JSON: kep: bad message: json at offset ..."},
      {"{\"role\":\"" + std::string(65536, 'x') + "\"}",
       "account JSON: 65547 bytes, limit 65536: kep: message too large"},
  };
  for (const Case& c : cases) {
    base::Error err = DecodeAccountJSON(c.in, &r);
    ASSERT_TRUE(err) << c.in.substr(0, 80);
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(err.Text().starts_with(c.text.substr(0, c.text.size() - 3))) << err.Text();
      EXPECT_THAT(err, testing::IsError(ErrInvalidJSON));
    } else {
      EXPECT_EQ(err.Text(), c.text);
    }
    EXPECT_TRUE(base::Is(err, ErrBadMessage) || base::Is(err, ErrMessageTooLarge));
    EXPECT_EQ(r.role, "unchanged");
  }

  // Nested failures name the path, and leave the target as it was.
  Team t;
  t.Title = "before";
  base::Error err = DecodeAccountJSON(
      R"({"title":"after","members":[{"name":"a"},{"name":"b","age":"old"}]})", &t);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "account JSON: kep: bad message: cannot unmarshal string into field "
            "\"members[1].age\" of type integer");
  EXPECT_EQ(t.Title, "before");
  EXPECT_TRUE(t.Members.empty());
  err = DecodeAccountJSON(R"({"level":256})", &t);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "account JSON: kep: bad message: cannot unmarshal number 256 into field \"level\": "
            "out of range");
  // A byte string's own decoding error is reported by its text.
  err = DecodeAccountJSON(R"({"owner":{"id":"A+"}})", &t);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "account JSON: kep: bad message: decode base64url: invalid character at offset 1: "
            "kep: invalid base64url");
  EXPECT_THAT(err, testing::IsError(ErrBadMessage));

  // A byte string refuses null rather than keeping its old value.
  t.Owner = Member{"o", B64u{{9}}, 1, ""};
  err = DecodeAccountJSON(R"({"owner":{"id":null}})", &t);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "account JSON: kep: bad message: decode base64url: kep: invalid base64url: json: a "
            "byte string must be a JSON string");
  EXPECT_THAT(err, testing::IsError(ErrBadMessage));
  EXPECT_EQ(*t.Owner, (Member{"o", B64u{{9}}, 1, ""}));
}

TEST(DecodeAccountJSONTest, TargetMustPointToARecord) {
  const std::string want =
      "account JSON: target must be a non-nil pointer to a struct: kep: bad message";
  RoleRecord* nullRecord = nullptr;
  int n = 0;
  std::string s;
  std::vector<RoleRecord> list;
  const RoleRecord constRecord;
  RoleRecord rec;
  RoleRecord* ptr = &rec;
  for (base::Error err :
       {DecodeAccountJSON(R"({"role":"x"})", nullRecord),
        DecodeAccountJSON(R"({"role":"x"})", nullptr), DecodeAccountJSON(R"({"role":"x"})", &n),
        DecodeAccountJSON(R"({"role":"x"})", &s), DecodeAccountJSON(R"({"role":"x"})", &list),
        DecodeAccountJSON(R"({"role":"x"})", &constRecord),
        DecodeAccountJSON(R"({"role":"x"})", &ptr),
        // The target is checked before the data is read.
        DecodeAccountJSON("not json", nullRecord)}) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), want);
    EXPECT_THAT(err, testing::IsError(ErrBadMessage));
  }
  EXPECT_EQ(rec.role, "");
}

TEST(DecodeAccountJSONTest, ProtocolRecordsHaveFieldTables) {
  Presence p;
  base::Error err = DecodeAccountJSON(
      R"({"rid":3,"full":true,"Full":false,"devices":[{"id":"123456786","online":true,)"
      R"("last_seen":5,"Online":false}]})",
      &p);
  ASSERT_OK(err);
  EXPECT_EQ(p.RID, std::optional<int64_t>(3));
  EXPECT_TRUE(p.Full);
  ASSERT_EQ(p.Devices.size(), 1u);
  EXPECT_EQ(p.Devices[0], (PresenceDevice{std::string(kID), true, 5}));

  AccountState s;
  err = DecodeAccountJSON(
      R"({"signed_in":true,"user":{"id":"AAECAwQFBgcICQoLDA0ODw","name":"N"},"assurance":"email"})",
      &s);
  ASSERT_OK(err);
  EXPECT_TRUE(s.SignedIn);
  ASSERT_TRUE(s.User);
  EXPECT_EQ(s.User->ID.bytes, Seq(16));
  EXPECT_EQ(s.Assurance, AssuranceEmail);
  EXPECT_FALSE(s.validate());
}

// ---- LinkSignedBytes, ValidAccountName ----

TEST(LinkSignedBytesTest, Layout) {
  const crypto::Bytes nonce = Seq(32, 1);
  const crypto::Bytes user = Seq(16, 200);
  auto got = LinkSignedBytes(nonce, user, kPeer);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 67u);
  crypto::Bytes want(kLabelDeviceLink.begin(), kLabelDeviceLink.end());
  want.insert(want.end(), nonce.begin(), nonce.end());
  want.insert(want.end(), user.begin(), user.end());
  want.insert(want.end(), kPeer.begin(), kPeer.end());
  EXPECT_EQ(*got, want);
  EXPECT_EQ(std::string(got->begin(), got->begin() + 10), std::string("KEP-LINK1\0", 10));
}

TEST(LinkSignedBytesTest, Refusals) {
  struct Case {
    size_t nonce;
    size_t user;
    std::string id;
    std::string text;
    bool invalidID;
  };
  const Case cases[] = {
      {31, 15, "x", "link signed bytes: nonce is 31 bytes, want 32: kep: bad message", false},
      {33, 16, std::string(kID), "link signed bytes: nonce is 33 bytes, want 32: kep: bad message",
       false},
      {32, 15, "x", "link signed bytes: user_id is 15 bytes, want 16: kep: bad message", false},
      {32, 16, "123-456-786", "link signed bytes: id \"123-456-786\": kep: invalid device ID",
       true},
      {32, 16, "123456787", "link signed bytes: id \"123456787\": kep: invalid device ID", true},
  };
  for (const Case& c : cases) {
    auto got = LinkSignedBytes(Seq(c.nonce), Seq(c.user), c.id);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), c.text);
    EXPECT_EQ(base::Is(got.error(), ErrInvalidID), c.invalidID);
    EXPECT_EQ(base::Is(got.error(), ErrBadMessage), !c.invalidID);
  }
}

TEST(ValidAccountNameTest, Rules) {
  std::string emoji;
  for (int i = 0; i < 64; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(ValidAccountName(emoji));
  EXPECT_TRUE(ValidAccountName("Ada"));
  EXPECT_FALSE(ValidAccountName(emoji + "a"));
  EXPECT_FALSE(ValidAccountName(""));
  EXPECT_FALSE(ValidAccountName("a\xE2\x81\xA6"));  // U+2066 isolate
  EXPECT_FALSE(ValidAccountName("a\x7F"));
  EXPECT_FALSE(ValidAccountName("\xC3"));
}

}  // namespace
}  // namespace kestrova::kep
