// Address and description helpers shared by the stack's callers and backends.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::webrtc {

// The 16 bytes of a literal IPv4 ("127.0.0.1", as an IPv4-mapped address) or IPv6 ("::1",
// no brackets, no zone) address; nullopt for anything else.
std::optional<std::array<uint8_t, 16>> ParseIP(std::string_view text);

// Whether text is a literal loopback address: 127.0.0.0/8 (also IPv4-mapped) or ::1.
bool IsLoopbackIP(std::string_view text);

// The connection address of a remote ICE candidate line ("candidate:<foundation> <component>
// <transport> <priority> <address> <port> typ <type> ..."), with or without a leading "a=";
// nullopt when the line is not shaped like that or its port is not a number of 0..65535.
std::optional<std::string> CandidateAddress(std::string_view line);

// Whether the network interface of that name exists and carries the loopback flag; a failed
// lookup gives false.
bool IsLoopbackInterface(std::string_view name);

// An answer whose every accepted media section carries the offer's "a=extmap:<id> <uri>" line
// of the section at the same place, where the offer's section has one and the answer's lacks
// it; the answer unchanged otherwise. A section is accepted when its m-line's port is not 0.
// For a stack that receives an extension it never puts into answers of its own.
std::string KeepExtension(std::string_view offer, std::string_view answer, std::string_view uri);

}  // namespace kestrova::webrtc
