// Process entry of the Kestrova desktop program.
#include <cstdio>
#include <string_view>

namespace {

constexpr std::string_view kUsage =
    "Usage: kestrova [options]\n"
    "\n"
    "Options:\n"
    "  --help       show this help and exit\n"
    "  --version    print the version and edition and exit\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("kestrova %s (%s edition, linux)\n", KESTROVA_VERSION, KESTROVA_EDITION);
      return 0;
    }
    std::fprintf(stderr, "kestrova: unknown argument %s\n%.*s", argv[i],
                 static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
  }
  std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
  return 0;
}
