// The part of the shell that does not depend on an engine: bound services, page messages,
// page events to one or every window, and the shared page storage with its notifications.
// Each backend owns one Core and feeds it its windows' messages.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "platform/webview/bindings.h"
#include "platform/webview/message.h"
#include "platform/webview/storage.h"
#include "platform/webview/webview.h"

namespace kestrova::webview {

class Core {
 public:
  // store may be null (no page storage: storage requests answer with an error).
  Core(std::unique_ptr<PageStore> store, const base::Context& ctx);
  ~Core();

  base::Error Bind(Service service) { return bindings_.Bind(std::move(service)); }

  // A window to which Emit and storage notifications go, under its unique id.
  void AddWindow(uint64_t id, std::weak_ptr<Window> window);
  void RemoveWindow(uint64_t id);
  // The names of the windows that are open now, in no particular order.
  std::vector<std::string> WindowNames();
  void Emit(std::string_view event, std::string_view payload_json);

  // One message from the page of window id (named name). reply is called exactly once, maybe
  // on another thread. window_op is called for what the page asks of its own window (a move,
  // a title bar button); absent, such requests do nothing.
  void Handle(uint64_t id, const std::string& name, std::string_view json,
              std::function<void(std::string reply)> reply,
              const std::function<void(WindowOp)>& window_op);

  // Ends every call context, waits for running calls; later messages are refused.
  void Close();

  PageStore* store() { return store_.get(); }

 private:
  void OnStorageChange(const StorageChange& change);

  std::unique_ptr<PageStore> store_;
  int store_sub_ = 0;
  // Storage requests run off the UI thread (a write flushes to disk), one window's in order.
  std::shared_ptr<const Service> storage_service_;
  Bindings bindings_;
  std::mutex mu_;
  std::map<uint64_t, std::weak_ptr<Window>> windows_;
};

}  // namespace kestrova::webview
