// A scriptable authorization authority served on a D-Bus bus, for tests of the user check over
// the real D-Bus client: it lists the actions it is told to know and answers checks as
// scripted, or holds a check open until the client withdraws it.
//
//   auto srv = FakeAuthorityServer::Start(getenv("DBUS_SESSION_BUS_ADDRESS"));
//   auto authority = BusAuthority(address, (*srv)->BusName());
//
// Threads: the server answers on a thread of its own; every method may be called from any
// thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "base/time.h"

namespace kestrova::polkit {

class FakeAuthorityServer {
 public:
  enum class Answer {
    kAuthorized,
    kDenied,  // not authorized, e.g. a dismissed prompt
    kError,   // the authority fails the call
    kHold,    // no answer until CancelCheckAuthorization names the check
  };

  // One CheckAuthorization as received.
  struct Check {
    std::string subject_kind;
    uint32_t pid = 0;
    uint64_t start_time = 0;
    std::string action;
    uint32_t flags = 0;
    std::string cancellation_id;
  };

  static base::Result<std::unique_ptr<FakeAuthorityServer>> Start(std::string_view address);
  ~FakeAuthorityServer();
  FakeAuthorityServer(const FakeAuthorityServer&) = delete;
  FakeAuthorityServer& operator=(const FakeAuthorityServer&) = delete;

  // The server's unique name on the bus.
  std::string BusName() const;
  void SetActions(std::vector<std::string> actions);
  void SetAnswer(Answer a);
  std::vector<Check> Checks() const;
  // Cancellation ids received by CancelCheckAuthorization.
  std::vector<std::string> Cancels() const;
  // Waits (real time, at most timeout) until n checks have arrived.
  bool WaitForChecks(size_t n, base::Duration timeout = base::seconds(10)) const;

  struct Impl;

 private:
  explicit FakeAuthorityServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::polkit
