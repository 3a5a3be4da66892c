// How risky a file that a viewer sends to this computer is, judged by its name (every
// extension that could reach the system, stream names included) and by the signature of its
// first 64 KiB. Content can only raise the verdict: when it is executable, or when it
// contradicts the name's extension (an executable named like a picture).
//
// Pure functions over two constant tables; safe on any task at any time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestrova::danger {

// Ordered from harmless to dangerous; a larger value is worse.
struct Class {
  uint8_t value = 0;
  // "other", "archive", "macro", "executable"; "unknown" for any other value.
  std::string String() const;
  friend bool operator==(Class, Class) = default;
  friend bool operator<(Class a, Class b) { return a.value < b.value; }
};
inline constexpr Class ClassOther{0};
inline constexpr Class ClassArchive{1};
inline constexpr Class ClassMacro{2};
inline constexpr Class ClassExecutable{3};

// What the content sniffer recognised.
enum Kind : uint8_t {
  KindUnknown = 0,
  KindPE = 1,            // DOS or Windows executable
  KindELF = 2,           // ELF object or executable
  KindMachO = 3,         // Mach-O, thin or universal
  KindScript = 4,        // "#!" and an absolute interpreter path
  KindLinuxPackage = 5,  // RPM or Debian package
  KindZip = 6,           // zip without a VBA project
  KindZipMacro = 7,      // zip holding vbaProject.bin
  KindOLE = 8,           // OLE compound file
  Kind7z = 9,
  KindRAR = 10,
  KindDiscImage = 11,  // ISO 9660 or UDF
  KindVHD = 12,
  KindVHDX = 13,
};
using Signature = Kind;

// The class the content alone implies.
Class ClassOf(Kind k);
// The name of a kind ("KindPE"...), for messages and tests.
std::string_view KindName(Kind k);

struct Assessment {
  danger::Class NameClass;               // by the name alone
  danger::Kind Signature = KindUnknown;  // the sniffed kind
  bool Mismatch = false;                 // the content does not fit the extension
  danger::Class Class;                   // the verdict
};

inline constexpr size_t kSniffBytes = 65536;

// The worst class over the name's segments (the last path element split at ':' and NUL).
Class ClassifyName(std::string_view name);
// The kind of the first 64 KiB of content (more is ignored).
Kind Sniff(std::span<const uint8_t> content);
// Whether content of kind k is unusual under the extension of the name's first segment.
bool Mismatch(std::string_view name, Kind k);
// The verdict on a name and the first bytes of its content.
Assessment Assess(std::string_view name, std::span<const uint8_t> content);
// Whether a file of this class may be opened from the transfer report (not executables).
bool Openable(Class c);

}  // namespace kestrova::danger
