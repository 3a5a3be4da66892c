// The installer's registry: install bookkeeping (the uninstall entry, the autostart value)
// kept as keys of named values, one JSON file per hive:
//
//   HiveMachine  /var/lib/kestrova/registry.json               (0644, readable by every user)
//   HiveUser     $XDG_STATE_HOME/kestrova/registry.json         (0600; default ~/.local/state)
//
// Key paths are "\"-separated ("Software\...\Kestrova"); keys and value names compare without
// regard to ASCII letter case and keep the spelling they were created with. Creating a key
// creates its missing parents. Every change is a read-modify-write of the whole file under a
// lock file beside it ("registry.json.lock"), written atomically, so concurrent writers (the
// user's program and the elevated helper) never lose each other's values.
//
// File: {"keys":[{"name":K,"values":[{"name":N,"type":"sz"|"dword"|"qword","data":D}]}]}.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "desktop/install/layout.h"

namespace kestrova::install {

// One value to write: a DWORD from DWord when IsDWord, else a string from String.
struct Value {
  std::string Name;
  std::string String;
  uint32_t DWord = 0;
  bool IsDWord = false;
};

// A key that still has subkeys cannot be deleted.
inline const base::Error ErrKeyHasSubkeys = base::Error::New("install: the key has subkeys");
// A value read as a type it does not have.
inline const base::Error ErrValueType = base::Error::New("install: value of another type");
// The registry file does not hold what this program writes.
inline const base::Error ErrBadRegistry = base::Error::New("install: invalid registry file");

class Registry {
 public:
  virtual ~Registry() = default;
  // Deletes the key and its values; a missing key is success; one with subkeys fails
  // "delete key %s: %w" over ErrKeyHasSubkeys.
  virtual base::Error DeleteKey(Hive hive, const std::string& path) = 0;
  // A missing key or value is success.
  virtual base::Error DeleteValue(Hive hive, const std::string& path, const std::string& name) = 0;
  // (value, true); (0, false) with no error when the key or value is missing; a QWORD value
  // gives (0, true); another type fails "read %s value %s: %w" over ErrValueType.
  virtual base::Result<std::pair<uint32_t, bool>> GetDWord(Hive hive, const std::string& path,
                                                           const std::string& name) = 0;
  // (text, true); ("", false) with no error when missing; another type fails as GetDWord.
  virtual base::Result<std::pair<std::string, bool>> GetString(Hive hive, const std::string& path,
                                                               const std::string& name) = 0;
  virtual base::Result<bool> KeyExists(Hive hive, const std::string& path) = 0;
  // Creates the key (and its parents) and writes the values in order.
  virtual base::Error SetValues(Hive hive, const std::string& path,
                                const std::vector<Value>& values) = 0;
};

// The registry files. Any hive but HiveMachine and HiveUser fails "install: unknown hive %d".
// A missing file is an empty registry; a file that does not parse fails reads with "open key
// %s: %w" and is never overwritten (SetValues fails "create key %s: %w").
class FileRegistry final : public Registry {
 public:
  FileRegistry(std::filesystem::path machine, std::filesystem::path user,
               base::Clock& clock = base::SystemClock());
  base::Error DeleteKey(Hive hive, const std::string& path) override;
  base::Error DeleteValue(Hive hive, const std::string& path, const std::string& name) override;
  base::Result<std::pair<uint32_t, bool>> GetDWord(Hive hive, const std::string& path,
                                                   const std::string& name) override;
  base::Result<std::pair<std::string, bool>> GetString(Hive hive, const std::string& path,
                                                       const std::string& name) override;
  base::Result<bool> KeyExists(Hive hive, const std::string& path) override;
  base::Error SetValues(Hive hive, const std::string& path,
                        const std::vector<Value>& values) override;

 private:
  base::Result<std::filesystem::path> file(Hive hive) const;
  std::filesystem::path machine_;
  std::filesystem::path user_;
  base::Clock* clock_;
};

// The registry files of this system (the user file empty when there is no home folder).
FileRegistry SystemRegistry();

}  // namespace kestrova::install
