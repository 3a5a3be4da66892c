#include "platform/webview/bindings.h"

#include <exception>

#include "base/format.h"
#include "platform/webview/message.h"

namespace kestrova::webview {

Bindings::Bindings(const base::Context& parent) : tasks_(parent) {}

Bindings::~Bindings() { Close(); }

base::Error Bindings::Bind(Service service) {
  auto shared = std::make_shared<const Service>(std::move(service));
  std::string prefix = std::string(kModulePath) + shared->name + ".";
  std::map<std::string, Entry, std::less<>> add;
  for (const auto& [method, fn] : shared->methods) {
    std::string full = prefix + method;
    bool bad = shared->name.empty() || method.empty() || !fn || full.size() > kMaxNameBytes;
    for (unsigned char c : full) bad = bad || c < 0x20 || c == 0x7f;
    if (bad) return base::Errorf("bind %q: %w", full, ErrBadName);
    if (!add.emplace(full, Entry{shared, fn}).second) {
      return base::Errorf("bind %q twice: %w", full, ErrBadName);
    }
  }
  std::lock_guard lock(mu_);
  for (const auto& [full, entry] : add) {
    if (methods_.contains(full)) return base::Errorf("bind %q twice: %w", full, ErrBadName);
  }
  for (auto& [full, entry] : add) methods_.emplace(full, std::move(entry));
  return {};
}

size_t Bindings::size() const {
  std::lock_guard lock(mu_);
  return methods_.size();
}

void Bindings::Run(const base::Context& ctx, Pending& call) {
  base::Result<std::string> result = std::unexpected(base::Error());
  try {
    result = call.entry.method(CallContext{ctx, call.window}, call.args);
  } catch (const std::exception& e) {
    result = std::unexpected(base::Errorf("panic in bound method: %s", e.what()));
  } catch (...) {
    result = std::unexpected(base::Errorf("panic in bound method"));
  }
  std::string reply;
  if (result) {
    reply = ReplyOK(*result);
  } else if (call.entry.service->marshal_error) {
    std::string json;
    try {
      json = call.entry.service->marshal_error(result.error());
    } catch (...) {
      json.clear();
    }
    reply = json.empty() ? ReplyErrorText(result.error().Text()) : ReplyErrorJSON(json);
  } else {
    reply = ReplyErrorText(result.error() ? result.error().Text() : "error");
  }
  try {
    call.reply(std::move(reply));
  } catch (...) {
    // The reply goes back to a page that may be gone; nothing else can be told.
  }
}

void Bindings::Invoke(uint64_t window_id, std::string window, std::string name, std::string args,
                      ReplyFn reply) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    reply(ReplyErrorText(ErrClosed.Text()));
    return;
  }
  auto it = methods_.find(name);
  if (it == methods_.end()) {
    lock.unlock();
    reply(ReplyErrorText(base::Errorf("%s: %w", name, ErrNoSuchMethod).Text()));
    return;
  }
  Entry entry = it->second;
  lock.unlock();
  InvokeMethod(window_id, std::move(window), std::move(entry.service), std::move(entry.method),
               std::move(args), std::move(reply));
}

void Bindings::InvokeMethod(uint64_t window_id, std::string window,
                            std::shared_ptr<const Service> service, Method method, std::string args,
                            ReplyFn reply) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    reply(ReplyErrorText(ErrClosed.Text()));
    return;
  }
  Pending call{Entry{std::move(service), std::move(method)}, window_id, std::move(window),
               std::move(args), std::move(reply)};
  if (!call.entry.service->ordered) {
    lock.unlock();
    tasks_.Go([call = std::move(call)](const base::Context& ctx) mutable {
      Run(ctx, call);
      return base::Error();
    });
    return;
  }
  std::pair<const Service*, uint64_t> key{call.entry.service.get(), window_id};
  Queue& q = queues_[key];
  q.calls.push_back(std::move(call));
  if (q.running) return;
  q.running = true;
  lock.unlock();
  tasks_.Go([this, key](const base::Context&) {
    Drain(key);
    return base::Error();
  });
}

void Bindings::Drain(std::pair<const Service*, uint64_t> queue_key) {
  for (;;) {
    Pending call;
    {
      std::lock_guard lock(mu_);
      auto it = queues_.find(queue_key);
      if (it->second.calls.empty()) {
        queues_.erase(it);
        return;
      }
      call = std::move(it->second.calls.front());
      it->second.calls.pop_front();
    }
    Run(tasks_.ctx(), call);
  }
}

void Bindings::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  tasks_.Cancel();
  base::IgnoreError(tasks_.Wait(), "call tasks never fail; their errors go to the pages");
}

}  // namespace kestrova::webview
