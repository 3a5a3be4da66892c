#include "platform/webview/core.h"

#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "platform/webview/message.h"

namespace kestrova::webview {

Core::Core(std::unique_ptr<PageStore> store, const base::Context& ctx)
    : store_(std::move(store)), bindings_(ctx) {
  auto svc = std::make_shared<Service>();
  svc->name = "storage";
  svc->ordered = true;
  storage_service_ = std::move(svc);
  if (store_) {
    store_sub_ = store_->Subscribe([this](const StorageChange& c) { OnStorageChange(c); });
  }
}

Core::~Core() {
  if (store_) store_->Unsubscribe(store_sub_);
  Close();
}

void Core::Close() { bindings_.Close(); }

void Core::AddWindow(uint64_t id, std::weak_ptr<Window> window) {
  std::lock_guard lock(mu_);
  windows_[id] = std::move(window);
}

void Core::RemoveWindow(uint64_t id) {
  std::lock_guard lock(mu_);
  windows_.erase(id);
}

std::vector<std::string> Core::WindowNames() {
  std::vector<std::shared_ptr<Window>> open;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, w] : windows_) {
      if (auto s = w.lock()) open.push_back(std::move(s));
    }
  }
  std::vector<std::string> names;
  for (const auto& w : open) names.push_back(w->Name());
  return names;
}

void Core::Emit(std::string_view event, std::string_view payload_json) {
  std::vector<std::shared_ptr<Window>> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, w] : windows_) {
      if (auto s = w.lock()) targets.push_back(std::move(s));
    }
  }
  for (const auto& w : targets) w->Emit(event, payload_json);
}

void Core::OnStorageChange(const StorageChange& change) {
  base::JSONWriter w;
  w.BeginObject().Key("key");
  if (change.key) {
    w.String(*change.key);
  } else {
    w.Null();
  }
  w.Key("value");
  if (change.value) {
    w.String(*change.value);
  } else {
    w.Null();
  }
  w.EndObject();
  std::string others = w.Take();
  // The page that made the change learns its place among the others' changes from this echo,
  // so its copy of the store ends as the store does however windows' writes interleave.
  std::string own = others.substr(0, others.size() - 1) + R"(,"own":true})";
  std::vector<std::pair<std::shared_ptr<Window>, bool>> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, win] : windows_) {
      if (auto s = win.lock())
        targets.emplace_back(std::move(s), std::to_string(id) == change.source);
    }
  }
  for (const auto& [t, is_source] : targets) t->Emit(kStorageEvent, is_source ? own : others);
}

void Core::Handle(uint64_t id, const std::string& name, std::string_view json,
                  std::function<void(std::string reply)> reply,
                  const std::function<void(WindowOp)>& window_op) {
  auto msg = ParseMessage(json);
  if (!msg) {
    reply(ReplyErrorText(msg.error().Text()));
    return;
  }
  if (msg->kind == MessageKind::kCall) {
    bindings_.Invoke(id, name, std::move(msg->name), std::move(msg->args), std::move(reply));
    return;
  }
  if (msg->kind == MessageKind::kDrag || msg->kind == MessageKind::kWindow) {
    if (window_op) window_op(msg->op);
    reply(ReplyOK("null"));
    return;
  }
  if (!store_) {
    reply(ReplyErrorText("webview: no page storage"));
    return;
  }
  PageStore* store = store_.get();
  Method op = [store, source = std::to_string(id), m = std::move(*msg)](
                  const CallContext&, std::string_view) -> base::Result<std::string> {
    base::Error err;
    switch (m.kind) {
      case MessageKind::kStorageSnapshot:
        return store->SnapshotJSON();
      case MessageKind::kStorageSet:
        err = store->Set(source, m.key, m.value);
        break;
      case MessageKind::kStorageRemove:
        err = store->Remove(source, m.key);
        break;
      case MessageKind::kStorageClear:
        err = store->Clear(source);
        break;
      default:
        err = ErrBadMessage;
    }
    if (err) return base::Fail(err);
    return "null";
  };
  bindings_.InvokeMethod(id, name, storage_service_, std::move(op), "[]", std::move(reply));
}

}  // namespace kestrova::webview
