// The transparency head store: the largest signed tree head accepted from each log server,
// kept across restarts in "tlog-heads.json" of the identity directory so that a log that was
// rewound or forked is noticed later too.
//
// The file is one compact JSON object, members sorted:
//
//   {"heads":{"<server>":{"tree_size":N,"timestamp":N,"root_hash":"…","signature":"…"},…}}
//
// Each entry is kept as its raw JSON text, so an entry that is not a tree head is carried
// along unchanged when another server's entry is written. At most 32 servers are kept. The
// heads carry their own signatures, so the file is not sealed; the store neither verifies nor
// compares heads (the transparency checker does both).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "kep/tlog.h"

namespace kestrova::identity {

class Device;

// Largest "tlog-heads.json" read (and written).
inline constexpr int64_t kMaxHeadsFile = 65536;
// Most servers kept in the file.
inline constexpr size_t kMaxHeadServers = 32;

// The file's record: server key -> the raw JSON text of its head, compacted.
struct headsFile {
  std::map<std::string, std::string, std::less<>> Heads;

  friend bool operator==(const headsFile&, const headsFile&) = default;
};

// Reads the file's text: a JSON object whose "heads" member, when present and not null, is an
// object; other members are ignored. Of a key written twice the last entry stands. Errors are
// bare reader texts.
base::Result<headsFile> decodeHeadsFile(std::string_view text);
// {"heads":{…}} with the servers in ascending byte order. Fails for a server key that is not
// UTF-8 and for a text over 65536 bytes (which could never be read back).
base::Result<std::string> encodeHeadsFile(const headsFile& file);
// Drops entries until at most 32 remain: the other servers' keys in ascending byte order go
// first; keep's entry stays. Then drops more until the file fits its 65536 bytes: other
// entries that are not tree heads first (largest first), then heads in the same order.
void evictHeads(headsFile& file, std::string_view keep);

// The head of one server. Cheap to make; keeps nothing in memory between calls. Every
// HeadStore of the process shares one mutex around its file operations.
class HeadStore {
 public:
  // path is the full path of "tlog-heads.json"; server the key of this store's entry (any
  // text). clock drives the directory lock's waits and must outlive the store.
  HeadStore(std::filesystem::path path, std::string server, base::Clock& clock);

  // The kept head of this server, or nothing when there is none or its entry does not parse
  // as a head. A file that cannot be read or decoded is an error (a corrupt one wraps
  // ErrCorrupt).
  base::Result<std::optional<kep::STH>> LoadSTH() const;
  // Stores head as this server's entry. A corrupt file is replaced by one holding only this
  // head; a file that cannot be read (a file over 65536 bytes among them) is left alone.
  base::Error SaveSTH(const kep::STH& head) const;

  const std::filesystem::path& path() const { return path_; }
  const std::string& server() const { return server_; }

 private:
  base::Result<headsFile> read() const;

  std::filesystem::path path_;
  std::string server_;
  base::Clock* clock_;
};

// The device's TransparencyHeads operation: a store for server in the device's identity
// directory. Touches no file.
HeadStore openHeads(const Device& device, std::string_view server);

}  // namespace kestrova::identity
