// The operating system's authorization authority (polkit) over D-Bus: whether it knows an
// action of the program, and whether this process may perform it, letting the authority ask
// the user through the desktop's authentication agent. The authority shows the action's own
// text from its policy file; a caller cannot set what the prompt says.
//
// Every call opens what it needs and releases it before it returns; calls are independent and
// may run on several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kestrova::polkit {

// No bus, or no authority on it.
inline const base::Error ErrUnavailable = base::Error::New("polkit: no authority is available");

inline constexpr std::string_view kSystemAuthority = "org.freedesktop.PolicyKit1";

class Authority {
 public:
  virtual ~Authority() = default;
  // Whether the authority lists action_id among its actions. ErrUnavailable (wrapped) when
  // there is no bus or no authority.
  virtual base::Result<bool> KnowsAction(const base::Context& ctx, std::string_view action_id) = 0;
  // Whether this process is authorized for action_id, the authority asking the user when the
  // action's policy says so. Blocks until the answer. When ctx ends first the check is
  // withdrawn (the authority closes its prompt) and ctx's error is returned.
  virtual base::Result<bool> CheckAuthorization(const base::Context& ctx,
                                                std::string_view action_id) = 0;
};

// The authority on the system bus.
std::shared_ptr<Authority> SystemAuthority();
// The authority served by destination (a well-known or unique name) on the bus at address;
// for tests on a private bus.
std::shared_ptr<Authority> BusAuthority(std::string address, std::string destination);

}  // namespace kestrova::polkit
