#include "agent/capture/capture.h"

#include <exception>
#include <utility>

#include "base/format.h"

namespace kestrova::capture {

namespace {

// Calls one opener; a throw counts as that backend's failure, not the whole selection's.
base::Result<std::unique_ptr<Capturer>> CallOpen(const Candidate& c) {
  try {
    return c.Open();
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("panic: %s", e.what()));
  } catch (...) {
    return base::Fail(base::Error::New("panic: unknown exception"));
  }
}

}  // namespace

base::Result<Opened> OpenFirst(const std::vector<Candidate>& candidates) {
  std::vector<base::Error> errs;
  for (const Candidate& c : candidates) {
    if (!c.Open) continue;
    auto opened = CallOpen(c);
    base::Error err;
    if (!opened) {
      err = opened.error();
    } else if (*opened == nullptr) {
      err = base::Error::New("backend is nil");
    } else {
      return Opened{std::move(*opened), c.Name};
    }
    errs.push_back(base::Errorf("backend %s: %w", c.Name, err));
  }
  if (errs.empty()) return base::Fail(base::Errorf("no capture backends: %w", ErrUnavailable));
  errs.push_back(ErrUnavailable);
  return base::Fail(base::Errorf("all capture backends failed: %w", base::Join(std::move(errs))));
}

}  // namespace kestrova::capture
