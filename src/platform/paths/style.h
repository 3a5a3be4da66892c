// Path styles: the rules of one operating system's path syntax, as pure functions on text.
//
// Paths that users type or peers send (a default download folder, a consent scope, a file a
// viewer asks for, the name of a received file) are judged by the rules of the system whose
// file system they will be used on. A Style object holds those rules so that every package
// applies the same ones: callers take a `const Style&` (usually NativeStyle()) and never
// test separators, drive letters or letter case themselves.
//
// Two styles exist:
//   WindowsStyle  "\" and "/" both separate; a volume is a drive ("C:") or a network share
//                 ("\\server\share"); absolute means a volume followed by a separator
//                 ("C:\x"; "C:x" and "\x" are relative); a colon after the volume names an
//                 alternate stream; comparison ignores letter case.
//   PosixStyle    "/" separates; no volumes and no network paths ("//x" is "/x"); absolute
//                 means a leading "/"; a colon is an ordinary character; comparison is exact;
//                 a leading "~" stands for the home folder where a caller expands it.
// NativeStyle() is the style of the system the program runs on (PosixStyle in this build).
//
// Nothing here touches the file system or follows links: Clean resolves ".." by text, so a
// caller that must stay inside a folder compares cleaned paths and resolves links itself.
// Every function takes any bytes; text that is not valid UTF-8 is handled byte by byte.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::paths {

class Style {
 public:
  virtual ~Style() = default;

  // "windows" or "posix".
  virtual std::string_view Name() const = 0;
  // The separator Clean writes.
  virtual char Separator() const = 0;
  // Whether c separates path elements.
  virtual bool IsSeparator(char c) const = 0;

  // The length of the volume name at the start of path: 2 for a drive ("C:"), the whole
  // "\\server\share" for a network share, 0 when there is none (always 0 for POSIX).
  virtual size_t VolumeNameLen(std::string_view path) const = 0;
  // Whether path names a location on another computer (Windows: it begins with two
  // separators; POSIX: never).
  virtual bool IsNetwork(std::string_view path) const = 0;
  // Whether path is absolute by this style's rules (see the table above).
  virtual bool IsAbs(std::string_view path) const = 0;
  // Whether path, after its volume name, holds a colon, which names an alternate data stream
  // of a file (Windows); never for POSIX.
  virtual bool NamesStream(std::string_view path) const = 0;

  // The shortest path naming the same location by text alone: the volume name kept, every
  // separator written as Separator(), runs of separators joined, "." elements dropped, ".."
  // elements removing the element before them (and dropped at the root of an absolute
  // path), no trailing separator except for the root itself. An empty result is ".".
  virtual std::string Clean(std::string_view path) const = 0;

  // Whether a and b name the same path after Clean, under this style's letter-case rule
  // (Windows: ASCII letters compared without case; POSIX: bytes compared exactly).
  virtual bool Equal(std::string_view a, std::string_view b) const = 0;
  // Whether path is root or lies beneath it, both cleaned and compared as Equal does,
  // element by element ("C:\ab" is not within "C:\a").
  virtual bool Within(std::string_view path, std::string_view root) const = 0;

  // path with a leading "~" element replaced by home ("~" alone, or "~" and a separator);
  // other paths unchanged. Windows has no such shorthand and returns path unchanged.
  virtual std::string ExpandHome(std::string_view path, std::string_view home) const = 0;
};

const Style& WindowsStyle();
const Style& PosixStyle();
// The style of the running system.
const Style& NativeStyle();

}  // namespace kestrova::paths
