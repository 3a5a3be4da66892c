// The test viewer's process: one JSON command per line on standard input, one JSON event per
// line on standard output (see viewer.h). The first line it writes names its device:
// {"ev":"hello","id":...,"pub":<base64url of the Ed25519 public key>}.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "kep/b64u.h"
#include "testing/testviewer/viewer.h"

// GLib allocates once, from its library constructor, memory it never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

int main() {
  std::mutex mu;
  auto emit = [&mu](const std::string& line) {
    std::lock_guard l(mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  kestrova::testviewer::Viewer viewer(emit);
  {
    std::string hello = "{\"ev\":\"hello\",\"id\":\"" + viewer.ID() + "\",\"pub\":\"" +
                        kestrova::kep::EncodeB64u(viewer.PublicKey()) + "\"}";
    emit(hello);
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    if (!viewer.Command(line)) break;
  }
  viewer.Close();
  return 0;
}
