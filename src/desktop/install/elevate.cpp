#include "desktop/install/elevate.h"

#include "update/errors.h"

namespace kestrova::install {

std::unique_ptr<process::Elevator> ShellElevator(std::string self) {
  return std::make_unique<process::PkexecElevator>(std::move(self), update::ErrElevationRefused);
}

}  // namespace kestrova::install
