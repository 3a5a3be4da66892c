// "anchor.json" as read from the audit directory.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/audit/files_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrova::audit::internal;
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() /
             ("audit-anchor-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  {
    std::ofstream out(dir / "anchor.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  static const std::vector<uint8_t> key(32, 1);
  sealer s(key);
  auto got = readAnchor(dir, s);
  // Whatever is accepted was sealed under this key and must write back to the same bytes.
  if (got && *got) {
    if (writeAnchor(dir, **got, s)) __builtin_trap();
    std::ifstream in(dir / "anchor.json", std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (back != std::string(reinterpret_cast<const char*>(data), size)) __builtin_trap();
  }
  return 0;
}
