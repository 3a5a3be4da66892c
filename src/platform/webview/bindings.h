// The table of bound services and the workers that run page calls.
//
// Each call runs on a worker thread of its own, so a method that blocks for minutes holds up
// nobody else's calls. For a service bound as ordered, the calls of one window form a queue
// drained by one worker in arrival order; other windows and other services are not held up.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/task.h"
#include "platform/webview/webview.h"

namespace kestrova::webview {

class Bindings {
 public:
  // Receives the whole reply (message.h) of one call, on a worker thread.
  using ReplyFn = std::function<void(std::string reply)>;

  explicit Bindings(const base::Context& parent = base::Context::Background());
  // Cancels the call context and waits for running calls.
  ~Bindings();
  Bindings(const Bindings&) = delete;
  Bindings& operator=(const Bindings&) = delete;

  // Fails with ErrBadName for an empty or repeated full method name or a name with control
  // characters.
  base::Error Bind(Service service);

  // Starts the call of the full method name for the window's page. Unknown names answer with
  // an error reply at once (on this thread). After Close every call answers ErrClosed.
  // window_id tells windows apart (names may repeat); window is the name calls see.
  void Invoke(uint64_t window_id, std::string window, std::string name, std::string args,
              ReplyFn reply);

  // Runs method as a call of service without a name lookup (for the shell's own requests,
  // which pages cannot reach by name); ordering follows service->ordered.
  void InvokeMethod(uint64_t window_id, std::string window, std::shared_ptr<const Service> service,
                    Method method, std::string args, ReplyFn reply);

  // Ends the call context (calls see it done) and waits for every running call.
  void Close();

  size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<const Service> service;
    Method method;
  };
  struct Pending {
    Entry entry;
    uint64_t window_id = 0;
    std::string window;
    std::string args;
    ReplyFn reply;
  };
  struct Queue {
    std::deque<Pending> calls;
    bool running = false;
  };

  static void Run(const base::Context& ctx, Pending& call);
  void Drain(std::pair<const Service*, uint64_t> queue_key);

  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> methods_;
  std::map<std::pair<const Service*, uint64_t>, Queue> queues_;
  bool closed_ = false;
  base::TaskGroup tasks_;
};

}  // namespace kestrova::webview
