// Whether the firewall lets inbound UDP reach this program on the networks the computer is on
// now: a snapshot of the firewall's rules for the executable, its profiles and the categories
// of the active networks, turned into a verdict with a reason and, when blocked, a command an
// administrator can run.
//
// On Linux the firewall's rules name ports, not programs, and the nftables and iptables
// rulesets can be read only with CAP_NET_ADMIN, so they are never read. Check fills the
// snapshot from what an unprivileged process can read instead (see Check), and no command is
// offered there: the program's UDP ports are ephemeral, so no rule can name them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/netinfo/netinfo.h"

namespace kestrova::netdiag {

// Every ParseSnapshot failure wraps this.
inline const base::Error ErrSnapshot = base::Error::New("netdiag: firewall snapshot");

// One firewall rule that names the executable.
struct Rule {
  int64_t Enabled = 0;    // 1 enabled, 2 disabled
  int64_t Direction = 0;  // 1 inbound, 2 outbound
  int64_t Action = 0;     // 2 allow, 4 block, 0 not configured
  int64_t Profile = 0;    // bits: 1 domain, 2 private, 4 public; 0 any profile
  std::string Protocol;   // "UDP", "TCP", "Any", a number...

  bool coversUDP() const;
  // Whether the rule applies to the profile with this bit.
  bool appliesTo(int64_t profile_bit) const;
};

struct Profile {
  std::string Name;            // "Domain", "Private" or "Public"
  int64_t Enabled = 0;         // 1 on
  int64_t DefaultInbound = 0;  // 2 allow; 0 and 4 do not allow
};

struct Snapshot {
  std::vector<Rule> Rules;
  std::vector<Profile> Profiles;
  // Per active network: 0 public, 1 private, 2 domain-authenticated.
  std::vector<int64_t> Active;
};

using State = std::string;
inline constexpr std::string_view kStateOK = "ok";
inline constexpr std::string_view kStateBlocked = "blocked";
inline constexpr std::string_view kStatePublic = "public";
inline constexpr std::string_view kStateUnknown = "unknown";

inline constexpr std::string_view kReasonAllowed = "allowed";
inline constexpr std::string_view kReasonFirewallOff = "firewall_off";
inline constexpr std::string_view kReasonBlockRule = "block_rule";
inline constexpr std::string_view kReasonNoAllowRule = "no_allow_rule";
inline constexpr std::string_view kReasonPublicNetwork = "public_network";
inline constexpr std::string_view kReasonNoActiveNetwork = "no_active_network";
inline constexpr std::string_view kReasonQueryFailed = "query_failed";
inline constexpr std::string_view kReasonQueryUnreadable = "query_unreadable";

struct Result {
  State state;
  std::string reason;
  std::string command;  // empty unless a command is suggested

  bool operator==(const Result&) const = default;
  // {"state":..,"reason":..,"command":..}
  std::string ToJSON() const;
};

// The profile bit of a profile name ("Domain" 1, "Private" 2, "Public" 4); 0 for others.
int64_t ProfileBit(std::string_view name);

// Decodes the snapshot object {"Rules":[..],"Profiles":[..],"Active":[..]}; unknown members
// are ignored, a missing or null list is empty. Failures read "netdiag: firewall snapshot: %w".
base::Result<Snapshot> ParseSnapshot(std::string_view bytes);

// The state and reason for a snapshot.
std::pair<State, std::string> Decide(const Snapshot& s);

// Decide, with the command that adds an allow rule for exe when the state is "blocked" and
// the path can be quoted safely.
Result Verdict(const Snapshot& s, std::string_view exe);

// Whether path can stand inside single quotes of a command without breaking out: 1 to 1024
// bytes, valid UTF-8, only letters, decimal digits and " _.-:\()".
bool safeCommandPath(std::string_view path);

// The diagnosis for the executable at exe, bounded to 20 seconds from ctx's own limit:
//   - active networks from sources.ActiveInterfaces; none gives "no_active_network";
//   - firewalld, when it answers: one profile per zone of the active interfaces (an interface
//     in no zone is in the default zone). The zones "public", "external", "dmz", "block" and
//     "drop" are public networks, every other zone a private one; a zone allows inbound
//     traffic by default only when its target is "ACCEPT";
//   - otherwise ufw's world-readable configuration, when ufw is enabled: input policy
//     "ACCEPT" allows; any other policy gives "unknown"/"query_failed" (its rules are
//     readable only by root);
//   - otherwise, or when a query fails or outlives the deadline, "unknown"/"query_failed".
// exe is accepted for the other platforms' sake; no rule names programs here, so the command
// is always empty.
Result Check(const base::Context& ctx, std::string_view exe, netinfo::Sources& sources,
             base::Clock& clock = base::SystemClock());
// The same with this system's sources.
Result Check(const base::Context& ctx, std::string_view exe);

namespace internal {
// The values of a shell-style "KEY=value" file (ufw's configuration): comments and blank
// lines skipped, one pair of surrounding single or double quotes removed, the last
// assignment of a key wins. Returns the value of key, or empty.
std::string ShellVar(std::string_view file, std::string_view key);
// Whether a firewalld zone counts as a public network.
bool PublicZone(std::string_view zone);
}  // namespace internal

}  // namespace kestrova::netdiag
