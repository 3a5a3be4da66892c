// The window kinds from which the shell opens its windows, by name: each with its embedded
// page, size and frame. Filled at start and read-only afterwards (not locked).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrova::app {

inline constexpr int kMinWindowSize = 200;
inline constexpr int kMaxWindowSize = 8192;

struct WindowSpec {
  std::string Name;
  // A file name of an embedded page ("main.html").
  std::string Page;
  // Logical pixels.
  int Width = 0;
  int Height = 0;
  bool Frameless = false;
  // 0: no minimum.
  int MinWidth = 0;
  int MinHeight = 0;

  bool operator==(const WindowSpec&) const = default;
};

class Registry {
 public:
  // Adds a window kind. Checks, in this order:
  //   - the name matches ^[a-z][a-z0-9-]{0,31}$:
  //     "window kind name %q: want lower-case letters, digits and '-'";
  //   - the page matches ^[a-z][a-z0-9-]{0,31}\.html$ (a plain file name):
  //     "window %s: page %q must be a plain .html file name";
  //   - width and height within 200..8192: "window %s: size %dx%d outside %d..%d";
  //   - the name is new: "window kind %s is already registered".
  // Minimum sizes are not checked.
  base::Error Register(WindowSpec spec);
  std::optional<WindowSpec> Lookup(std::string_view name) const;
  // In registration order.
  std::vector<WindowSpec> Specs() const;

 private:
  std::map<std::string, WindowSpec, std::less<>> specs_;
  std::vector<std::string> order_;
};

// The full edition's windows: "main" on "main.html", 960x640, frameless, at least 720x480.
// A failure reads "app: default window registry: " and the registration error.
base::Result<Registry> DefaultRegistry();
// The support edition's: "main" on "main.html", 480x600, frameless, no minimum.
// A failure reads "app: support window registry: " and the registration error.
base::Result<Registry> SupportRegistry();

}  // namespace kestrova::app
