// Where the operating system keeps the user-interface language of the current user.
//
// Two sources, asked in this order by the language package: the user's preferred language
// name, and the default user-interface language identifier (a Windows LANGID; systems that
// have none answer nothing there).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::langsource {

class Source {
 public:
  virtual ~Source() = default;
  // The first name of the user's preferred user-interface languages ("de-DE", "pt_BR"), or
  // nothing when the list cannot be read.
  virtual std::optional<std::string> PreferredName() = 0;
  // The default user-interface language identifier, or nothing when the system offers none.
  virtual std::optional<uint16_t> DefaultLanguageID() = 0;
};

// Reads one environment variable: its value, or nothing when it is not set.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (getenv).
Lookup ProcessEnvironment();

// The language gettext would choose for messages. The message locale is the first non-empty
// of LC_ALL, LC_MESSAGES and LANG. When it is set and is not "C" or "POSIX", the first
// non-empty entry of the colon-separated LANGUAGE wins; otherwise the message locale itself.
// The codeset (".UTF-8") and modifier ("@latin") are cut off. An empty result is nothing.
// This system has no language identifier: DefaultLanguageID answers nothing.
class EnvSource final : public Source {
 public:
  explicit EnvSource(Lookup lookup = ProcessEnvironment());
  std::optional<std::string> PreferredName() override;
  std::optional<uint16_t> DefaultLanguageID() override { return std::nullopt; }

 private:
  Lookup lookup_;
};

// The source of this system.
std::unique_ptr<Source> NewSystem();

}  // namespace kestrova::langsource
