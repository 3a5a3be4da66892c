// Host access on a display that admits only the holders of its cookie (a server started with
// -auth): letting every local process of one named account connect without the cookie, as the
// server-interpreted address "localuser" ("si:localuser:<account>"). The server tells a
// connecting client's account from the local socket's peer credentials, so the grant reaches
// no remote client and no other account.
//
// A grant lasts until it is taken back or the server resets; a server started without
// -noreset resets whenever its last client leaves, and the grant goes with it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrova::x11 {

// How to reach a display as its owner: the display's name (":N" or ":N.S"; empty: DISPLAY) and
// the authority file holding its cookie (empty: the caller's own, from XAUTHORITY).
struct DisplayAuth {
  std::string display;
  std::filesystem::path authFile;
};

// Admits the local processes of account to the display. The caller must be allowed to change
// the display's access list (a local client that holds the cookie). Repeating a grant is
// harmless. Errors: "x11: read %s: %w" (the authority file), "x11: no cookie for display %q in
// %s", "x11: cannot open display %q: %s", "x11: allow %q on display %q: %s" (the server refused:
// for example an account it does not know), and "x11: %q is not an account name".
base::Error AllowLocalUser(const DisplayAuth& d, std::string_view account);

// Takes the grant back; taking back what was never granted is harmless. Errors as for
// AllowLocalUser, with "x11: deny %q on display %q: %s".
base::Error DenyLocalUser(const DisplayAuth& d, std::string_view account);

// The accounts the display admits by name, in the server's order.
base::Result<std::vector<std::string>> LocalUsers(const DisplayAuth& d);

}  // namespace kestrova::x11
