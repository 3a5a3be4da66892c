// The elevator of the setup and update flows, bound to the update package's refusal error so
// that callers of either package test for one value.
#pragma once

#include <memory>
#include <string>

#include "platform/process/process.h"

namespace kestrova::install {

// Runs self elevated through pkexec. A dismissed or unauthorised prompt is (or wraps)
// update::ErrElevationRefused.
std::unique_ptr<process::Elevator> ShellElevator(std::string self);

}  // namespace kestrova::install
