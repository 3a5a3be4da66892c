#include "platform/webview/core.h"

#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "platform/webview/message.h"

namespace kestrova::webview {

Core::Core(std::unique_ptr<PageStore> store, const base::Context& ctx)
    : store_(std::move(store)), bindings_(ctx) {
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
  std::string payload = w.Take();
  std::vector<std::shared_ptr<Window>> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, win] : windows_) {
      // Like a browser's storage event: every page but the one that made the change.
      if (std::to_string(id) == change.source) continue;
      if (auto s = win.lock()) targets.push_back(std::move(s));
    }
  }
  for (const auto& t : targets) t->Emit(kStorageEvent, payload);
}

void Core::Handle(uint64_t id, const std::string& name, std::string_view json,
                  std::function<void(std::string reply)> reply, const std::function<void()>& drag) {
  auto msg = ParseMessage(json);
  if (!msg) {
    reply(ReplyErrorText(msg.error().Text()));
    return;
  }
  const std::string source = std::to_string(id);
  auto storage_reply = [&](base::Error err) {
    reply(err ? ReplyErrorText(err.Text()) : ReplyOK("null"));
  };
  if (msg->kind != MessageKind::kCall && msg->kind != MessageKind::kDrag && !store_) {
    reply(ReplyErrorText("webview: no page storage"));
    return;
  }
  switch (msg->kind) {
    case MessageKind::kCall:
      bindings_.Invoke(id, name, std::move(msg->name), std::move(msg->args), std::move(reply));
      return;
    case MessageKind::kDrag:
      if (drag) drag();
      reply(ReplyOK("null"));
      return;
    case MessageKind::kStorageSnapshot:
      reply(ReplyOK(store_->SnapshotJSON()));
      return;
    case MessageKind::kStorageSet:
      storage_reply(store_->Set(source, msg->key, msg->value));
      return;
    case MessageKind::kStorageRemove:
      storage_reply(store_->Remove(source, msg->key));
      return;
    case MessageKind::kStorageClear:
      storage_reply(store_->Clear(source));
      return;
  }
  reply(ReplyErrorText(ErrBadMessage.Text()));
}

}  // namespace kestrova::webview
