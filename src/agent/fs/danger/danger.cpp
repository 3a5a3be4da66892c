#include "agent/fs/danger/danger.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestrova::danger {

namespace {

using Bytes = std::span<const uint8_t>;

struct Tables {
  std::unordered_map<std::string, Class> byExt;
  std::array<std::unordered_set<std::string>, 14> expected;
};

const Tables& tables() {
  static const Tables t = [] {
    Tables t;
    for (const char* e : {".zip", ".rar", ".7z", ".iso", ".img", ".vhd", ".vhdx"}) {
      t.byExt[e] = ClassArchive;
    }
    for (const char* e : {".docm", ".xlsm", ".pptm", ".dotm"}) t.byExt[e] = ClassMacro;
    for (const char* e :
         {".exe", ".msi", ".msix", ".bat",     ".cmd", ".com", ".scr",      ".pif", ".ps1", ".vbs",
          ".vbe", ".js",  ".jse",  ".wsf",     ".wsh", ".hta", ".cpl",      ".lnk", ".reg", ".jar",
          ".app", ".pkg", ".dmg",  ".command", ".sh",  ".run", ".appimage", ".deb", ".rpm"}) {
      t.byExt[e] = ClassExecutable;
    }
    auto set = [&](Kind k, std::initializer_list<const char*> exts) {
      for (const char* e : exts) t.expected[k].insert(e);
    };
    set(KindPE, {".exe", ".scr", ".com", ".pif", ".cpl", ".dll", ".sys", ".ocx", ".drv", ".efi",
                 ".ax", ".mui"});
    set(KindELF, {"", ".so", ".o", ".ko", ".elf", ".bin", ".out", ".run", ".appimage", ".axf",
                  ".prx", ".a"});
    set(KindMachO,
        {"", ".dylib", ".bundle", ".o", ".kext", ".macho", ".bin", ".out", ".command", ".app"});
    set(KindScript, {"",     ".sh",  ".bash", ".zsh", ".ksh", ".csh", ".fish", ".command",
                     ".run", ".py",  ".pl",   ".rb",  ".php", ".js",  ".mjs",  ".lua",
                     ".tcl", ".awk", ".pm",   ".r",   ".ps1", ".bat", ".cmd",  ".service"});
    set(KindLinuxPackage, {".deb", ".udeb", ".rpm", ".srpm", ".ar", ".a"});
    set(KindZip,
        {".zip",   ".zipx", ".jar",  ".war",  ".ear",  ".apk",  ".aab",        ".xapk",
         ".apks",  ".ipa",  ".xpi",  ".crx",  ".docx", ".xlsx", ".pptx",       ".dotx",
         ".xltx",  ".potx", ".ppsx", ".sldx", ".docm", ".xlsm", ".pptm",       ".dotm",
         ".xlam",  ".ppam", ".xlsb", ".odt",  ".ods",  ".odp",  ".odg",        ".odf",
         ".ott",   ".ots",  ".otp",  ".epub", ".msix", ".appx", ".msixbundle", ".appxbundle",
         ".nupkg", ".whl",  ".vsix", ".kmz",  ".xps",  ".oxps", ".3mf",        ".cbz",
         ".app",   ".pkg"});
    set(KindZipMacro, {".docm", ".xlsm", ".pptm", ".dotm", ".xltm", ".potm", ".ppsm", ".sldm",
                       ".xlam", ".ppam", ".xlsb"});
    set(KindOLE, {".doc", ".dot", ".xls", ".xlt", ".xla", ".ppt", ".pot", ".pps", ".ppa", ".msi",
                  ".msp", ".mst", ".msg", ".pub", ".vsd", ".wiz", ".db"});
    set(Kind7z, {".7z"});
    set(KindRAR, {".rar", ".cbr", ".r00"});
    set(KindDiscImage, {".iso", ".img", ".udf", ".bin", ".cdr"});
    set(KindVHD, {".vhd", ".img"});
    set(KindVHDX, {".vhdx"});
    return t;
  }();
  return t;
}

std::vector<std::string_view> segments(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == ':' || name[i] == '\0') {
      if (i > start) out.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string extOf(std::string_view seg) {
  while (!seg.empty() && (seg.back() == '.' || seg.back() == ' ')) seg.remove_suffix(1);
  const size_t dot = seg.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(seg.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool startsWith(Bytes b, std::initializer_list<uint8_t> sig) {
  if (b.size() < sig.size()) return false;
  return std::equal(sig.begin(), sig.end(), b.begin());
}

bool startsWith(Bytes b, std::string_view sig) {
  if (b.size() < sig.size()) return false;
  return std::equal(sig.begin(), sig.end(), b.begin(),
                    [](char c, uint8_t u) { return static_cast<uint8_t>(c) == u; });
}

uint32_t le32(Bytes b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}
uint32_t be32(Bytes b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 |
         uint32_t{b[at + 3]};
}
uint16_t le16(Bytes b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

bool isMZ(Bytes b) {
  if (b.size() < 64 || !(startsWith(b, "MZ") || startsWith(b, "ZM"))) return false;
  const uint64_t off = le32(b, 60);
  if (off + 4 <= b.size()) {
    if (b[off] == 'P' && b[off + 1] == 'E' && b[off + 2] == 0 && b[off + 3] == 0) return true;
    if (off >= 64) {
      const char a = static_cast<char>(b[off]), c = static_cast<char>(b[off + 1]);
      if ((a == 'N' && c == 'E') || (a == 'L' && c == 'E') || (a == 'L' && c == 'X')) return true;
    }
  } else if (off >= 64) {
    return true;
  }
  const uint16_t lastPage = le16(b, 2);
  const uint16_t header = le16(b, 8);
  return lastPage <= 511 && header >= 2 && header <= 4096;
}

bool isMachO(Bytes b) {
  if (startsWith(b, {0xFE, 0xED, 0xFA, 0xCE}) || startsWith(b, {0xFE, 0xED, 0xFA, 0xCF}) ||
      startsWith(b, {0xCE, 0xFA, 0xED, 0xFE}) || startsWith(b, {0xCF, 0xFA, 0xED, 0xFE})) {
    return true;
  }
  if (b.size() < 8) return false;
  uint32_t count;
  if (startsWith(b, {0xCA, 0xFE, 0xBA, 0xBE}) || startsWith(b, {0xCA, 0xFE, 0xBA, 0xBF})) {
    count = be32(b, 4);
  } else if (startsWith(b, {0xBE, 0xBA, 0xFE, 0xCA}) || startsWith(b, {0xBF, 0xBA, 0xFE, 0xCA})) {
    count = le32(b, 4);
  } else {
    return false;
  }
  return count >= 1 && count <= 44;
}

bool isScript(Bytes b) {
  if (!startsWith(b, "#!")) return false;
  for (size_t i = 2; i < b.size(); ++i) {
    if (b[i] == ' ' || b[i] == '\t') continue;
    return b[i] == '/';
  }
  return false;
}

bool hasVBAProject(Bytes b) {
  static constexpr std::string_view kName = "vbaproject.bin";
  static constexpr uint8_t kSig[4] = {0x50, 0x4B, 0x03, 0x04};
  size_t pos = 0;
  while (pos + 30 <= b.size()) {
    auto it = std::search(b.begin() + static_cast<std::ptrdiff_t>(pos), b.end(), kSig, kSig + 4);
    if (it == b.end()) return false;
    const size_t h = static_cast<size_t>(it - b.begin());
    if (h + 30 > b.size()) return false;
    pos = h + 1;
    const size_t n = le16(b, h + 26);
    const size_t start = h + 30;
    if (start + n > b.size() || n < 14) continue;
    if (n >= 15 && b[start + n - 15] != '/') continue;
    bool same = true;
    for (size_t i = 0; i < 14; ++i) {
      uint8_t c = b[start + n - 14 + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
      if (c != static_cast<uint8_t>(kName[i])) {
        same = false;
        break;
      }
    }
    if (same) return true;
  }
  return false;
}

bool at(Bytes b, size_t off, std::string_view sig) {
  return b.size() >= off + sig.size() && startsWith(b.subspan(off), sig);
}

}  // namespace

std::string Class::String() const {
  switch (value) {
    case 0:
      return "other";
    case 1:
      return "archive";
    case 2:
      return "macro";
    case 3:
      return "executable";
    default:
      return "unknown";
  }
}

Class ClassOf(Kind k) {
  switch (k) {
    case KindPE:
    case KindELF:
    case KindMachO:
    case KindScript:
    case KindLinuxPackage:
      return ClassExecutable;
    case KindZipMacro:
    case KindOLE:
      return ClassMacro;
    case KindZip:
    case Kind7z:
    case KindRAR:
    case KindDiscImage:
    case KindVHD:
    case KindVHDX:
      return ClassArchive;
    default:
      return ClassOther;
  }
}

std::string_view KindName(Kind k) {
  static constexpr std::array<std::string_view, 14> kNames = {
      "KindUnknown",      "KindPE",        "KindELF",      "KindMachO", "KindScript",
      "KindLinuxPackage", "KindZip",       "KindZipMacro", "KindOLE",   "Kind7z",
      "KindRAR",          "KindDiscImage", "KindVHD",      "KindVHDX"};
  return k < kNames.size() ? kNames[k] : "KindUnknown";
}

Class ClassifyName(std::string_view name) {
  Class worst = ClassOther;
  const auto& t = tables();
  for (auto seg : segments(name)) {
    auto it = t.byExt.find(extOf(seg));
    if (it != t.byExt.end() && worst < it->second) worst = it->second;
  }
  return worst;
}

Kind Sniff(std::span<const uint8_t> b) {
  if (b.size() > kSniffBytes) b = b.first(kSniffBytes);
  if (isMZ(b)) return KindPE;
  if (b.size() >= 7 && startsWith(b, {0x7F, 0x45, 0x4C, 0x46}) && (b[4] == 1 || b[4] == 2) &&
      (b[5] == 1 || b[5] == 2)) {
    return KindELF;
  }
  if (isMachO(b)) return KindMachO;
  if (isScript(b)) return KindScript;
  if (startsWith(b, {0xED, 0xAB, 0xEE, 0xDB}) || startsWith(b, "!<arch>\ndebian-binary")) {
    return KindLinuxPackage;
  }
  if (startsWith(b, {0x50, 0x4B, 0x03, 0x04}) || startsWith(b, {0x50, 0x4B, 0x05, 0x06}) ||
      startsWith(b, {0x50, 0x4B, 0x07, 0x08})) {
    return hasVBAProject(b) ? KindZipMacro : KindZip;
  }
  if (startsWith(b, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) return KindOLE;
  if (startsWith(b, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C})) return Kind7z;
  if (startsWith(b, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00}) ||
      startsWith(b, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00})) {
    return KindRAR;
  }
  if (startsWith(b, "vhdxfile")) return KindVHDX;
  if (startsWith(b, "conectix")) return KindVHD;
  if (at(b, 32769, "CD001") || at(b, 32769, "BEA01")) return KindDiscImage;
  return KindUnknown;
}

bool Mismatch(std::string_view name, Kind k) {
  if (k == KindUnknown || k >= tables().expected.size()) return false;
  const auto segs = segments(name);
  const std::string ext = segs.empty() ? std::string() : extOf(segs.front());
  return !tables().expected[k].contains(ext);
}

Assessment Assess(std::string_view name, std::span<const uint8_t> content) {
  if (content.size() > kSniffBytes) content = content.first(kSniffBytes);
  Assessment a;
  a.Signature = Sniff(content);
  a.NameClass = ClassifyName(name);
  a.Mismatch = Mismatch(name, a.Signature);
  const Class byContent = ClassOf(a.Signature);
  if (!a.Mismatch && byContent != ClassExecutable) {
    a.Class = a.NameClass;
  } else {
    a.Class = a.NameClass < byContent ? byContent : a.NameClass;
  }
  return a;
}

bool Openable(Class c) { return c != ClassExecutable; }

}  // namespace kestrova::danger
