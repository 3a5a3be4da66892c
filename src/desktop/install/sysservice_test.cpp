#include "desktop/install/sysservice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "base/format.h"
#include "desktop/install/fake.h"
#include "testing/error_matchers.h"

namespace kestrova::install {
namespace {

using ::kestrova::testing::IsError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const base::Error ErrSysServicePort = base::Error::New("port refused");
const base::Error ErrExists = base::Error::New("service: already installed");

const std::string kPolicy(kSASPolicyKey);
const std::string kSetup(kSetupKey);
const std::string kProduct(kProductKey);
const std::string kValue(kSASValue);
const std::string kMarker(kSASMarker);

Value dword(std::string_view name, uint32_t v) {
  return {.Name = std::string(name), .DWord = v, .IsDWord = true};
}

class SASTest : public ::testing::Test {
 protected:
  std::optional<uint32_t> policy() {
    auto got = f_.reg->GetDWord(HiveMachine, kPolicy, kValue);
    return got && got->second ? std::optional(got->first) : std::nullopt;
  }
  std::optional<uint32_t> marker() {
    auto got = f_.reg->GetDWord(HiveMachine, kSetup, kMarker);
    return got && got->second ? std::optional(got->first) : std::nullopt;
  }
  // Calls that changed something.
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    for (const std::string& c : f_.log->Calls()) {
      if (!c.starts_with("Reg.GetDWord")) out.push_back(c);
    }
    return out;
  }

  FakeSystem f_;
};

TEST_F(SASTest, AbsentPolicyIsCreatedWithItsMarkerAndRemovedAgain) {
  ASSERT_OK(f_.reg->SetValues(HiveMachine, kProduct + "\\Service", {}));
  auto changed = enableSAS(*f_.reg);
  ASSERT_OK(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(policy(), 1u);
  EXPECT_EQ(marker(), 1u);
  // The marker is written before the policy.
  EXPECT_THAT(writes(), ElementsAre("Reg.SetValues 1 " + kProduct + "\\Service",
                                    "Reg.SetValues 1 " + kSetup, "Reg.SetValues 1 " + kPolicy));

  f_.log->Clear();
  ASSERT_OK(restoreSAS(*f_.reg));
  EXPECT_EQ(policy(), std::nullopt);
  EXPECT_FALSE(f_.reg->Key(HiveMachine, kSetup));
  EXPECT_THAT(writes(), ElementsAre("Reg.DeleteValue 1 " + kPolicy + " " + kValue,
                                    "Reg.DeleteKey 1 " + kSetup, "Reg.DeleteKey 1 " + kProduct));
}

TEST_F(SASTest, PresentPolicyIsNeverTouched) {
  for (uint32_t v : {0u, 3u, 1u}) {
    SCOPED_TRACE(v);
    FakeSystem f;
    ASSERT_OK(f.reg->SetValues(HiveMachine, kPolicy, {dword(kSASValue, v)}));
    f.log->Clear();
    auto changed = enableSAS(*f.reg);
    ASSERT_OK(changed);
    EXPECT_FALSE(*changed);
    ASSERT_OK(restoreSAS(*f.reg));
    for (const std::string& c : f.log->Calls()) EXPECT_TRUE(c.starts_with("Reg.GetDWord")) << c;
    EXPECT_THAT(*f.reg->Key(HiveMachine, kPolicy), ElementsAre(::testing::Field(&Value::DWord, v)));
  }
}

TEST_F(SASTest, AnAdministratorsLaterChoiceSurvivesTheUninstall) {
  ASSERT_OK(enableSAS(*f_.reg));
  ASSERT_OK(f_.reg->SetValues(HiveMachine, kPolicy, {dword(kSASValue, 3)}));
  ASSERT_OK(restoreSAS(*f_.reg));
  EXPECT_EQ(policy(), 3u);
  EXPECT_EQ(marker(), std::nullopt);
}

TEST_F(SASTest, AMarkerOtherThanOneIsIgnored) {
  ASSERT_OK(f_.reg->SetValues(HiveMachine, kSetup, {dword(kSASMarker, 0)}));
  ASSERT_OK(f_.reg->SetValues(HiveMachine, kPolicy, {dword(kSASValue, 1)}));
  f_.log->Clear();
  ASSERT_OK(restoreSAS(*f_.reg));
  EXPECT_THAT(writes(), IsEmpty());
  EXPECT_EQ(policy(), 1u);
  EXPECT_EQ(marker(), 0u);
}

TEST_F(SASTest, EnableStopsAtTheFirstFailure) {
  f_.log->Fail("Reg.GetDWord", ErrSysServicePort);
  auto read = enableSAS(*f_.reg);
  EXPECT_EQ(read.error().Text(), "install: read SoftwareSASGeneration: port refused");
  EXPECT_THAT(read.error(), IsError(ErrSysServicePort));

  FakeSystem noMarker;
  noMarker.log->Fail("Reg.SetValues", ErrSysServicePort, "1 " + kSetup);
  auto remember = enableSAS(*noMarker.reg);
  EXPECT_EQ(remember.error().Text(),
            "install: remember the SoftwareSASGeneration change: port refused");
  EXPECT_FALSE(noMarker.reg->Key(HiveMachine, kPolicy));

  FakeSystem noPolicy;
  noPolicy.log->Fail("Reg.SetValues", ErrSysServicePort, "1 " + kPolicy);
  EXPECT_EQ(enableSAS(*noPolicy.reg).error().Text(),
            "install: set SoftwareSASGeneration: port refused");
}

TEST_F(SASTest, RestoreFailuresKeepTheMarkerForTheNextTry) {
  ASSERT_OK(enableSAS(*f_.reg));
  f_.log->Fail("Reg.DeleteValue", ErrSysServicePort);
  base::Error err = restoreSAS(*f_.reg);
  EXPECT_EQ(err.Text(),
            "install: restore SoftwareSASGeneration: remove SoftwareSASGeneration: "
            "port refused");
  EXPECT_THAT(err, IsError(ErrSysServicePort));
  EXPECT_EQ(marker(), 1u);

  FakeSystem readPolicy;
  ASSERT_OK(enableSAS(*readPolicy.reg));
  readPolicy.log->Fail("Reg.GetDWord", ErrSysServicePort, "1 " + kPolicy + " " + kValue);
  EXPECT_EQ(restoreSAS(*readPolicy.reg).Text(),
            "install: restore SoftwareSASGeneration: read SoftwareSASGeneration: port refused");
  EXPECT_TRUE(readPolicy.reg->Key(HiveMachine, kSetup));

  FakeSystem deleteKey;
  ASSERT_OK(enableSAS(*deleteKey.reg));
  deleteKey.log->Fail("Reg.DeleteKey", ErrSysServicePort, "1 " + kSetup);
  EXPECT_EQ(restoreSAS(*deleteKey.reg).Text(),
            "install: restore SoftwareSASGeneration: port refused");

  FakeSystem readMarker;
  readMarker.log->Fail("Reg.GetDWord", ErrSysServicePort);
  EXPECT_EQ(restoreSAS(*readMarker.reg).Text(),
            "install: read the SoftwareSASGeneration marker: port refused");
}

class ServiceStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = {.Scope = std::string(ScopeMachine),
                .Dir = "/opt/kestrova",
                .Exe = "/opt/kestrova/kestrova",
                .Hive = HiveMachine,
                .Firewall = true};
    user_ = {.Scope = std::string(ScopeUser),
             .Dir = "/home/u/.local/share/kestrova/program",
             .Exe = "/home/u/.local/share/kestrova/program/kestrova",
             .Hive = HiveUser};
    f_.sys.Policy = f_.reg;
  }
  FakeSystem f_;
  Layout machine_;
  Layout user_;
};

TEST_F(ServiceStepsTest, APerUserLayoutChangesNothing) {
  ASSERT_OK(installSystemService(f_.sys, user_));
  EXPECT_THAT(f_.log->Calls(), IsEmpty());
  f_.sys.Service = nullptr;
  ASSERT_OK(installSystemService(f_.sys, machine_));
  EXPECT_THAT(f_.log->Calls(), IsEmpty());
}

TEST_F(ServiceStepsTest, AFailedRegistrationStillEnablesThePolicy) {
  f_.log->Fail("Service.Install", ErrSysServicePort);
  base::Error err = installSystemService(f_.sys, machine_);
  EXPECT_EQ(err.Text(), "install: system service: port refused");
  EXPECT_THAT(err, IsError(ErrSysServicePort));
  auto policy = f_.reg->GetDWord(HiveMachine, kPolicy, kValue);
  ASSERT_OK(policy);
  EXPECT_EQ(*policy, (std::pair<uint32_t, bool>{1, true}));
  EXPECT_EQ(f_.log->Calls().front(), "Service.Install /opt/kestrova/kestrova");
}

TEST_F(ServiceStepsTest, WithoutAPolicyStoreOnlyTheServiceIsRegistered) {
  f_.sys.Policy = nullptr;
  ASSERT_OK(installSystemService(f_.sys, machine_));
  ASSERT_OK(uninstallSystemService(f_.sys));
  EXPECT_THAT(f_.log->Calls(),
              ElementsAre("Service.Install /opt/kestrova/kestrova", "Service.Uninstall"));
}

TEST_F(ServiceStepsTest, UninstallRemovesTheServiceThenRestoresThePolicyWhateverFails) {
  ASSERT_OK(installSystemService(f_.sys, machine_));
  f_.log->Clear();
  f_.log->Fail("Service.Uninstall", ErrSysServicePort);
  f_.log->Fail("Reg.DeleteValue", ErrSysServicePort);
  base::Error err = uninstallSystemService(f_.sys);
  EXPECT_EQ(err.Text(),
            "install: remove the system service: port refused\n"
            "install: restore SoftwareSASGeneration: remove SoftwareSASGeneration: port refused");
  EXPECT_EQ(f_.log->Calls().front(), "Service.Uninstall");

  FakeSystem clean;
  clean.sys.Policy = clean.reg;
  ASSERT_OK(installSystemService(clean.sys, machine_));
  ASSERT_OK(uninstallSystemService(clean.sys));
  EXPECT_FALSE(clean.reg->Key(HiveMachine, kSetup));
  EXPECT_FALSE(clean.reg->GetDWord(HiveMachine, kPolicy, kValue)->second);
}

TEST(ServiceRegistrarTest, DisabledRegistersNothingButStillUninstalls) {
  auto log = std::make_shared<CallLog>();
  ServiceRegistrar reg(std::make_shared<FakeServiceManager>(log), ErrExists, false);
  base::Error err = reg.Install("/opt/kestrova/kestrova");
  EXPECT_EQ(err, ErrSystemServiceDisabled);
  EXPECT_EQ(err.Text(), "install: the Kestrova system service is disabled in this release");
  ASSERT_OK(reg.Uninstall());
  EXPECT_THAT(log->Calls(), ElementsAre("Manager.Uninstall"));
}

TEST(ServiceRegistrarTest, EnabledRegistersAndRestarts) {
  auto log = std::make_shared<CallLog>();
  ServiceRegistrar reg(std::make_shared<FakeServiceManager>(log), ErrExists, true);
  ASSERT_OK(reg.Install("/opt/kestrova/kestrova"));
  EXPECT_THAT(log->Calls(),
              ElementsAre("Manager.Install /opt/kestrova/kestrova", "Manager.Restart"));

  // An existing service is restarted so that it runs the new executable.
  log->Clear();
  log->Fail("Manager.Install", base::Errorf("service: %w", ErrExists));
  ASSERT_OK(reg.Install("/opt/kestrova/kestrova"));
  EXPECT_THAT(log->Calls(),
              ElementsAre("Manager.Install /opt/kestrova/kestrova", "Manager.Restart"));

  log->Clear();
  log->Fail("Manager.Install", ErrSysServicePort);
  EXPECT_EQ(reg.Install("/opt/kestrova/kestrova"), ErrSysServicePort);
  EXPECT_THAT(log->Calls(), ElementsAre("Manager.Install /opt/kestrova/kestrova"));

  log->Clear();
  log->Fail("Manager.Install", {});
  log->Fail("Manager.Restart", ErrSysServicePort);
  EXPECT_EQ(reg.Install("/opt/kestrova/kestrova"), ErrSysServicePort);
}

}  // namespace
}  // namespace kestrova::install
