#include <condition_variable>
#include <deque>
#include <tuple>

#include "base/format.h"
#include "base/json.h"
#include "desktop/consentwin/consentwin_internal.h"

namespace kestrova::consentwin {

namespace {

// Runs closures one after another on one task, in push order; each in its own panic guard.
// Closures pushed before stop still run; pushes after it are dropped.
class serialQueue {
 public:
  void push(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    pending_.push_back(std::move(fn));
    cv_.notify_one();
  }
  void stop() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_one();
  }
  void run(const base::Logger& log) {
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !pending_.empty() || closed_; });
        if (pending_.empty()) return;
        batch.swap(pending_);
      }
      for (auto& fn : batch) {
        if (auto err = base::CatchPanicVoid(fn))
          log.Error("consentwin: callback panicked", {{"panic", err}});
      }
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> pending_;
  bool closed_ = false;
};

// One open prompt.
struct live {
  consent::PromptID id;
  consent::Prompt view;
  serialQueue q;
  // Ends when the prompt is discarded: a wait for its window's handle stops then.
  base::Context ctx;
  base::CancelFunc cancel;

  std::mutex mu;
  std::shared_ptr<Window> win;
  std::shared_ptr<Protection> prot;
  base::TimerPtr timer;
  base::OnDoneGuard watch;
  bool attached = false;
  bool closing = false;
  bool finished = false;
};
using livePtr = std::shared_ptr<live>;

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool noChoice(std::string_view raw) { return raw.empty() || raw == "null"; }

class consentEngine final : public Engine {
 public:
  explicit consentEngine(consent::Engine& e) : e_(&e) {}
  base::Error MarkShown(const consent::PromptID& id) override { return e_->MarkShown(id); }
  base::Error MarkFocused(const consent::PromptID& id) override { return e_->MarkFocused(id); }
  base::Error MarkFocusLost(const consent::PromptID& id) override { return e_->MarkFocusLost(id); }
  base::Error Reply(const consent::PromptReply& r) override { return e_->Reply(r); }

 private:
  consent::Engine* e_;
};

}  // namespace

std::shared_ptr<Engine> EngineOf(consent::Engine& engine) {
  return std::make_shared<consentEngine>(engine);
}

struct PrompterState : std::enable_shared_from_this<PrompterState> {
  Config cfg;

  std::mutex mu;
  std::shared_ptr<Engine> engine;
  std::map<consent::PromptID, livePtr, std::less<>> prompts;

  // Queue tasks; declared last so that it is joined before the rest goes.
  std::unique_ptr<base::TaskGroup> tasks = std::make_unique<base::TaskGroup>();

  std::shared_ptr<Engine> bound() {
    std::lock_guard lock(mu);
    return engine;
  }
  livePtr lookup(std::string_view id) {
    std::lock_guard lock(mu);
    auto it = prompts.find(id);
    return it == prompts.end() ? nullptr : it->second;
  }

  // An engine call from the queue: skipped without engine, refusals only logged.
  void engineCall(const std::string& call, const std::function<base::Error(Engine&)>& fn) {
    auto e = bound();
    if (!e) return;
    if (auto err = fn(*e))
      cfg.Log.Info("consentwin: engine refused", {{"call", call}, {"err", err}});
  }

  void pushMark(const livePtr& e, std::string call,
                base::Error (Engine::*mark)(const consent::PromptID&)) {
    std::weak_ptr<PrompterState> self = weak_from_this();
    e->q.push([self, id = e->id, call = std::move(call), mark] {
      if (auto s = self.lock()) s->engineCall(call, [&](Engine& en) { return (en.*mark)(id); });
    });
  }

  void pushDeny(const livePtr& e) {
    std::weak_ptr<PrompterState> self = weak_from_this();
    e->q.push([self, id = e->id] {
      auto s = self.lock();
      if (!s) return;
      s->engineCall("reply deny", [&](Engine& en) {
        return en.Reply(consent::PromptReply{id, consent::Decision("deny"), std::nullopt});
      });
    });
  }

  Events eventsFor(const livePtr& e) {
    std::weak_ptr<PrompterState> self = weak_from_this();
    std::weak_ptr<live> weak = e;
    auto mark = [self, weak](std::string call, base::Error (Engine::*m)(const consent::PromptID&)) {
      return [self, weak, call = std::move(call), m] {
        auto s = self.lock();
        auto e = weak.lock();
        if (s && e) s->pushMark(e, call, m);
      };
    };
    Events ev;
    ev.Shown = mark("mark shown", &Engine::MarkShown);
    ev.Focused = mark("mark focused", &Engine::MarkFocused);
    ev.FocusLost = mark("mark focus lost", &Engine::MarkFocusLost);
    ev.Closing = [self, weak] {
      auto s = self.lock();
      auto e = weak.lock();
      if (!s || !e) return false;
      {
        std::lock_guard lock(e->mu);
        if (e->closing) return false;
      }
      s->pushDeny(e);
      return true;
    };
    return ev;
  }

  void onDeadline(const livePtr& e) {
    {
      std::lock_guard lock(e->mu);
      if (e->attached || e->closing || e->finished) return;
    }
    cfg.Log.Warn("consentwin: page did not attach in time, denying", {{"prompt", e->id}});
    pushDeny(e);
  }

  void onProtectionEnded(const livePtr& e) {
    {
      std::lock_guard lock(e->mu);
      if (e->closing || e->finished) return;
    }
    cfg.Log.Warn("consentwin: window protection ended while open, denying", {{"prompt", e->id}});
    pushDeny(e);
  }

  base::Error show(const livePtr& e) {
    WindowSpec spec{.PromptID = e->id,
                    .URL = std::string(kPageURL) + e->id,
                    .Title = std::string(kTitle),
                    .Width = kWidth,
                    .Height = kHeight,
                    .Frameless = true};
    auto made = cfg.Windows->New(spec, eventsFor(e));
    if (!made) return base::Errorf("create window: %w", made.error());
    std::shared_ptr<Window> win = *made;
    // A Close that raced with this Open has already discarded the entry: what is made from
    // here on is taken down at once instead of being kept where nothing would close it.
    bool gone = false;
    {
      std::lock_guard lock(e->mu);
      gone = e->finished;
      if (!gone) e->win = win;
    }
    if (gone) {
      win->Close();
      return {};
    }
    Handle h = win->HWND();
    if (h == 0) {
      // A window drawn by another process has its handle only once that process maps it.
      auto [wait, stop] = base::WithTimeout(e->ctx, *cfg.Clock, cfg.HandleWait);
      h = win->AwaitHWND(wait);
      stop();
    }
    {
      std::lock_guard lock(e->mu);
      gone = e->finished;
    }
    if (gone) return {};
    if (h == 0) return ErrNoHandle;

    if (auto area = cfg.Windows->WorkArea(); !area) {
      cfg.Log.Warn("consentwin: work area unknown, window keeps the default position",
                   {{"err", area.error()}});
    } else {
      win->SetBounds(internal::centerIn(*area, kWidth, kHeight));
    }

    auto [res, xerr] = cfg.Exclude(h);
    if (xerr) {
      cfg.Log.Warn("consentwin: display affinity not applied; in-frame redaction stays on",
                   {{"prompt", e->id}, {"result", guard::String(res)}, {"err", xerr}});
    } else {
      cfg.Log.Info("consentwin: display affinity",
                   {{"prompt", e->id}, {"result", guard::String(res)}});
    }

    auto prot = cfg.Shield->Protect(h, guard::kKindConsent);
    if (!prot) return base::Errorf("protect window: %w", prot.error());
    {
      std::lock_guard lock(e->mu);
      gone = e->finished;
      if (!gone) e->prot = *prot;
    }
    if (gone) {
      (*prot)->Close();
      return {};
    }

    win->Show();
    win->Focus();
    if (cfg.Flash && asked(cfg.Flash)) win->Flash();
    if (cfg.Sound && asked(cfg.Sound)) win->Beep();

    std::weak_ptr<PrompterState> self = weak_from_this();
    std::weak_ptr<live> weak = e;
    auto timer = cfg.Clock->AfterFunc(cfg.OpenDeadline, [self, weak] {
      auto s = self.lock();
      auto e = weak.lock();
      if (s && e) s->onDeadline(e);
    });
    base::OnDoneGuard watch((*prot)->Done(), [self, weak] {
      auto s = self.lock();
      auto e = weak.lock();
      if (s && e) s->onProtectionEnded(e);
    });
    {
      std::lock_guard lock(e->mu);
      if (e->finished) {
        gone = true;
      } else {
        e->timer = timer;
        e->watch = std::move(watch);
      }
    }
    if (gone) {
      timer->Stop();
      watch.Stop();
    }
    return {};
  }

  // A configured question; one that throws counts as no.
  bool asked(const std::function<bool()>& fn) {
    bool yes = false;
    if (auto err = base::CatchPanicVoid([&] { yes = fn(); })) {
      cfg.Log.Error("consentwin: callback panicked", {{"panic", err}});
      return false;
    }
    return yes;
  }

  void discard(const livePtr& e) {
    std::shared_ptr<Window> win;
    std::shared_ptr<Protection> prot;
    base::TimerPtr timer;
    base::OnDoneGuard watch;
    {
      std::lock_guard lock(e->mu);
      if (e->finished) return;
      e->closing = e->finished = true;
      win = std::move(e->win);
      prot = std::move(e->prot);
      timer = std::move(e->timer);
      watch = std::move(e->watch);
    }
    if (e->cancel) e->cancel();
    if (timer) timer->Stop();
    watch.Stop();
    if (win) win->Close();
    if (prot) prot->Close();
    e->q.stop();
  }
};

base::Result<std::unique_ptr<Prompter>> Prompter::New(Config cfg) {
  if (cfg.Windows == nullptr) return base::Fail(ErrNoWindows);
  if (cfg.Shield == nullptr) return base::Fail(ErrNoShield);
  if (!cfg.Exclude) cfg.Exclude = [](Handle h) { return guard::ExcludeFromCapture(h); };
  if (cfg.Clock == nullptr) cfg.Clock = &base::SystemClock();
  if (cfg.OpenDeadline <= base::Duration::zero()) cfg.OpenDeadline = kDefaultOpenDeadline;
  if (cfg.HandleWait <= base::Duration::zero()) cfg.HandleWait = kDefaultHandleWait;
  auto s = std::make_shared<PrompterState>();
  s->cfg = std::move(cfg);
  return std::make_unique<Prompter>(std::move(s));
}

Prompter::Prompter(std::shared_ptr<PrompterState> s) : s_(std::move(s)) {}

Prompter::~Prompter() {
  std::map<consent::PromptID, livePtr, std::less<>> all;
  {
    std::lock_guard lock(s_->mu);
    all.swap(s_->prompts);
  }
  for (auto& [id, e] : all) s_->discard(e);
  base::IgnoreError(s_->tasks->Wait(), "queue tasks return no errors");
}

base::Error Prompter::Bind(std::shared_ptr<Engine> engine) {
  if (!engine) return ErrNilEngine;
  std::lock_guard lock(s_->mu);
  if (s_->engine) return ErrAlreadyBound;
  s_->engine = std::move(engine);
  return {};
}

base::Error Prompter::Open(const consent::Prompt& p) {
  if (p.ID.empty()) return ErrNoID;
  if (!s_->bound()) return ErrNotBound;
  auto e = std::make_shared<live>();
  e->id = p.ID;
  e->view = p;
  std::tie(e->ctx, e->cancel) = base::WithCancel(base::Context::Background());
  s_->tasks->Go([e, s = s_.get()](const base::Context&) {
    e->q.run(s->cfg.Log);
    return base::Error();
  });
  {
    std::lock_guard lock(s_->mu);
    if (s_->prompts.contains(p.ID)) {
      e->q.stop();
      return ErrDuplicate;
    }
    s_->prompts.emplace(p.ID, e);
  }
  if (auto err = s_->show(e)) {
    {
      std::lock_guard lock(s_->mu);
      if (auto it = s_->prompts.find(p.ID); it != s_->prompts.end() && it->second == e)
        s_->prompts.erase(it);
    }
    s_->discard(e);
    // The engine denies a prompt that could not be shown without saying why.
    s_->cfg.Log.Warn("consentwin: prompt not shown", {{"prompt", p.ID}, {"err", err}});
    return base::Errorf("consentwin: open prompt: %w", err);
  }
  return {};
}

void Prompter::Close(const consent::PromptID& id) {
  livePtr e;
  {
    std::lock_guard lock(s_->mu);
    auto it = s_->prompts.find(id);
    if (it == s_->prompts.end()) return;
    e = std::move(it->second);
    s_->prompts.erase(it);
  }
  s_->discard(e);
}

base::Result<PromptView> Prompter::GetPrompt(const consent::PromptID& id) {
  auto e = s_->lookup(id);
  if (!e) return base::Fail(ErrNoPrompt);
  bool secure = false;
  if (s_->cfg.SecureInput) secure = s_->asked(s_->cfg.SecureInput);
  std::lock_guard lock(e->mu);
  if (e->closing || e->finished) return base::Fail(ErrNoPrompt);
  e->attached = true;
  return internal::BuildView(e->view, secure, static_cast<bool>(s_->cfg.OnBlock));
}

base::Error Prompter::Answer(const consent::PromptID& id, std::string_view decision,
                             std::string_view scope_choice) {
  const std::string_view raw = trimSpace(scope_choice);
  if (decision == "deny_block") {
    if (!noChoice(raw))
      return base::Errorf("consentwin: answer: %w: deny_block takes no scope choice",
                          consent::ErrBadPromptReply);
    if (!s_->cfg.OnBlock)
      return base::Errorf("consentwin: answer: %w: no block list", consent::ErrBadPromptReply);
    auto e = s_->lookup(id);
    if (!e) return ErrNoPrompt;
    if (e->view.Kind != consent::PromptSession || e->view.Peer.PeerID.empty())
      return base::Errorf("consentwin: answer: %w: only a connection request can be blocked",
                          consent::ErrBadPromptReply);
    auto engine = s_->bound();
    if (!engine) return ErrNotBound;
    if (auto err = engine->Reply(consent::PromptReply{id, consent::Decision("deny"), std::nullopt}))
      return base::Errorf("consentwin: answer: %w", err);
    if (auto err = base::CatchPanicVoid([&] { s_->cfg.OnBlock(e->view.Peer.PeerID); }))
      s_->cfg.Log.Error("consentwin: callback panicked", {{"panic", err}});
    return {};
  }

  base::JSONWriter w;
  w.BeginObject();
  w.Key("prompt_id").String(id);
  w.Key("decision").String(decision);
  if (!noChoice(raw)) {
    // Only well-formed JSON may be spliced into the reply.
    if (auto v = base::ParseJSON(raw); !v)
      return base::Errorf("consentwin: answer: %w: %w", consent::ErrBadPromptReply, v.error());
    w.Key("scope_choice").Raw(raw);
  }
  w.EndObject();
  auto reply = consent::ParsePromptReply(w.str());
  if (!reply) return base::Errorf("consentwin: answer: %w", reply.error());
  auto engine = s_->bound();
  if (!engine) return ErrNotBound;
  if (auto err = engine->Reply(*reply)) return base::Errorf("consentwin: answer: %w", err);
  return {};
}

}  // namespace kestrova::consentwin
