#include "desktop/host/extratrust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/host/extratrust_fake_test.h"
#include "desktop/host/extratrust_internal.h"
#include "desktop/protect/protect.h"

namespace kestrova::host {
namespace {

using kestrova::testing::IsError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testutil::ExtraTrustTest;
using testutil::Key;
using testutil::kOtherPeer;
using testutil::kPeer;
using testutil::SID;

crypto::Bytes KeyBytes(uint8_t n, size_t size = 32) { return crypto::Bytes(size, n); }

std::vector<std::string> Caps(const std::vector<kep::Cap>& caps) {
  std::vector<std::string> out;
  for (const auto& c : caps) out.push_back(c.String());
  return out;
}

// ---- Trust and Refused

TEST_F(ExtraTrustTest, TrustAnswersFromTheStoredBinding) {
  Bind(kPeer, 1, {"audio.listen", "screen.view", "input.control"});
  const int64_t expires = Record().Binding->ExpiresMs;
  struct Case {
    std::string name;
    std::string peer;
    crypto::Bytes key;
    int64_t atMs;
    consent::TrustState want;
  };
  const Case cases[] = {
      {"bound", std::string(kPeer), KeyBytes(1), expires - 1, consent::TrustBound},
      {"at expiry", std::string(kPeer), KeyBytes(1), expires, consent::TrustExpired},
      {"31-byte key", std::string(kPeer), KeyBytes(1, 31), expires - 1, consent::TrustKeyChanged},
      {"other key", std::string(kPeer), KeyBytes(2), expires - 1, consent::TrustKeyChanged},
      {"other peer", std::string(kOtherPeer), KeyBytes(1), expires - 1, consent::TrustNone},
  };
  for (const auto& c : cases) {
    auto d = et->Trust(c.peer, c.key, base::FromUnixMilli(c.atMs));
    EXPECT_EQ(d.State, c.want) << c.name;
    if (c.want == consent::TrustBound) {
      EXPECT_THAT(Caps(d.Rights), ElementsAre("screen.view", "input.control", "audio.listen"));
    } else {
      EXPECT_THAT(d.Rights, IsEmpty()) << c.name;
    }
  }
}

TEST_F(ExtraTrustTest, TrustGrantsNothingWithoutAUsableBinding) {
  const base::Time now = clock.Now();
  EXPECT_EQ(et->Trust(kPeer, KeyBytes(1), now).State, consent::TrustNone) << "no binding";

  Bind(kPeer, 1, {"screen.view"}, /*enabled=*/false);
  EXPECT_EQ(et->Trust(kPeer, KeyBytes(1), now).State, consent::TrustNone) << "disabled";

  Bind(kPeer, 1, {"input.control"});
  EXPECT_EQ(et->Trust(kPeer, KeyBytes(1), now).State, consent::TrustNone) << "no screen.view";

  Bind(kPeer, 1);
  store->failLoad = true;
  EXPECT_EQ(et->Trust(kPeer, KeyBytes(1), now).State, consent::TrustNone) << "unreadable";
  EXPECT_THAT(LogText(), HasSubstr("extra trust: record unreadable, no binding applies"));
}

TEST_F(ExtraTrustTest, RefusedRemovesTheBindingAndSaysWhy) {
  for (auto state : {consent::TrustExpired, consent::TrustKeyChanged}) {
    audit.lines.clear();
    notes.clear();
    Bind(kPeer, 1);
    et->Refused(kPeer, state);
    EXPECT_FALSE(Record().Binding.has_value());
    EXPECT_THAT(audit.Lines(),
                ElementsAre("settings.change extra_trust.removed auto peer=123456786",
                            "trust.revoke removed auto peer=123456786"));
    EXPECT_THAT(Notes(),
                ElementsAre(state == consent::TrustExpired ? "refused_expired 123456786 Ann"
                                                           : "refused_key_changed 123456786 Ann"));
  }
}

TEST_F(ExtraTrustTest, RefusedLeavesAnotherPeersBindingAndSurvivesAFailingStore) {
  Bind(kPeer, 1);
  et->Refused(kOtherPeer, consent::TrustExpired);
  EXPECT_TRUE(Record().Binding.has_value());

  store->failUpdate = true;
  et->Refused(kPeer, consent::TrustExpired);
  store->failUpdate = false;
  EXPECT_TRUE(Record().Binding.has_value());
  EXPECT_THAT(LogText(), HasSubstr("extra trust: removing the binding failed"));
  EXPECT_THAT(audit.Lines(), IsEmpty());
  EXPECT_THAT(Notes(), IsEmpty());
}

// ---- Begin

TEST_F(ExtraTrustTest, BeginRefusesWithoutAnEligibleSession) {
  auto trusted = Session(2, kPeer, /*extra=*/true);
  auto inactive = Session(3);
  inactive.Active = false;
  auto noCode = Session(4);
  noCode.SAS = "abc-def";
  host->Add(Session(1));
  host->Add(trusted);
  host->Add(inactive);
  host->Add(noCode);

  EXPECT_THAT(et->Begin(SID(9)), IsError(ErrExtraNoSession)) << "unknown";
  EXPECT_THAT(et->Begin(SID(2)), IsError(ErrExtraNoSession)) << "already trusted";
  EXPECT_THAT(et->Begin(SID(3)), IsError(ErrExtraNoSession)) << "not active";
  EXPECT_THAT(et->Begin(SID(4)), IsError(ErrExtraSAS));
  host->input = true;
  EXPECT_THAT(et->Begin(SID(1)), IsError(ErrExtraInputActive));
  et->Attach(std::shared_ptr<trustHost>());
  EXPECT_THAT(et->Begin(SID(1)), IsError(ErrExtraNotReady));
}

TEST_F(ExtraTrustTest, BeginAnswersTheSessionAndHoldsAProtectedMoment) {
  host->Add(Session(1));
  ASSERT_FALSE(protect::Open());
  auto r = et->Begin(SID(1));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Token.size(), 32u);
  EXPECT_EQ(r->Token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(r->SID, kep::EncodeB64u(SID(1)));
  EXPECT_EQ(r->PeerID, kPeer);
  EXPECT_EQ(r->Name, "Viewer 1");
  EXPECT_EQ(r->DelayMs, 10000);
  EXPECT_EQ(r->SAS, "123 456");
  EXPECT_EQ(r->MarshalJSON(),
            base::Sprintf("{\"token\":\"%s\",\"sid\":\"%s\",\"peer_id\":\"123456786\",\"name\":"
                          "\"Viewer 1\",\"delay_ms\":10000,\"sas\":\"123 456\"}",
                          r->Token, r->SID));
  EXPECT_NE(et->Begin(SID(1))->Token, r->Token);
  EXPECT_TRUE(protect::Open());
  // Uncommitted, the moments end on their own after 300 s.
  clock.Advance(kExtraConfirmWindow);
  EXPECT_FALSE(protect::Open());
}

// ---- Commit

TEST_F(ExtraTrustTest, CommitKeepsToTheConfirmationWindow) {
  host->Add(Session(1));
  struct Case {
    std::string name;
    base::Duration wait;
    const base::Error* want;  // null: success
  };
  const Case cases[] = {
      {"9.9 s", base::milliseconds(9900), &ErrExtraDelay},
      {"10 s", base::seconds(10), nullptr},
      {"300 s", base::seconds(300), nullptr},
      {"300.1 s", base::milliseconds(300100), &ErrExtraToken},
  };
  for (const auto& c : cases) {
    const std::string token = BeginAndWait(1, c.wait);
    auto r = et->Commit(base::Context::Background(), token, {"screen.view"}, "123456");
    if (c.want) {
      EXPECT_THAT(r, IsError(*c.want)) << c.name;
    } else {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().Text());
    }
  }
  EXPECT_THAT(et->Commit(base::Context::Background(), "00112233445566778899aabbccddeeff",
                         {"screen.view"}, "123456"),
              IsError(ErrExtraToken))
      << "unknown token";
}

TEST_F(ExtraTrustTest, CommitMakesTheBindingAuditsAndEndsTheMoment) {
  host->Add(Session(1));
  lang = "de";
  const std::string token = BeginAndWait(1);
  const int64_t nowMs = base::UnixMilli(clock.Now());
  auto view = et->Commit(base::Context::Background(), token,
                         {"audio.listen", "screen.view", "screen.view"}, "123-456");
  ASSERT_TRUE(view.has_value()) << view.error().Text();

  auto b = Record().Binding;
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->PeerID, kPeer);
  auto k = Key(1);
  EXPECT_EQ(b->Key, crypto::Bytes(k.begin(), k.end()));
  EXPECT_EQ(b->Name, "Viewer 1");
  EXPECT_THAT(b->Rights, ElementsAre("screen.view", "audio.listen"));
  EXPECT_EQ(b->CreatedMs, nowMs);
  EXPECT_EQ(b->ExpiresMs, nowMs + 7'776'000'000);
  EXPECT_TRUE(b->Enabled);
  ASSERT_TRUE(view->Binding.has_value());
  EXPECT_EQ(view->Binding->Rights, b->Rights);

  EXPECT_THAT(audit.Lines(), ElementsAre("settings.change extra_trust.bind user peer=123456786",
                                         "trust.bind user peer=123456786"));
  EXPECT_THAT(check->Messages(),
              ElementsAre("Kestrova: Computer mit ID 123-456-786 als extra vertrauenswürdig "
                          "festlegen (Name „Viewer 1“ nicht geprüft). Sitzungscode: 123 456"));
  EXPECT_FALSE(protect::Open());
  EXPECT_THAT(et->Commit(base::Context::Background(), token, {"screen.view"}, "123456"),
              IsError(ErrExtraToken))
      << "a committed token is spent";
}

TEST_F(ExtraTrustTest, CommitRefusalsLeaveTheTokenForAnotherTry) {
  host->Add(Session(1));
  const std::string token = BeginAndWait(1);
  auto commit = [&](std::vector<std::string> rights, std::string code = "123456") {
    return et->Commit(base::Context::Background(), token, rights, code);
  };

  auto r = commit({"input.control"});
  EXPECT_THAT(r, IsError(ErrExtraRights));
  EXPECT_EQ(r.error().Text(),
            "host: extra trust: the rights are not allowed: screen.view is required");
  r = commit({"screen.view", "audio.speak"});
  EXPECT_EQ(r.error().Text(), "host: extra trust: the rights are not allowed: \"audio.speak\"");
  EXPECT_THAT(commit({"screen.view"}, "123 457"), IsError(ErrExtraSAS));
  EXPECT_THAT(commit({"screen.view"}, "no digits"), IsError(ErrExtraSAS));

  host->input = true;
  EXPECT_THAT(commit({"screen.view"}), IsError(ErrExtraInputActive));
  host->input = false;

  check->SetAvailable(false);
  r = commit({"screen.view"});
  EXPECT_THAT(r, IsError(ErrExtraAuth));
  EXPECT_THAT(r.error().Text(), HasSubstr(": unavailable: "));
  check->SetAvailable(true);
  check->SetVerify(accountauth::ErrNotConfirmed);
  r = commit({"screen.view"});
  EXPECT_THAT(r, IsError(ErrExtraAuth));
  EXPECT_THAT(r.error().Text(), HasSubstr(accountauth::ErrNotConfirmed.Text()));
  check->SetVerify({});

  store->failUpdate = true;
  r = commit({"screen.view"});
  EXPECT_THAT(r.error().Text(), HasSubstr("host: extra trust: save: "));
  store->failUpdate = false;
  EXPECT_FALSE(Record().Binding.has_value());
  EXPECT_THAT(audit.Lines(), IsEmpty());

  EXPECT_TRUE(commit({"screen.view"}, " 1-2-3 4 5 6 ").has_value());
}

TEST_F(ExtraTrustTest, CommitNeedsTheSameSessionAloneAtBothChecks) {
  struct Case {
    std::string name;
    std::function<void(testutil::fakeHost&)> change;
    bool duringVerify;
  };
  const Case cases[] = {
      {"second untrusted session", [](auto& h) { h.Add(Session(2, kOtherPeer)); }, false},
      {"reconnected with another key",
       [](auto& h) {
         auto s = Session(1);
         s.PeerKey = Key(5);
         h.Remove(SID(1));
         h.Add(s);
       },
       false},
      {"session gone", [](auto& h) { h.Remove(SID(1)); }, false},
      {"second session during the OS check", [](auto& h) { h.Add(Session(2, kOtherPeer)); }, true},
  };
  for (const auto& c : cases) {
    host->sessions.clear();
    host->Add(Session(1));
    check->OnVerify({});
    const std::string token = BeginAndWait(1);
    if (c.duringVerify) {
      check->OnVerify([&](std::string_view) -> base::Error {
        c.change(*host);
        return {};
      });
    } else {
      c.change(*host);
    }
    EXPECT_THAT(et->Commit(base::Context::Background(), token, {"screen.view"}, "123456"),
                IsError(ErrExtraNoSession))
        << c.name;
    EXPECT_FALSE(Record().Binding.has_value()) << c.name;
  }
}

TEST_F(ExtraTrustTest, CommitWithoutAUserCheckFailsAtTheOSStep) {
  Make(nullptr);
  host->Add(Session(1));
  const std::string token = BeginAndWait(1);
  EXPECT_THAT(et->Commit(base::Context::Background(), token, {"screen.view"}, "123456"),
              IsError(ErrExtraAuth));
}

// ---- Disable, Revoke, NotMe, DismissNotice

TEST_F(ExtraTrustTest, DisableKeepsTheBindingAndEndsItsSessions) {
  EXPECT_THAT(et->Disable(), IsError(ErrExtraNoBinding));
  EXPECT_THAT(audit.Lines(), IsEmpty());

  Bind(kPeer, 1);
  host->Add(Session(1, kPeer, /*extra=*/true));
  host->Add(Session(2, kOtherPeer));
  EXPECT_OK(et->Disable());
  auto b = Record().Binding;
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->Enabled);
  EXPECT_THAT(audit.Lines(), ElementsAre("settings.change extra_trust.disable user peer=123456786",
                                         "trust.revoke disable user peer=123456786"));
  EXPECT_THAT(host->Ended(), ElementsAre(kep::EncodeB64u(SID(1)) + " user"));
  EXPECT_THAT(Notes(), ElementsAre("revoked  Ann"));
  EXPECT_EQ(et->Trust(kPeer, KeyBytes(1), clock.Now()).State, consent::TrustNone);
}

TEST_F(ExtraTrustTest, RevokeAndNotMeRemoveTheBinding) {
  struct Case {
    std::string name;
    bool notMe;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {"revoke",
       false,
       {"settings.change extra_trust.revoke user peer=123456786",
        "trust.revoke revoke user peer=123456786"}},
      {"not me",
       true,
       {"settings.change extra_trust.revoke user peer=123456786",
        "trust.revoke not_me user peer=123456786",
        "settings.change extra_trust.not_me user peer=123456786"}},
  };
  for (const auto& c : cases) {
    audit.lines.clear();
    notes.clear();
    host->ended.clear();
    Bind(kPeer, 1);
    host->Add(Session(1, kPeer, /*extra=*/true));
    EXPECT_OK(c.notMe ? et->NotMe() : et->Revoke()) << c.name;
    EXPECT_FALSE(Record().Binding.has_value()) << c.name;
    EXPECT_EQ(audit.Lines(), c.records) << c.name;
    EXPECT_THAT(host->Ended(), ElementsAre(kep::EncodeB64u(SID(1)) + " revoked")) << c.name;
    EXPECT_THAT(Notes(), ElementsAre("revoked  Ann")) << c.name;
  }
}

TEST_F(ExtraTrustTest, RevokeAndNotMeWithoutBinding) {
  EXPECT_OK(et->Revoke());
  EXPECT_THAT(audit.Lines(), IsEmpty());
  EXPECT_OK(et->NotMe());
  EXPECT_THAT(audit.Lines(), ElementsAre("settings.change extra_trust.not_me user peer="));
  EXPECT_THAT(Notes(), IsEmpty());

  Bind(kPeer, 1);
  store->failUpdate = true;
  EXPECT_THAT(et->Revoke().Text(), HasSubstr("host: extra trust: revoke: "));
  EXPECT_THAT(et->Disable().Text(), HasSubstr("host: extra trust: disable: "));
}

TEST_F(ExtraTrustTest, DismissNoticeRemovesEveryNoticeOfTheSession) {
  ASSERT_FALSE(store->Update([](identity::TrustRecord& r) -> base::Error {
    for (const char* sid : {"a", "b", "a"})
      r.Pending.push_back({.SID = sid, .PeerID = "123456786"});
    return {};
  }));
  EXPECT_OK(et->DismissNotice("zzz"));
  EXPECT_EQ(Record().Pending.size(), 3u);
  host->input = true;
  EXPECT_THAT(et->DismissNotice("a"), IsError(ErrExtraInputActive));
  host->input = false;
  EXPECT_OK(et->DismissNotice("a"));
  auto pending = Record().Pending;
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].SID, "b");
  store->failUpdate = true;
  EXPECT_FALSE(et->DismissNotice("b").Text().empty());
}

TEST_F(ExtraTrustTest, AuditFailuresAreLoggedAndTheStepGoesOn) {
  audit.fail = base::Error::New("disk full");
  Bind(kPeer, 1);
  EXPECT_OK(et->Revoke());
  EXPECT_FALSE(Record().Binding.has_value());
  EXPECT_THAT(LogText(), HasSubstr("extra trust: audit record"));
  EXPECT_THAT(LogText(), HasSubstr("disk full"));
}

// ---- Texts

TEST(ExtraTrustText, DisplayName) {
  const std::string forty(40, 'a');
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  Ann  ", "Ann"},
      {forty, forty},
      {forty + "b", forty + "…"},
      {"\x01\x02\x7f\u200b\u202e\ufeff", ""},
      {"An\u202en\u200b", "Ann"},
      {"\xff\xfe"
       "Bob\ufffd",
       "Bob"},
      {"\u00a0Zoë\u3000", "Zoë"},
      {"\u00ad" + forty + "\u00adx", forty + "…"},
      {std::string(38, 'a') + " b", std::string(38, 'a') + " b"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::displayName(c.in), c.want) << c.in;
  EXPECT_TRUE(internal::isFormatChar(0x061C));
  EXPECT_TRUE(internal::isFormatChar(0xE0001));
  EXPECT_FALSE(internal::isFormatChar(0x061D));
  EXPECT_FALSE(internal::isFormatChar(U'a'));
}

TEST(ExtraTrustText, CodesAndMessages) {
  EXPECT_EQ(internal::displayCode("12-34 56"), "123 456");
  EXPECT_EQ(internal::displayCode("1234567"), "123 456 7");
  EXPECT_EQ(internal::displayCode("x"), "");
  EXPECT_EQ(internal::codeDigits("١٢3a4"), "34") << "only ASCII digits count";

  struct Case {
    std::string lang, peer, want;
  };
  const Case cases[] = {
      {"", "123456786",
       "Kestrova: make the computer with ID 123-456-786 extra-trusted (name \"Ann\" is not "
       "verified). Session code: 123 456"},
      {"ru", "123456786",
       "Kestrova: make the computer with ID 123-456-786 extra-trusted (name \"Ann\" is not "
       "verified). Session code: 123 456"},
      {"pt", "12345678",
       "Kestrova: make the computer with ID 12345678 extra-trusted (name \"Ann\" is not "
       "verified). Session code: 123 456"},
      {"uk", "12345678a",
       "Kestrova: зробити екстрадовіреним комп’ютер з ID 12345678a (ім’я «Ann» не перевірено). "
       "Код сесії: 123 456"},
      {"zh", "123456786",
       "Kestrova: 将 ID 为 123-456-786 的计算机设为特别信任（名称“Ann”未经验证）。会话码：123 456"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::confirmMessage(c.lang, c.peer, " Ann\u200b", "123456"), c.want) << c.lang;
  }
}

}  // namespace
}  // namespace kestrova::host
