// The control messages of a session's dialogue: hellos, screens and video, permissions and
// input suspension; file browsing and transfer; chat, keep-alive, session end and errors.
// Every record reads with decode (ranges of the decoder only) and is judged by validate.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kep/codes.h"
#include "kep/control.h"
#include "kep/rules.h"

namespace kestrova::kep {

// ---- Scope: what a permission is limited to ----

inline constexpr size_t kMaxScopePath = 4096;

// Either the list of roots, or one path (a folder, recursive or not, or a file).
struct Scope {
  std::string path;
  bool recursive = false;
  bool roots = false;

  // context is the message type.
  base::Error validate(std::string_view context) const;
  // Writes key and either {"roots":true} or {"path":…} with "recursive":true when set.
  void append(jsonWriter& w, std::string_view key) const;

  friend bool operator==(const Scope&, const Scope&) = default;
};

// Reads the optional object member key: absent gives no scope; "roots":false is refused.
std::optional<Scope> decodeScope(fieldDecoder& d, const jsonValue& obj, std::string_view key);

// ---- hello, screens, video ----

struct CtlHello final : ControlMessage {
  static constexpr std::string_view kType = "hello";
  std::string proto;
  Role role;
  std::vector<Feature> features;
  AppInfo app;

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlHello decode(fieldDecoder& d, const jsonValue& obj);
};

inline constexpr size_t kMaxMonitors = 32;
inline constexpr int64_t kMaxMonitorIndex = 255;
inline constexpr int64_t kMaxMonitorPosition = 16777216;
inline constexpr int64_t kMaxVideoSide = 65536;
inline constexpr double kMinMonitorScale = 0.01;
inline constexpr double kMaxMonitorScale = 1000;

// One screen of the host in virtual-desktop pixels.
struct ScreenMonitor {
  int64_t index = 0;
  std::string name;
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  double scale = 1;  // 1 = 96 dpi
  bool primary = false;
  int64_t rotation = 0;  // degrees: 0, 90, 180 or 270

  friend bool operator==(const ScreenMonitor&, const ScreenMonitor&) = default;
};

struct VideoSize {
  int64_t width = 0;
  int64_t height = 0;

  friend bool operator==(const VideoSize&, const VideoSize&) = default;
};

struct CtlScreenInfo final : ControlMessage {
  static constexpr std::string_view kType = "screen.info";
  std::vector<ScreenMonitor> monitors;
  int64_t active = 0;  // the index of the monitor the video shows
  VideoSize video;

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlScreenInfo decode(fieldDecoder& d, const jsonValue& obj);
};

struct CtlScreenSelect final : ControlMessage {
  static constexpr std::string_view kType = "screen.select";
  int64_t rid = 0;
  int64_t index = 0;

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlScreenSelect decode(fieldDecoder& d, const jsonValue& obj);
};

inline constexpr int64_t kMaxVideoFPS = 60;

struct CtlVideoSettings final : ControlMessage {
  static constexpr std::string_view kType = "video.settings";
  VideoQuality quality;
  int64_t max_fps = 0;
  std::optional<int64_t> max_width;
  // Absent, true and false are three different requests and each is written back as it came.
  std::optional<bool> clear_text;

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlVideoSettings decode(fieldDecoder& d, const jsonValue& obj);
};

struct CtlVideoKeyframe final : ControlMessage {
  static constexpr std::string_view kType = "video.keyframe";

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter&) const override {}
  base::Error validate() const override { return {}; }
  static CtlVideoKeyframe decode(fieldDecoder&, const jsonValue&) { return {}; }
};

// ---- permissions and input suspension ----

inline constexpr size_t kMaxGrants = 64;
inline constexpr size_t kMaxPermReason = 200;

// One permission the session holds.
struct Grant {
  kestrova::kep::Cap cap;
  std::optional<Scope> scope;
  PermMode mode;

  friend bool operator==(const Grant&, const Grant&) = default;
};

struct CtlPermState final : ControlMessage {
  static constexpr std::string_view kType = "perm.state";
  std::vector<Grant> granted;
  bool input_suspended = false;
  std::vector<Feature> features;

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlPermState decode(fieldDecoder& d, const jsonValue& obj);
};

struct CtlPermRequest final : ControlMessage {
  static constexpr std::string_view kType = "perm.request";
  int64_t rid = 0;
  kestrova::kep::Cap cap;
  std::optional<Scope> scope;
  std::string reason;  // empty: none

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlPermRequest decode(fieldDecoder& d, const jsonValue& obj);
};

struct CtlPermResult final : ControlMessage {
  static constexpr std::string_view kType = "perm.result";
  int64_t rid = 0;
  kestrova::kep::Cap cap;
  kestrova::kep::Decision decision;
  PermResultReason reason;  // empty: none

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlPermResult decode(fieldDecoder& d, const jsonValue& obj);
};

struct CtlPermRevoked final : ControlMessage {
  static constexpr std::string_view kType = "perm.revoked";
  kestrova::kep::Cap cap;
  std::optional<Scope> scope;  // none: the whole capability

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlPermRevoked decode(fieldDecoder& d, const jsonValue& obj);
};

struct CtlInputSuspended final : ControlMessage {
  static constexpr std::string_view kType = "input.suspended";
  bool suspended = false;
  SuspendReason reason;  // required while suspended

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlInputSuspended decode(fieldDecoder& d, const jsonValue& obj);
};

// ---- file browsing and transfer ----
// Sizes count bytes; modification times are Unix seconds.

inline constexpr size_t kMaxFSRoots = 128;
inline constexpr size_t kMaxFSEntries = 200;
inline constexpr size_t kMaxFSPath = 4096;
inline constexpr size_t kMaxFSLabel = 256;
inline constexpr size_t kMaxFSName = 1024;
inline constexpr size_t kMaxFSCursor = 1024;
inline constexpr int64_t kMaxFSListLimit = 200;
inline constexpr size_t kMaxFileName = 1024;
inline constexpr size_t kMaxMIME = 255;

// The ten codes a file.error may carry, in this order.
extern const std::array<kestrova::kep::Code, 10> kFileErrorCodes;
bool ValidFileErrorCode(const kestrova::kep::Code& c);

// The status of file.done: "stored" or empty (none given).
struct FileDoneStatus : TextEnum<FileDoneStatus> {
  using TextEnum::TextEnum;
  bool Valid() const;
};
inline const FileDoneStatus FileDoneStored{"stored"};

// One browsable root.
struct FSRoot {
  std::string path;
  std::string label;  // may be empty
  RootKind kind;
  std::optional<int64_t> total;  // bytes
  std::optional<int64_t> free;   // bytes

  friend bool operator==(const FSRoot&, const FSRoot&) = default;
};

// One entry of a directory page.
struct FSEntry {
  std::string name;  // inside the listed directory
  FSEntryType type;
  std::optional<int64_t> size;  // regular files only
  int64_t mtime = 0;            // Unix seconds, 0..2^53-1
  bool hidden = false;          // written only when true

  friend bool operator==(const FSEntry&, const FSEntry&) = default;
};

struct CtlFSRoots final : ControlMessage {
  static constexpr std::string_view kType = "fs.roots";
  int64_t rid = 0;

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlFSRoots decode(fieldDecoder& d, const jsonValue& obj);
};

struct CtlFSRootsResult final : ControlMessage {
  static constexpr std::string_view kType = "fs.roots.result";
  int64_t rid = 0;
  std::vector<FSRoot> roots;

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlFSRootsResult decode(fieldDecoder& d, const jsonValue& obj);
};

struct CtlFSList final : ControlMessage {
  static constexpr std::string_view kType = "fs.list";
  int64_t rid = 0;
  std::string path;
  std::string cursor;  // empty: the first page
  int64_t limit = 0;

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlFSList decode(fieldDecoder& d, const jsonValue& obj);
};

struct CtlFSListResult final : ControlMessage {
  static constexpr std::string_view kType = "fs.list.result";
  int64_t rid = 0;
  std::string path;
  std::vector<FSEntry> entries;
  std::string next_cursor;  // empty: the last page

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlFSListResult decode(fieldDecoder& d, const jsonValue& obj);
};

struct CtlFileOffer final : ControlMessage {
  static constexpr std::string_view kType = "file.offer";
  int64_t rid = 0;
  std::string xfer_id;
  std::string name;
  int64_t size = 0;
  std::string sha256;  // empty: not given
  std::string mime;    // empty: not given

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlFileOffer decode(fieldDecoder& d, const jsonValue& obj);
};

struct CtlFileRequest final : ControlMessage {
  static constexpr std::string_view kType = "file.request";
  int64_t rid = 0;
  std::string xfer_id;
  std::string path;

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlFileRequest decode(fieldDecoder& d, const jsonValue& obj);
};

struct CtlFileDecision final : ControlMessage {
  static constexpr std::string_view kType = "file.decision";
  int64_t rid = 0;
  std::string xfer_id;
  kestrova::kep::Decision decision;
  std::string name;  // empty: not given
  std::optional<int64_t> size;
  std::string sha256;  // empty: not given

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlFileDecision decode(fieldDecoder& d, const jsonValue& obj);
};

struct CtlFileDone final : ControlMessage {
  static constexpr std::string_view kType = "file.done";
  std::string xfer_id;
  std::optional<int64_t> size;  // present exactly when sha256 is given
  std::string sha256;
  std::optional<bool> verified;
  FileDoneStatus status;  // empty: none

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlFileDone decode(fieldDecoder& d, const jsonValue& obj);
};

struct CtlFileCancel final : ControlMessage {
  static constexpr std::string_view kType = "file.cancel";
  std::string xfer_id;
  FileCancelReason reason;

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlFileCancel decode(fieldDecoder& d, const jsonValue& obj);
};

struct CtlFileError final : ControlMessage {
  static constexpr std::string_view kType = "file.error";
  std::string xfer_id;
  kestrova::kep::Code code;
  std::string message;

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlFileError decode(fieldDecoder& d, const jsonValue& obj);
};

// ---- chat, keep-alive, session end, errors ----

inline constexpr size_t kMaxChatID = 64;
inline constexpr size_t kMaxChatText = 4000;

// Passes a ts in 0..2^53-1.
base::Error checkControlTS(std::string_view context, int64_t ts);

struct CtlChatMsg final : ControlMessage {
  static constexpr std::string_view kType = "chat.msg";
  std::string id;
  std::string text;
  int64_t ts = 0;  // Unix milliseconds

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlChatMsg decode(fieldDecoder& d, const jsonValue& obj);
};

struct CtlPing final : ControlMessage {
  static constexpr std::string_view kType = "ping";
  int64_t ts = 0;  // the sender's clock, Unix milliseconds

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlPing decode(fieldDecoder& d, const jsonValue& obj);
};

struct CtlPong final : ControlMessage {
  static constexpr std::string_view kType = "pong";
  int64_t ts = 0;  // the ts of the ping answered

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlPong decode(fieldDecoder& d, const jsonValue& obj);
};

struct CtlSessionEnd final : ControlMessage {
  static constexpr std::string_view kType = "session.end";
  EndReason reason;

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlSessionEnd decode(fieldDecoder& d, const jsonValue& obj);
};

struct CtlError final : ControlMessage {
  static constexpr std::string_view kType = "error";
  std::optional<int64_t> rid;  // the refused request; a present 0 is written
  kestrova::kep::Code code;
  std::string message;

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlError decode(fieldDecoder& d, const jsonValue& obj);
};

}  // namespace kestrova::kep
