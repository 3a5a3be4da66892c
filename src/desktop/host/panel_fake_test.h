// The controller's side of the panel for tests: scripted windows, shield and consent engine,
// recorded page events and session-host calls, and a way to hold the job task.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "desktop/consentwin/fake.h"
#include "desktop/host/panel.h"
#include "desktop/host/panel_internal.h"
#include "kep/b64u.h"
#include "testing/error_matchers.h"

namespace kestrova::host {

// The 22-character text of a session ID whose 16 bytes are all n.
inline std::string sidText(uint8_t n) {
  crypto::Bytes b(16, n);
  return kep::EncodeB64u(b);
}

inline consent::SessionID consentSid(uint8_t n) {
  consent::SessionID s;
  s.bytes.fill(n);
  return s;
}

class FakePanelEngine final : public PanelEngine {
 public:
  base::Error Revoke(const consent::SessionID& sid, const consent::Cap& cap) override {
    return record("revoke", sid, cap);
  }
  base::Error BlockCap(const consent::SessionID& sid, const consent::Cap& cap) override {
    return record("block", sid, cap);
  }
  base::Error UnblockCap(const consent::SessionID& sid, const consent::Cap& cap) override {
    return record("unblock", sid, cap);
  }
  std::function<void()> Subscribe(std::function<void(const consent::Event&)> fn) override {
    std::lock_guard lock(mu_);
    sub_ = std::move(fn);
    return [this] {
      std::lock_guard lock(mu_);
      sub_ = nullptr;
      ++cancelled_;
    };
  }
  // Plays an engine event to the subscriber; false without one.
  bool Fire(const consent::Event& ev) {
    std::function<void(const consent::Event&)> fn;
    {
      std::lock_guard lock(mu_);
      fn = sub_;
    }
    if (!fn) return false;
    fn(ev);
    return true;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  void FailWith(base::Error err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }

 private:
  base::Error record(const char* what, const consent::SessionID& sid, const consent::Cap& cap) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::string(what) + " " + sid.String() + " " + cap.String());
    return err_;
  }
  std::mutex mu_;
  std::function<void(const consent::Event&)> sub_;
  std::vector<std::string> calls_;
  int cancelled_ = 0;
  base::Error err_;
};

struct PanelFixture : ::testing::Test {
  consentwin::FakeWindowFactory windows;
  consentwin::FakeShield shield;
  base::FakeClock clock{base::FromUnixMilli(1'700'000'000'000)};
  std::shared_ptr<base::MemorySink> logs = std::make_shared<base::MemorySink>();
  std::shared_ptr<FakePanelEngine> engine = std::make_shared<FakePanelEngine>();

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> emitted;
  std::vector<std::string> hostCalls;
  std::vector<std::string> revealed;
  base::Error chatErr, cancelErr, revealErr;

  PanelHooks hooks() {
    PanelHooks h;
    h.Windows = &windows;
    h.Shield = &shield;
    h.Exclude = [](consentwin::Handle) {
      return std::pair{guard::AffinityResult::kAffinityUnsupported,
                       base::Error::New("not on this system")};
    };
    h.Emit = [this](std::string_view ev, const std::string& json) {
      std::lock_guard lock(mu);
      emitted.emplace_back(std::string(ev), json);
    };
    h.SetInputPaused = [this](bool on) { host(on ? "flag on" : "flag off"); };
    h.PauseInput = [this](bool on) { host(on ? "pause on" : "pause off"); };
    h.Disconnect = [this](const kep::SessionID& sid, std::string_view reason) {
      host("disconnect " + kep::EncodeB64u(crypto::Bytes(sid.begin(), sid.end())) + " " +
           std::string(reason));
      return base::Error{};
    };
    h.DisconnectAll = [this](std::string_view reason) {
      host("disconnect all " + std::string(reason));
    };
    h.SendChat = [this](const kep::SessionID&, std::string_view text) {
      host("chat " + std::string(text));
      std::lock_guard lock(mu);
      return chatErr;
    };
    h.CancelTransfer = [this](const kep::SessionID&, std::string_view xfer) {
      host("cancel " + std::string(xfer));
      std::lock_guard lock(mu);
      return cancelErr;
    };
    h.ExtraName = [](const std::string& peer) { return "trusted " + peer; };
    h.Reveal = [this](const std::string& path) {
      std::lock_guard lock(mu);
      revealed.push_back(path);
      return revealErr;
    };
    h.Clock = &clock;
    h.Log = base::Logger(logs, clock);
    return h;
  }

  std::unique_ptr<Panel> make(PanelHooks h) {
    auto p = Panel::New(std::move(h));
    EXPECT_OK(p);
    (*p)->start(engine);
    return std::move(*p);
  }
  std::unique_ptr<Panel> make() { return make(hooks()); }

  void host(std::string call) {
    std::lock_guard lock(mu);
    hostCalls.push_back(std::move(call));
  }
  std::vector<std::string> HostCalls() {
    std::lock_guard lock(mu);
    return hostCalls;
  }
  std::vector<std::pair<std::string, std::string>> Emitted() {
    std::lock_guard lock(mu);
    return emitted;
  }
  size_t EmitCount() {
    std::lock_guard lock(mu);
    return emitted.size();
  }
  bool logged(std::string_view text) {
    for (const auto& l : logs->Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // Waits until the job task has run every job queued so far.
  static void flush(Panel& p) {
    std::promise<void> reached;
    auto f = reached.get_future();
    ASSERT_TRUE(internal::panelAccess::Mark(p, [&] { reached.set_value(); }));
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }

  // Holds the job task until the returned function is called.
  static std::function<void()> hold(Panel& p) {
    auto gate = std::make_shared<std::promise<void>>();
    auto entered = std::make_shared<std::promise<void>>();
    auto open = gate->get_future().share();
    EXPECT_TRUE(internal::panelAccess::Mark(p, [open, entered] {
      entered->set_value();
      open.wait();
    }));
    EXPECT_EQ(entered->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return [gate] { gate->set_value(); };
  }

  static session::Event accepted(uint8_t n, std::vector<kep::Cap> granted = {kep::CapScreenView}) {
    session::Event ev;
    ev.Kind = session::EventAccepted;
    ev.SID = sidText(n);
    ev.PeerID = "123456789";
    ev.ViewerName = "Ann Lee";
    ev.Granted = std::move(granted);
    return ev;
  }
  static session::Event event(const session::EventKind& kind, uint8_t n) {
    session::Event ev;
    ev.Kind = kind;
    ev.SID = sidText(n);
    ev.PeerID = "123456789";
    return ev;
  }
  static session::Event fileEvent(uint8_t n, session::FileReport r) {
    session::Event ev = event(session::EventFile, n);
    ev.File = std::move(r);
    return ev;
  }
};

}  // namespace kestrova::host
