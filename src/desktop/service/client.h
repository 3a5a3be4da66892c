// The desktop program's end of the service pipe: the app side of the handshake, the app's
// messages, and everything the service sends, read on a task of the client's own. The client
// keeps the secure-desktop state of the program's current request and assembles the pictures
// the helper streams into one BGRA picture with a list of changed rectangles; the secure
// capturer and injector are thin views on it.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "desktop/service/protocol.h"

namespace kestrova::service {

// The client has ended: closed by the program, or the pipe failed or broke the protocol.
inline const base::Error ErrClosed = base::Error::New("service: connection closed");
// Ctrl+Alt+Del is asked for only during an episode, on the secure desktop, once the owner
// typed the code.
inline const base::Error ErrSASNotAllowed =
    base::Error::New("service: Ctrl+Alt+Del only on the secure desktop after the owner's code");

// This system has no Ctrl+Alt+Del the service could send (winsec::SASSupported).
inline const base::Error ErrSASUnsupported =
    base::Error::New("service: this system has no Ctrl+Alt+Del a service can send");

class Client;
namespace internal {
class ClientCore;
ClientCore& CoreOf(Client& c);
}  // namespace internal

// One connection to the service, from the handshake until it ends (closed by the program, a
// read or write failure, or a bad message from the service). An ended client stays ended:
// sends fail with ErrClosed, the state reads inactive and Done has ended.
//
// Whatever the service sends is applied in order by the client's read task; the emergency
// and approval callbacks run on that task, outside the client's locks, with exceptions
// caught. They must return quickly (post, never wait), and must not destroy the client.
class Client {
 public:
  explicit Client(std::unique_ptr<internal::ClientCore> core);
  // Closes the client and waits for its read task.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The language of the helper's texts for the next Arm; anything but English or Russian is
  // stored as English.
  void SetLang(Lang lang);
  // Called for every Emergency the service relays (the owner pressed the emergency hotkey on
  // the secure desktop). Replaces the previous callback; an empty one removes it.
  void SetOnEmergency(std::function<void()> fn);
  // Called with the owner's answer for the current request (answers about other requests are
  // ignored). Replaces the previous callback; an empty one removes it.
  void SetOnApproval(std::function<void(ApprovalState)> fn);

  // Ends when the client has ended.
  const base::Context& Done() const;
  // Ends the client with ErrClosed and closes the pipe. Any number of calls.
  void Close();

  // Asks the service for Ctrl+Alt+Del. Only during an episode, while the helper runs on the
  // secure desktop for the current request and the owner has approved it; otherwise
  // ErrSASNotAllowed and nothing is sent. Where the system has no Ctrl+Alt+Del a service can
  // send, an allowed request answers ErrSASUnsupported and nothing is sent either. The service
  // applies its own rule and does not answer. Send errors: ErrClosed, "service pipe: %w".
  base::Error SAS();

 private:
  friend internal::ClientCore& internal::CoreOf(Client& c);
  std::unique_ptr<internal::ClientCore> core_;
};

// Performs the app's side of the handshake on conn (the app speaks first) and starts the read
// task. The handshake gets at most 5 s on clock; when that limit passes or ctx ends first the
// pipe is closed. Fails with "service handshake: %w", wrapping the handshake's error, or the
// context's error (base::DeadlineExceeded after the limit) whenever the limit or ctx cut the
// handshake short; conn is closed then. log receives the client's warnings.
base::Result<std::unique_ptr<Client>> NewClient(const base::Context& ctx,
                                                std::unique_ptr<Pipe> conn,
                                                base::Logger log = base::Logger(),
                                                base::Clock& clock = base::SystemClock());

}  // namespace kestrova::service
