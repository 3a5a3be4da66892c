// An engine on a fake clock with a recording prompter, audit sink and event log, and helpers
// that ask and answer on other threads the way the session host and the consent windows do.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "agent/consent/engine.h"
#include "agent/consent/engine_internal.h"
#include "agent/consent/testutil_test.h"
#include "base/context.h"
#include "testing/error_matchers.h"

namespace kestrova::consent::testutil {

inline SessionID SidOf(uint8_t n) {
  SessionID s;
  s.bytes[0] = n;
  return s;
}

inline PeerInfo PeerOf(PeerStatus status, std::string id = "123456789") {
  PeerInfo p;
  p.PeerID = std::move(id);
  p.PeerKey = "SHA256:abc";
  p.Status = status;
  return p;
}

inline SessionRequest SessionAsk(uint8_t sid, std::vector<Cap> caps,
                                 PeerStatus status = PeerKnown) {
  SessionRequest r;
  r.SID = SidOf(sid);
  r.Peer = PeerOf(status);
  r.Key = crypto::Bytes(32, 7);
  r.Caps = std::move(caps);
  return r;
}

inline PermRequest PermAsk(int64_t rid, Cap cap, Scope scope = {}) {
  PermRequest r;
  r.RID = rid;
  r.cap = std::move(cap);
  r.scope = std::move(scope);
  return r;
}

inline Scope Folder(std::string path, bool recursive = false) {
  return Scope{.Path = std::move(path), .Recursive = recursive};
}

using SessionAnswer = std::pair<SessionResult, base::Error>;
using PermAnswer = std::pair<PermResult, base::Error>;

class ConsentFixture : public ::testing::Test {
 protected:
  void Make(Config cfg = {}) {
    engine.reset();
    cfg.prompter = &prompter;
    cfg.audit = &audit;
    cfg.clock = &clock;
    auto e = Engine::New(std::move(cfg));
    ASSERT_TRUE(e.has_value());
    engine = std::move(*e);
    unsub = engine->Subscribe(log.Sink());
  }
  void SetUp() override { Make(); }

  std::future<SessionAnswer> AskSession(SessionRequest req,
                                        base::Context ctx = base::Context::Background()) {
    return std::async(std::launch::async, [this, req = std::move(req), ctx] {
      return engine->RequestSession(ctx, req);
    });
  }
  std::future<PermAnswer> Ask(SessionID sid, PermRequest req,
                              base::Context ctx = base::Context::Background()) {
    return std::async(std::launch::async, [this, sid, req = std::move(req), ctx] {
      return engine->Request(ctx, sid, req);
    });
  }
  // An answer that must come back at once, without a prompt.
  PermAnswer AskNow(SessionID sid, PermRequest req) {
    const size_t before = prompter.Opened();
    PermAnswer a = engine->Request(base::Context::Background(), sid, req);
    EXPECT_EQ(prompter.Opened(), before) << "a prompt was shown";
    return a;
  }
  // The window reports itself shown and focused now.
  void ShowFocus(const PromptID& id) {
    EXPECT_OK(engine->MarkShown(id));
    EXPECT_OK(engine->MarkFocused(id));
  }
  base::Error Answer(const PromptID& id, const Decision& d,
                     std::optional<ScopeChoice> choice = std::nullopt) {
    return engine->Reply(PromptReply{id, d, std::move(choice)});
  }
  // Shows, waits out the decision delay and answers.
  void Decide(const PromptID& id, const Decision& d,
              std::optional<ScopeChoice> choice = std::nullopt) {
    ShowFocus(id);
    clock.Advance(kDecisionDelayStrict);
    EXPECT_OK(Answer(id, d, std::move(choice)));
  }
  static ScopeChoice Ticked(std::vector<std::string> caps) {
    ScopeChoice c;
    c.Caps = std::move(caps);
    return c;
  }
  std::vector<AuditEvent> AuditsOf(AuditKind k) {
    std::vector<AuditEvent> out;
    for (const AuditEvent& ev : audit.records()) {
      if (ev.Kind == k) out.push_back(ev);
    }
    return out;
  }
  // Everything posted so far, once delivered (closes the engine).
  std::vector<Event> EventsOf(EventKind k) {
    EXPECT_OK(engine->Close());
    std::vector<Event> out;
    for (const Event& ev : log.events()) {
      if (ev.Kind == k) out.push_back(ev);
    }
    return out;
  }

  FakePrompter prompter;
  RecordingAudit audit;
  base::FakeClock clock;
  EventLog log;
  std::unique_ptr<Engine> engine;
  std::function<void()> unsub;
};

}  // namespace kestrova::consent::testutil
