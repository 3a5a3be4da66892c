// Fakes shared by the tests of the session's feature paths: the control handler as a recorder
// of reports, strikes and errors, a consent engine holding one admitted session whose grants
// the test adds and revokes, and recorders of session events and audit records.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/consent/engine.h"
#include "agent/consent/engine_test_util.h"
#include "agent/session/config.h"
#include "agent/session/ctlport_internal.h"

namespace kestrova::session::internal {

struct note {
  bool strike = false;
  control::AuditKind kind{};
  std::string type;
  std::string code;
  friend bool operator==(const note&, const note&) = default;
};

inline note reportOf(control::AuditKind k, std::string code) { return {false, k, "", code}; }
inline note strikeOf(control::AuditKind k, std::string code) { return {true, k, "", code}; }

class recPort final : public controlPort {
 public:
  bool Negotiated(const kep::Feature& f) override {
    std::lock_guard lock(mu);
    return negotiated && f == kep::Feature("clipboard.text");
  }
  void Report(control::AuditKind kind, std::string_view type, const kep::Code& code) override {
    std::lock_guard lock(mu);
    notes.push_back({false, kind, std::string(type), code.String()});
  }
  void AddStrike(control::AuditKind kind, std::string_view type, const kep::Code& code) override {
    std::lock_guard lock(mu);
    notes.push_back({true, kind, std::string(type), code.String()});
  }
  void SendError(std::optional<int64_t> rid, const kep::Code& code) override {
    std::lock_guard lock(mu);
    errors.push_back({rid, code.String()});
  }
  base::Error SendMessage(const base::Context&, const kep::ControlMessage& m) override {
    std::lock_guard lock(mu);
    sent.emplace_back(m.ControlType());
    cv.notify_all();
    return sendErr;
  }
  // Waits (real time, bounded) until a message of type was sent.
  bool WaitSent(std::string_view type) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10),
                       [&] { return std::find(sent.begin(), sent.end(), type) != sent.end(); });
  }
  std::vector<note> Notes() {
    std::lock_guard lock(mu);
    return std::exchange(notes, {});
  }

  std::mutex mu;
  std::condition_variable cv;
  bool negotiated = true;
  std::vector<note> notes;
  std::vector<std::pair<std::optional<int64_t>, std::string>> errors;
  std::vector<std::string> sent;
  base::Error sendErr;
};

class nullPrompter final : public consent::Prompter {
 public:
  base::Error Open(const consent::Prompt&) override { return {}; }
  void Close(const consent::PromptID&) override {}
};

// A real engine, so grants are real and a revocation invalidates them wherever they are held.
struct engineRig {
  nullPrompter prompter;
  std::unique_ptr<consent::Engine> engine;
  consent::SessionID sid{{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}};

  explicit engineRig(base::Clock& clock = base::SystemClock()) {
    consent::Config cfg;
    cfg.prompter = &prompter;
    cfg.clock = &clock;
    engine = std::move(*consent::Engine::New(std::move(cfg)));
    consent::PeerInfo peer;
    peer.PeerID = "123456789";
    peer.PeerKey = "ABCD-EFGH-IJKL-MNOP";
    peer.Status = consent::PeerKnown;
    consent::internal::EngineTest::Admit(*engine, sid, peer, {kep::CapScreenView});
  }
  ~engineRig() { base::IgnoreError(engine->Close(), "the test is over"); }
  void grant(const kep::Cap& cap) {
    consent::internal::EngineTest::AddGrant(*engine, sid, {cap, {}, kep::PermModeSession}, false,
                                            "");
  }
  void revoke(const kep::Cap& cap) { base::IgnoreError(engine->Revoke(sid, cap), "test step"); }
};

// Session events and the audit records written, as the session's emitter and writer see them.
struct recSink {
  std::mutex mu;
  std::vector<Event> events;
  std::vector<std::pair<std::string, std::string>> records;  // event name, a summary

  std::function<void(Event)> emit() {
    return [this](Event e) {
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
    };
  }
  std::vector<std::string> details() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Kind.String() + "/" + e.Detail);
    return out;
  }
};

}  // namespace kestrova::session::internal
