// Process entry of the Kestrova desktop program; the edition and version come from the build.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/kestrova/desktop.h"
#include "cmd/kestrova/modes.h"
#include "desktop/app/restart.h"

int main(int argc, char** argv) {
  namespace cmd = kestrova::cmd;
  // A restarted copy waits for the one that started it, before any thread exists.
  kestrova::app::AwaitRestartPredecessor();
  const std::vector<std::string> args(argv + 1, argv + argc);
  kestrova::app::RecordProcessStart(args);
  const cmd::Build build{KESTROVA_EDITION, KESTROVA_VERSION};
  const cmd::modeEnv env = cmd::modeEnv::System();
  if (auto code = cmd::runSystemMode(args, std::cerr, build, env)) return *code;
  return cmd::run(args, std::cout, std::cerr, build, env);
}
