// Shared fixture of the extra-trust tests: a real trust file in a temporary directory behind a
// store that can be told to fail, a scripted session host, and recorders for audit records,
// notifications and the log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/audit/events.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "desktop/accountauth/fake.h"
#include "desktop/host/extratrust.h"
#include "desktop/host/extratrust_internal.h"
#include "identity/sealedfile.h"
#include "identity/trust.h"
#include "kep/b64u.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::host::testutil {

inline constexpr std::string_view kPeer = "123456786";
inline constexpr std::string_view kOtherPeer = "987654329";

inline kep::SessionID SID(uint8_t n) {
  kep::SessionID s{};
  s.fill(n);
  return s;
}
inline std::array<uint8_t, 32> Key(uint8_t n) {
  std::array<uint8_t, 32> k{};
  k.fill(n);
  return k;
}

// The trust file, with failures on demand.
class testStore final : public ExtraTrustStore {
 public:
  explicit testStore(std::unique_ptr<identity::TrustStore> s) : s_(std::move(s)) {}
  base::Result<identity::TrustRecord> Load() override {
    if (failLoad) return base::Fail(base::Error::New("test: load failed"));
    return s_->Load();
  }
  base::Error Update(const identity::TrustEdit& edit) override {
    if (failUpdate) return base::Error::New("test: update failed");
    return s_->Update(edit);
  }
  const std::filesystem::path& path() const { return s_->path(); }

  bool failLoad = false;
  bool failUpdate = false;

 private:
  std::unique_ptr<identity::TrustStore> s_;
};

// A session host whose sessions the test sets. EndSession records the call and, unless
// keepEnded, removes the session as the real host soon would.
class fakeHost final : public trustHost {
 public:
  std::vector<session::Info> Sessions() override {
    std::lock_guard lock(mu);
    return sessions;
  }
  base::Error EndSession(std::string_view reason, const kep::SessionID& sid) override {
    std::lock_guard lock(mu);
    ended.push_back(base::Sprintf("%s %s", kep::EncodeB64u(sid), reason));
    if (!keepEnded) {
      std::erase_if(sessions, [&](const session::Info& s) { return s.SID == sid; });
    }
    return {};
  }
  bool InputControlActive() override {
    std::lock_guard lock(mu);
    return input;
  }

  void Add(session::Info s) {
    std::lock_guard lock(mu);
    sessions.push_back(std::move(s));
  }
  void Remove(const kep::SessionID& sid) {
    std::lock_guard lock(mu);
    std::erase_if(sessions, [&](const session::Info& s) { return s.SID == sid; });
  }
  std::vector<std::string> Ended() {
    std::lock_guard lock(mu);
    return ended;
  }

  std::mutex mu;
  std::vector<session::Info> sessions;
  std::vector<std::string> ended;  // "<sid text> <reason>"
  bool input = false;
  bool keepEnded = false;
};

// Every record as "<event> <fields> peer=<id>[ sid=<text>]".
class recordingWriter final : public session::AuditWriter {
 public:
  base::Error Write(const base::Context&, const audit::Subject& subject,
                    const audit::Event& ev) override {
    std::string line(ev.EventName());
    if (auto* e = dynamic_cast<const audit::SettingsChange*>(&ev)) {
      line += base::Sprintf(" %s %s", e->Setting.value, e->By.value);
    } else if (auto* e = dynamic_cast<const audit::TrustRevoke*>(&ev)) {
      line += base::Sprintf(" %s %s", e->Reason.value, e->By.value);
    } else if (auto* e = dynamic_cast<const audit::TrustBind*>(&ev)) {
      line += " " + e->By.value;
    } else if (auto* e = dynamic_cast<const audit::TrustRefused*>(&ev)) {
      line += " " + e->Reason.value;
    } else if (auto* e = dynamic_cast<const audit::TrustSessionEnd*>(&ev)) {
      line += base::Sprintf(" files=%d duration=%d", e->Files, e->DurationMS);
    }
    line += " peer=" + subject.PeerID.value;
    if (!subject.SID.empty()) line += " sid=" + subject.SID.value;
    std::lock_guard lock(mu);
    lines.push_back(line);
    return fail;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }

  std::mutex mu;
  std::vector<std::string> lines;
  base::Error fail;
};

class ExtraTrustTest : public ::testing::Test {
 protected:
  ExtraTrustTest() {
    std::vector<uint8_t> key(32, 7);
    auto cipher = identity::sealedCipher::New("KETRST", key);
    auto file = std::make_unique<identity::TrustStore>(tmp_.path() / "trust.bin",
                                                       std::move(*cipher), clock);
    store = std::make_shared<testStore>(std::move(file));
    check = std::make_shared<accountauth::FakeUserCheck>();
    sink = std::make_shared<base::MemorySink>();
    host = std::make_shared<fakeHost>();
    Make(check);
  }

  // Rebuilds the object with another user check (null: none).
  void Make(std::shared_ptr<UserCheck> userCheck) {
    et = NewExtraTrust(
        store, std::move(userCheck), &audit, clock, base::Logger(sink, clock),
        [this](std::string_view kind, std::string_view peer, std::string_view name) {
          std::lock_guard lock(notifyMu);
          notes.push_back(base::Sprintf("%s %s %s", kind, peer, name));
        },
        [this] { return lang; });
    et->Attach(host);
  }

  static session::Info Session(uint8_t n, std::string_view peer = kPeer, bool extra = false) {
    session::Info s;
    s.SID = SID(n);
    s.PeerID = std::string(peer);
    s.ViewerName = "Viewer " + std::to_string(n);
    s.Active = true;
    s.PeerKey = Key(n);
    s.ExtraTrust = extra;
    s.SAS = "123 456";
    return s;
  }

  // Stores a binding for peer with key Key(keyN) made now.
  void Bind(std::string_view peer, uint8_t keyN, std::vector<std::string> rights = {"screen.view"},
            bool enabled = true, std::string name = "Ann") {
    identity::ExtraTrustBinding b;
    b.PeerID = std::string(peer);
    auto k = Key(keyN);
    b.Key.assign(k.begin(), k.end());
    b.Name = std::move(name);
    b.Rights = std::move(rights);
    b.CreatedMs = base::UnixMilli(clock.Now());
    b.ExpiresMs = b.CreatedMs + kExtraTrustLifeMs;
    b.Enabled = enabled;
    base::Error err = store->Update([&](identity::TrustRecord& r) -> base::Error {
      r.Binding = b;
      return {};
    });
    ASSERT_FALSE(err) << err.Text();
  }

  identity::TrustRecord Record() {
    auto r = store->Load();
    EXPECT_TRUE(r.has_value());
    return r ? *r : identity::TrustRecord{};
  }

  std::vector<std::string> Notes() {
    std::lock_guard lock(notifyMu);
    return notes;
  }

  std::string LogText() {
    std::string out;
    for (const auto& l : sink->Lines()) out += l + "\n";
    return out;
  }

  // Begins for session n and moves the clock by wait.
  std::string BeginAndWait(uint8_t n, base::Duration wait = kExtraDelay) {
    auto r = et->Begin(SID(n));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    clock.Advance(wait);
    return r ? r->Token : std::string();
  }

  base::FakeClock clock;
  kestrova::testing::TempDir tmp_;
  std::shared_ptr<testStore> store;
  std::shared_ptr<accountauth::FakeUserCheck> check;
  std::shared_ptr<base::MemorySink> sink;
  std::shared_ptr<fakeHost> host;
  recordingWriter audit;
  std::mutex notifyMu;
  std::vector<std::string> notes;
  std::string lang;
  std::unique_ptr<ExtraTrust> et;
};

}  // namespace kestrova::host::testutil
